#include "updater/reboot_mark.hpp"

#include <system_error>
#include <utility>

#include "platform/folders.hpp"
#include "platform/system_root.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/files.hpp"
#include "toolbox/repr.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* BOOT_ID = "/proc/sys/kernel/random/boot_id";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

RebootMark::RebootMark(fs::path file, fs::path system_root)
    : _file(std::move(file)), _system_root(std::move(system_root)) {}

std::optional<std::string> RebootMark::boot_id() const {
  try {
    std::string id = trimmed(read_text(platform::under_root(_system_root, BOOT_ID)));
    if (!id.empty()) {
      return id;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<std::string> RebootMark::still_due(dcf::log::Logger& log) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(_file, ec))) {
    return {};
  }
  std::optional<std::string> marked_boot;
  std::vector<std::string> steps;
  try {
    const toolbox::Json mark = toolbox::parse_json(read_text(_file));
    if (mark.contains("boot_id") && mark["boot_id"].is_string()) {
      marked_boot = mark["boot_id"].get<std::string>();
    }
    for (const auto& step : mark.value("updates", toolbox::Json::array())) {
      steps.push_back(step.is_string() ? step.get<std::string>() : toolbox::py_str(step));
    }
  } catch (const std::exception& e) {
    log.warning(std::string("The reboot mark of an earlier start does not read: ") + e.what());
  }
  const std::optional<std::string> now = boot_id();
  if (now && marked_boot && *now != *marked_boot) {
    log.info("The reboot that earlier start-up updates asked for has happened");
    remove(log);
    return {};
  }
  if (!now || !marked_boot) {
    // Whether the system rebooted since cannot be told: asked this once more, never again.
    log.warning(
        "Cannot tell whether the system rebooted since the reboot mark was written: "
        "asking for the reboot once more");
    remove(log);
  }
  return steps.empty() ? std::vector<std::string>{"unknown"} : steps;
}

void RebootMark::write(const std::vector<std::string>& steps, dcf::log::Logger& log) {
  toolbox::Json mark = toolbox::Json::object();
  const std::optional<std::string> id = boot_id();
  mark["boot_id"] = id ? toolbox::Json(*id) : toolbox::Json(nullptr);
  mark["updates"] = steps;
  try {
    std::error_code ec;
    platform::make_folders(_file.parent_path(), 0755, ec);
    if (ec) {
      throw_os_error(ec.value(), _file.parent_path().string());
    }
    toolbox::atomic_write(_file, toolbox::dump_json(mark) + "\n");
  } catch (const std::exception& e) {
    log.error(std::string("Could not keep the reboot mark: ") + e.what());
  }
}

void RebootMark::remove(dcf::log::Logger& log) {
  std::error_code ec;
  fs::remove(_file, ec);
  if (ec) {
    log.error("Could not remove the reboot mark " + _file.string() + ": " + ec.message());
  }
}

}  // namespace dcf::updater
