#include "network/network.hpp"

#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network {

Network::Network() : _logger(log::LogHandler::instance().get_logger("Network")) {}

void Network::set_new_wifi_config(const std::string& ssid, const std::string& password) {
  _logger.info("set_new_wifi_config| ssid: " + ssid);
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  ch.set_config("NETWORK", "ssid", ssid);
  ch.set_config("NETWORK", "wifisecret", password);
}

void Network::set_new_apn_config(const std::string& apn) {
  _logger.info("set_new_apn_config| apn: " + apn);
  config::ConfigHandler::instance().set_config("NETWORK", "manual_apn", apn);
}

void Network::set_iface_static_cfg(const Json& iface_type, const Json& static_cfg) {
  const bool ethernet = iface_type.is_number_integer() &&
                        iface_type.get<int64_t>() == static_cast<int>(NetworkIfaceType::ETHERNET);
  if (!ethernet) {
    throw dcf::ValueError("Invalid interface " + toolbox::py_str(iface_type));
  }
  _logger.info("Setting interface " + toolbox::py_str(iface_type) + " static cfg -> " +
               toolbox::py_str(static_cfg));
  config::ConfigHandler::instance().set_config("BASIC", "wifi_static", static_cfg);
}

}  // namespace dcf::network
