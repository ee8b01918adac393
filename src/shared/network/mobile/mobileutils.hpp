#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::network::mobile {

// The one entry to the station's cellular modem.
class MobileUtils : public toolbox::Singleton<MobileUtils> {
 public:
  // The name of the network interface that the modem's USB network function creates; set before
  // the first instance() (which refuses to build without it) and read by every interface wait.
  static void set_network_interface(std::optional<std::string> network_interface);
  static std::optional<std::string> network_interface();

  // The last signal quality ("rssi" and "ber"), empty until a query succeeded. Asks nothing.
  toolbox::Json signal_state() const;

 private:
  friend class toolbox::Singleton<MobileUtils>;
  // dcf::RuntimeError "Network interface 'None' is not valid" without an interface name.
  MobileUtils();

  log::Logger& _logger;
  config::ConfigHandler& _ch;
  // Replaced whole; a reader keeps the map it got.
  std::atomic<std::shared_ptr<const toolbox::Json>> _last_obtained_signal_state;
};

}  // namespace dcf::network::mobile
