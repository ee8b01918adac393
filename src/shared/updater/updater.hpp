#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "log/logger.hpp"
#include "updater/reboot_mark.hpp"
#include "updater/update.hpp"

namespace dcf::updater {

// Where the runner keeps its reboot mark.
struct UpdaterArgs {
  // None: "update_reboot" in the station's data folder (the constant "data_dir").
  std::optional<std::filesystem::path> reboot_mark;
  // The folder that stands for "/" where the boot id is read. None: the station's.
  std::optional<std::filesystem::path> system_root;
};

// Runs the start-up steps once, in order, and asks the reboot scheduler for one reboot with the
// reason "update" when any of them needs it, or when the reboot mark says that the reboot an
// earlier start asked for has not happened yet (RebootMark): the request itself lives only in the
// volatile store, lost when the program ends before carrying it out. Catches nothing of its own:
// only what a step's do_() lets through (no std::exception) or a failed reboot request leaves
// update().
class Updater {
 public:
  Updater();
  explicit Updater(UpdaterArgs args);

  // The steps to run, in running order; replaces any earlier list.
  void set_updates(std::vector<std::unique_ptr<Update>> updates);
  const std::vector<std::unique_ptr<Update>>& updates() const { return _updates; }

  // "Applying <n> update(s) ...", every step's do_(), "All updates applied (<s.sss>s.)", then
  // the reboot decision.
  void update();

 private:
  // When k steps ask for a reboot (k not zero), writes the reboot mark first; then logs "<k>
  // updates(s) requiring reboot: ['<Step>', ...]" (also for none) and, when k is not zero or the
  // mark holds a reboot still due, files one reboot request.
  void _reboot_if_required();

  dcf::log::Logger& _logger;
  RebootMark _reboot_mark;
  std::vector<std::unique_ptr<Update>> _updates;
};

}  // namespace dcf::updater
