#include "updater/reboot_mark.hpp"

#include <system_error>
#include <utility>

#include "platform/folders.hpp"
#include "platform/system_root.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/journal_file.hpp"
#include "toolbox/repr.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* BOOT_ID = "/proc/sys/kernel/random/boot_id";
// The steps are the items of the mark's "updates".
constexpr int MARK_LEVEL = 2;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

RebootMark::RebootMark(fs::path file, fs::path system_root)
    : _file(std::move(file)), _system_root(std::move(system_root)), _journal(_file, MARK_LEVEL) {}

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
  const toolbox::JournalFile::Read read = _journal.read();
  if (read.document.is_null() && read.faults.empty()) {
    return {};
  }
  for (const std::string& fault : read.faults) {
    log.warning("The reboot mark of an earlier start does not read: " + fault);
  }
  std::optional<std::string> marked_boot;
  std::vector<std::string> steps;
  const toolbox::Json& mark = read.document;
  if (mark.is_object()) {
    if (mark.contains("boot_id") && mark["boot_id"].is_string() && read.faults.empty()) {
      marked_boot = mark["boot_id"].get<std::string>();
    }
    if (const auto updates = mark.find("updates"); updates != mark.end() && updates->is_array()) {
      for (const auto& step : *updates) {
        steps.push_back(step.is_string() ? step.get<std::string>() : toolbox::py_str(step));
      }
    }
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
    _journal.write(toolbox::dump_json(mark) + "\n");
  } catch (const std::exception& e) {
    log.error(std::string("Could not keep the reboot mark: ") + e.what());
  }
}

void RebootMark::remove(dcf::log::Logger& log) {
  try {
    _journal.remove();
  } catch (const std::exception& e) {
    log.error("Could not remove the reboot mark " + _file.string() + ": " + e.what());
  }
}

}  // namespace dcf::updater
