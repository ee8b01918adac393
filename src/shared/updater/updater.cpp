#include "updater/updater.hpp"

#include <fmt/format.h>

#include <utility>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "system/reboot.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::updater {

Updater::Updater() : _logger(dcf::log::LogHandler::instance().get_logger("Updater")) {}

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
  _logger.warning(
      fmt::format("{} updates(s) requiring reboot: {}", names.size(), toolbox::py_repr(names)));
  if (!names.empty()) {
    system::Reboot::instance().schedule_reboot({.reason = "update"});
  }
}

}  // namespace dcf::updater
