#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "updater/update.hpp"

namespace dcf::updater::testing {

// A temporary system root and resource root for the steps, with the tools they run first on
// PATH: sudo (fakes only); cp, chmod, mv, sed and mkdir running the real tools (whose paths lie
// in the root), so that a test can make any of them fail; systemctl and crontab, the emulator's
// stand-ins, keeping the units' states and the user's cron table in the tools' state folder.
class StepWorld {
 public:
  StepWorld();

  const std::filesystem::path& root() const { return _root.path(); }
  // The system file `path` ("/etc/...") below the root.
  std::filesystem::path sys(std::string_view path) const;
  std::string resources() const { return _resources.path().string(); }
  // The step arguments for this world.
  UpdateArgs args() const { return {.resource_path = resources(), .system_root = root()}; }

  // Writes a system file (folders made on the way) with exactly `mode`.
  void put(std::string_view path, const std::string& bytes, mode_t mode = 0644) const;
  // Writes a shipped file below the resource root.
  std::filesystem::path ship(std::string_view name, const std::string& bytes) const;
  // The bytes of a system file; none when nothing is there.
  std::optional<std::string> bytes(std::string_view path) const;
  // The permission bits of a system file; none when nothing is there.
  std::optional<mode_t> mode(std::string_view path) const;
  // Every name in a system folder, hidden ones included, sorted.
  std::vector<std::string> names(std::string_view folder) const;

  // A unit's enablement as systemctl reports it: "disabled" until set.
  std::string enablement(std::string_view unit) const;
  void set_enablement(std::string_view unit, std::string_view state) const;

  // The user's cron table as crontab keeps it; none before one was installed.
  std::optional<std::string> crontab() const;
  void set_crontab(const std::string& table) const;

  // The tool fails with `message` on its error output and exit status 1.
  void fail(const std::string& tool, const std::string& message);
  // The tool runs the real one again.
  void mend(const std::string& tool);

  dcf::testing::FakeTools tools;

 private:
  // The state folder of the systemctl stand-in.
  std::filesystem::path units_state() const;

  dcf::testing::TempDir _root{"dcf-system-root"};
  dcf::testing::TempDir _resources{"dcf-update-files"};
};

// Every name in a folder, hidden ones included, sorted.
std::vector<std::string> all_names(const std::filesystem::path& folder);

// The lines of one logger as a step writes them: level and first line (the trace of an error
// line left out).
class StepLog {
 public:
  using Line = std::pair<int, std::string>;

  // Made by the logging service first, as a step's logger is, so that its level stays the
  // capture's.
  explicit StepLog(const std::string& logger);
  // Every line, the runner's "Executing: " lines included.
  std::vector<Line> all() const;
  // The step's own lines: without the runner's "Executing: " lines and the timing line.
  std::vector<Line> own() const;
  // The argument lines of the runner: what follows "Executing: " up to " - stdout: ".
  std::vector<std::string> commands() const;
  void clear() { _capture.clear(); }

 private:
  dcf::testing::LogCapture _capture;
};

}  // namespace dcf::updater::testing
