#include "network/mobile/mobileutils.hpp"

#include <mutex>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

std::mutex interface_mutex;  // guards the class-wide interface name
std::optional<std::string> interface_name;

}  // namespace

void MobileUtils::set_network_interface(std::optional<std::string> network_interface) {
  std::lock_guard lock(interface_mutex);
  interface_name = std::move(network_interface);
}

std::optional<std::string> MobileUtils::network_interface() {
  std::lock_guard lock(interface_mutex);
  return interface_name;
}

MobileUtils::MobileUtils()
    : _logger([]() -> log::Logger& {
        const std::optional<std::string> name = network_interface();
        if (!name) {
          throw dcf::RuntimeError("Network interface 'None' is not valid");
        }
        return log::LogHandler::instance().get_logger("MobileUtils");
      }()),
      _ch(config::ConfigHandler::instance()),
      _last_obtained_signal_state(std::make_shared<const toolbox::Json>(toolbox::Json::object())) {}

toolbox::Json MobileUtils::signal_state() const {
  return *_last_obtained_signal_state.load();
}

}  // namespace dcf::network::mobile
