#include "network/mobile/controller.hpp"

#include "log/log_handler.hpp"

namespace dcf::network::mobile {

MobileController::MobileController(std::string_view class_name)
    : _logger(log::LogHandler::instance().get_logger(std::string(class_name))),
      _ch(config::ConfigHandler::instance()) {}

}  // namespace dcf::network::mobile
