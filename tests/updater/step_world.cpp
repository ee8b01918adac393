#include "tests/updater/step_world.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "log/log_handler.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::updater::testing {

namespace fs = std::filesystem;

namespace {

bool is_timing_line(const std::string& text) {
  return text.starts_with("Sync function do executed in ");
}

const std::string& made_by_the_service(const std::string& name) {
  dcf::log::LogHandler::instance().get_logger(name);
  return name;
}

}  // namespace

StepWorld::StepWorld() {
  for (const char* tool : {"cp", "chmod", "mv", "sed", "mkdir"}) {
    mend(tool);
  }
  for (const char* tool : {"systemctl", "crontab"}) {
    tools.add_script(tool, "DCF_SIM_STATE='" + units_state().string() + "' exec '" +
                               DCF_SOURCE_DIR + "/sim/bin/" + tool + "' \"$@\"\n");
  }
}

std::optional<std::string> StepWorld::crontab() const {
  const fs::path file = units_state() / "crontab";
  if (!fs::exists(file)) {
    return std::nullopt;
  }
  return dcf::testing::read_file(file);
}

void StepWorld::set_crontab(const std::string& table) const {
  fs::create_directories(units_state());
  std::ofstream(units_state() / "crontab", std::ios::binary) << table;
}

fs::path StepWorld::units_state() const {
  return tools.state() / "sim";
}

std::string StepWorld::enablement(std::string_view unit) const {
  const fs::path file = units_state() / "units" / (std::string(unit) + ".enabled");
  if (!fs::exists(file)) {
    return "disabled";
  }
  std::string state = dcf::testing::read_file(file);
  return state.substr(0, state.find('\n'));
}

void StepWorld::set_enablement(std::string_view unit, std::string_view state) const {
  fs::create_directories(units_state() / "units");
  std::ofstream(units_state() / "units" / (std::string(unit) + ".enabled")) << state << "\n";
}

fs::path StepWorld::sys(std::string_view path) const {
  return root() / fs::path(path).relative_path();
}

void StepWorld::put(std::string_view path, const std::string& bytes, mode_t mode) const {
  const fs::path file = sys(path);
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  fs::permissions(file, static_cast<fs::perms>(mode));
}

fs::path StepWorld::ship(std::string_view name, const std::string& bytes) const {
  return _resources.write(std::string(name), bytes);
}

std::optional<std::string> StepWorld::bytes(std::string_view path) const {
  const fs::path file = sys(path);
  if (!fs::exists(file)) {
    return std::nullopt;
  }
  return dcf::testing::read_file(file);
}

std::optional<mode_t> StepWorld::mode(std::string_view path) const {
  struct stat st {};
  if (::stat(sys(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st.st_mode & 07777;
}

std::vector<std::string> StepWorld::names(std::string_view folder) const {
  return all_names(sys(folder));
}

std::vector<std::string> all_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void StepWorld::fail(const std::string& tool, const std::string& message) {
  tools.add_script(tool, "echo '" + message + "' >&2\nexit 1\n");
}

void StepWorld::mend(const std::string& tool) {
  tools.add_script(tool, "exec /bin/" + tool + " \"$@\"\n");
}

StepLog::StepLog(const std::string& logger) : _capture(made_by_the_service(logger)) {}

std::vector<StepLog::Line> StepLog::all() const {
  std::vector<Line> lines;
  for (const auto& line : _capture.lines()) {
    lines.emplace_back(line.level, line.message.substr(0, line.message.find('\n')));
  }
  return lines;
}

std::vector<StepLog::Line> StepLog::own() const {
  std::vector<Line> lines = all();
  std::erase_if(lines, [](const Line& line) {
    return line.second.starts_with("Executing: ") || is_timing_line(line.second);
  });
  return lines;
}

std::vector<std::string> StepLog::commands() const {
  std::vector<std::string> found;
  for (const auto& [level, text] : all()) {
    if (text.starts_with("Executing: ")) {
      const size_t end = text.find(" - stdout: ");
      found.push_back(text.substr(11, end - 11));
    }
  }
  return found;
}

}  // namespace dcf::updater::testing
