#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/system_root.hpp"
#include "src/utils/constants.hpp"
#include "system/reboot.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::updater {

namespace {

RebootMark reboot_mark_of(UpdaterArgs args) {
  std::filesystem::path file =
      args.reboot_mark ? std::move(*args.reboot_mark)
                       : std::filesystem::path(utils::get_constant("data_dir").get<std::string>()) /
                             "update_reboot";
  std::filesystem::path root = args.system_root
                                   ? std::move(*args.system_root)
                                   : platform::system_root(utils::loaded_environment());
  return RebootMark(std::move(file), std::move(root));
}

}  // namespace

Updater::Updater() : Updater(UpdaterArgs{}) {}

Updater::Updater(UpdaterArgs args)
    : _logger(dcf::log::LogHandler::instance().get_logger("Updater")),
      _reboot_mark(reboot_mark_of(std::move(args))) {}

void Updater::set_updates(std::vector<std::unique_ptr<Update>> updates) {
  _updates = std::move(updates);
}

void Updater::update() {
  _logger.info(fmt::format("Applying {} update(s) ...", _updates.size()));
  const double start = platform::clock().monotonic();
  for (const auto& step : _updates) {
    step->do_();
  }
  const double elapsed = platform::clock().monotonic() - start;
  _logger.info(fmt::format("All updates applied ({:.3f}s.)", elapsed));
  _reboot_if_required();
}

void Updater::_reboot_if_required() {
  toolbox::Json names = toolbox::Json::array();
  for (const auto& step : _updates) {
    if (step->requires_reboot()) {
      names.push_back(step->name());
    }
  }
  const std::vector<std::string> due = _reboot_mark.still_due(_logger);
  if (!names.empty()) {
    // Kept first: a program that ends before the reboot is carried out leaves it to its next
    // start.
    std::vector<std::string> marked = due;
    for (const auto& name : names) {
      if (std::find(marked.begin(), marked.end(), name.get<std::string>()) == marked.end()) {
        marked.push_back(name.get<std::string>());
      }
    }
    _reboot_mark.write(marked, _logger);
  }
  _logger.warning(
      fmt::format("{} updates(s) requiring reboot: {}", names.size(), toolbox::py_repr(names)));
  if (!due.empty()) {
    _logger.warning("The reboot asked for by an earlier start has not happened yet: " +
                    toolbox::py_repr(toolbox::Json(due)));
  }
  if (!names.empty() || !due.empty()) {
    system::Reboot::instance().schedule_reboot({.reason = "update"});
  }
}

}  // namespace dcf::updater
