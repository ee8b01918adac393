#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::network::mobile {

// The base of every cellular modem driver: the eight operations through which the station
// drives a modem, a logger named after the concrete driver, the configuration store and a
// device slot. A driver that lacks one of the operations cannot be made.
class MobileController {
 public:
  virtual ~MobileController() = default;
  MobileController(const MobileController&) = delete;
  MobileController& operator=(const MobileController&) = delete;

  // Boots the module and leaves it usable.
  virtual void boot() = 0;
  // The signal quality the modem reports.
  virtual toolbox::Json query_signal_quality() = 0;
  virtual std::optional<std::string> get_imei() = 0;
  // Sets up the data connection and proves it by pings; failures are exceptions.
  virtual void configure_apn() = 0;
  virtual std::string get_iccid() = 0;
  virtual bool sim_ready() = 0;
  virtual void reset_modem() = 0;
  virtual std::optional<std::string> get_active_apn() = 0;
  // The SIM state that the last sim_ready read ("READY", "SIM PIN", ..., "NO SIM"); none before
  // one was read, or from a driver that does not tell.
  virtual std::optional<std::string> sim_state() const { return std::nullopt; }

  // Runs right before the driver restarts the modem, whose network interface goes with it: the
  // owner reads first what it must of the interface (its data usage). Set before any thread
  // uses the driver.
  void set_before_reset(std::function<void()> hook) { _before_reset = std::move(hook); }

 protected:
  // `class_name`: the concrete driver's class, the name of its logger.
  explicit MobileController(std::string_view class_name);

  log::Logger& _logger;
  config::ConfigHandler& _ch;
  // Empty: a driver that reaches its modem otherwise (the AT layer holds the port) leaves it so.
  std::optional<std::string> _mobile_device;

  // What a driver's reset runs first; an error of the hook is logged and the reset goes on.
  void before_reset();

 private:
  std::function<void()> _before_reset;
};

}  // namespace dcf::network::mobile
