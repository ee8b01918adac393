#include "platform/gpio/gpio_line.hpp"

#include "platform/gpio/libgpiod_line.hpp"
#include "platform/gpio/sim_gpio.hpp"
#include "platform/sim/sim_dir.hpp"

namespace dcf::platform {

std::unique_ptr<GpioLine> request_output(int line, bool initial_high) {
  if (auto dir = sim::simulator_dir()) {
    return SimGpioLine::output(*dir, line, initial_high);
  }
  return LibgpiodLine::output(main_gpio_chip(), line, initial_high);
}

std::unique_ptr<GpioLine> request_input(int line, GpioPull pull) {
  if (auto dir = sim::simulator_dir()) {
    return SimGpioLine::input(*dir, line, pull);
  }
  return LibgpiodLine::input(main_gpio_chip(), line, pull);
}

}  // namespace dcf::platform
