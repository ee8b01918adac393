#pragma once

#include <atomic>
#include <memory>

#include "log/logger.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::morlan::stm32 {

// The power stage of the emulator environment: set-points and state kept in the object (so each
// process has its own), state steps answered as the board answers them, no alarms, always ready,
// LED commands logged, no firmware check. Members are read and written whole from any thread.
// It has no version read: outside the real link only the programmer reads the version.
class MockSpiStm32 final : public PowerStage {
 public:
  // Reads INTERNAL stm32_gpio and sets up its interruption line as an input with pull-up.
  MockSpiStm32();

  void load_firmware() override {}
  void stop_programming() override {}
  void wait_firmware_loaded() override {}
  bool poll_interruption() override { return false; }
  bool poll_ready() override { return true; }
  void hardware_reset() override {}
  bool set_voltage(double voltage) override;
  bool set_current(double current) override;
  // Stores the code the board answers with: 4 for 2, 13 for 11, 34 for 26, else the code.
  bool set_state(int t) override;
  std::optional<double> get_voltage() override { return _voltage.load(); }
  std::optional<double> get_current() override { return _current.load(); }
  std::optional<int> get_state() override;
  std::vector<ParsedAlarm> get_alarms() override;
  // Logs the LED line and sends nothing; true.
  bool set_led(LedColor color, LedPattern pattern, int arg = 0) override;
  // Returns at once.
  void wait_for_state(int, double = 1) override {}

 private:
  dcf::log::Logger& _logger;
  std::atomic<double> _voltage{0.0};
  std::atomic<double> _current{0.0};
  std::atomic<int> _state{35};
  int _int_gpio;
  std::unique_ptr<platform::GpioLine> _int_line;
};

}  // namespace dcf::morlan::stm32
