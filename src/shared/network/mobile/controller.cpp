#include "network/mobile/controller.hpp"

#include "log/log_handler.hpp"

namespace dcf::network::mobile {

MobileController::MobileController(std::string_view class_name)
    : _logger(log::LogHandler::instance().get_logger(std::string(class_name))),
      _ch(config::ConfigHandler::instance()) {}

void MobileController::before_reset() {
  if (!_before_reset) {
    return;
  }
  try {
    _before_reset();
  } catch (const std::exception& e) {
    _logger.error(std::string("Before the modem's reset: ") + e.what());
  }
}

}  // namespace dcf::network::mobile
