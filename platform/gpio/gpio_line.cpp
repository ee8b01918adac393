#include "platform/gpio/gpio_line.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.hpp"
#include "platform/gpio/libgpiod_line.hpp"
#include "platform/gpio/sim_gpio.hpp"
#include "platform/sim/sim_dir.hpp"

namespace dcf::platform {

GpioWaker::GpioWaker() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (_fd < 0) {
    throw dcf::OSError(errno, "cannot make a line-wait waker");
  }
}

GpioWaker::~GpioWaker() {
  ::close(_fd);
}

void GpioWaker::wake() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(_fd, &one, sizeof(one));
}

bool GpioWaker::take() noexcept {
  std::uint64_t count = 0;
  return ::read(_fd, &count, sizeof(count)) == sizeof(count) && count > 0;
}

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
