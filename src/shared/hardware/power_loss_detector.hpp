#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error_reporting/handler.hpp"
#include "hardware/power_loss_redis_handler.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "task_monitor/task_monitor.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::hardware {

// The power-loss input already reads LOW when the detector arms.
class ArmException : public Error {
 public:
  explicit ArmException(int pin)
      : Error("Power loss detection GPIO " + std::to_string(pin) + " is LOW") {}
};

// Watches the board's power-loss input (LOW while the supply is lost; the pin comes from
// BoardProperties) every 0.05 s. Each change of state is registered in the power-loss flag and
// raises or resolves the station-wide POWER_LOSS fault; the first pass registers the state found.
// A registration that fails is logged and tried again at the next pass, so the detector outlives
// lost servers. Its thread ends only on a stop, without a pin, or when arming fails (set-up of
// the input fails, or it reads LOW). The worker releases the pin itself when it leaves its loop.
class PowerLossDetector : public toolbox::StopEventThread {
 public:
  static constexpr double _KEEPALIVE_INTERVAL = 30.0;
  static constexpr double _PASS_INTERVAL = 0.05;
  static constexpr const char* _TASK_NAME = "power_loss_detector";

  // Reads the pin from BoardProperties: fails as it does when the board configuration is unset.
  // `volatile_socket` is the server of the flag.
  explicit PowerLossDetector(
      std::string_view volatile_socket = redis_utils::UnixSocketPath::volatile_sock);
  ~PowerLossDetector() override;

 protected:
  void run() override;

 private:
  void _do();
  std::unique_ptr<platform::GpioLine> _gpio_setup();
  // One pass on the pin level read; errors reach the caller.
  void pass(bool power_lost);

  error_reporting::ErrorHandler _error_handler;
  task_monitor::TaskMonitor _monitor;
  PowerLossRedisHandler _power_loss_handler;
  std::optional<bool> _power_lost;  // the last state registered by this detector
  const std::optional<int> _gpio_pin;
  double _next_keepalive = 0.0;
};

}  // namespace dcf::hardware
