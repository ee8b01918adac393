#include "platform/gpio/libgpiod_line.hpp"

#include <gpiod.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/fork_guard.hpp"
#include "platform/sim/sim_client.hpp"

namespace dcf::platform {
namespace {

constexpr const char* CONSUMER = "dc_faxon";
// The pin controllers of the Raspberry Pi boards, whose offsets are the Broadcom numbers.
constexpr const char* MAIN_CHIP_LABELS[] = {"pinctrl-bcm2711", "pinctrl-bcm2835", "pinctrl-rp1"};

struct MainChip {
  MainChip() { register_fork_guarded(mutex); }
  std::mutex mutex;  // guards chip
  std::shared_ptr<GpioChip> chip;
};
MainChip main_chip;  // made before any thread

}  // namespace

GpioChip::GpioChip(const std::string& name) : _name(name) {
  _chip = ::gpiod_chip_open_lookup(name.c_str());
  if (_chip == nullptr) {
    const int err = errno ? errno : ENOENT;
    throw dcf::OSError(err, "GPIO chip " + name + ": cannot open: " + sim::error_text(err));
  }
}

GpioChip::~GpioChip() {
  ::gpiod_chip_close(_chip);
}

std::shared_ptr<GpioChip> main_gpio_chip() {
  std::lock_guard lock(main_chip.mutex);
  if (!main_chip.chip) {
    for (const char* label : MAIN_CHIP_LABELS) {
      if (gpiod_chip* chip = ::gpiod_chip_open_by_label(label)) {
        ::gpiod_chip_close(chip);
        main_chip.chip = std::make_shared<GpioChip>(label);
        break;
      }
    }
    if (!main_chip.chip) {
      main_chip.chip = std::make_shared<GpioChip>("gpiochip0");
    }
  }
  return main_chip.chip;
}

LibgpiodLine::LibgpiodLine(std::shared_ptr<GpioChip> chip, int line)
    : GpioLine(line), _chip(std::move(chip)) {
  _handle =
      line < 0 ? nullptr : ::gpiod_chip_get_line(_chip->handle(), static_cast<unsigned>(line));
  if (_handle == nullptr) {
    fail("cannot get it", line < 0 ? EINVAL : errno);
  }
}

LibgpiodLine::~LibgpiodLine() {
  release();
}

void LibgpiodLine::fail(const std::string& what, int err) const {
  throw dcf::OSError(err, "GPIO line " + std::to_string(_line) + " of " + _chip->name() + ": " +
                              what + ": " + sim::error_text(err));
}

std::unique_ptr<GpioLine> LibgpiodLine::output(std::shared_ptr<GpioChip> chip, int line,
                                               bool initial_high) {
  std::unique_ptr<LibgpiodLine> made(new LibgpiodLine(std::move(chip), line));
  if (::gpiod_line_request_output(made->_handle, CONSUMER, initial_high ? 1 : 0) < 0) {
    const int err = errno;
    made->_handle = nullptr;
    made->fail("cannot request as output", err);
  }
  return made;
}

std::unique_ptr<GpioLine> LibgpiodLine::input(std::shared_ptr<GpioChip> chip, int line,
                                              GpioPull pull) {
  std::unique_ptr<LibgpiodLine> made(new LibgpiodLine(std::move(chip), line));
  const int flags = pull == GpioPull::up ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP
                                         : GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
  if (::gpiod_line_request_both_edges_events_flags(made->_handle, CONSUMER, flags) < 0) {
    const int err = errno;
    made->_handle = nullptr;
    made->fail("cannot request as input", err);
  }
  return made;
}

bool LibgpiodLine::read() {
  if (_handle == nullptr) {
    fail("cannot read", EBADF);
  }
  const int value = ::gpiod_line_get_value(_handle);
  if (value < 0) {
    fail("cannot read", errno);
  }
  return value != 0;
}

void LibgpiodLine::write(bool high) {
  if (_handle == nullptr) {
    fail("cannot drive", EBADF);
  }
  if (::gpiod_line_set_value(_handle, high ? 1 : 0) < 0) {
    fail("cannot drive", errno);
  }
}

bool LibgpiodLine::wait_falling_edge(std::chrono::nanoseconds timeout) {
  if (_handle == nullptr) {
    fail("cannot wait for an edge", EBADF);
  }
  // Inputs report both edges; the rising ones are passed over.
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, timeout.zero());
  for (;;) {
    const auto ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               deadline - std::chrono::steady_clock::now())
                                               .count(),
                                           0);
    const timespec span{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    int ready;
    do {
      ready = ::gpiod_line_event_wait(_handle, &span);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      fail("cannot wait for an edge", errno);
    }
    if (ready == 0) {
      return false;
    }
    gpiod_line_event event{};
    if (::gpiod_line_event_read(_handle, &event) < 0) {
      fail("cannot wait for an edge", errno);
    }
    if (event.event_type == GPIOD_LINE_EVENT_FALLING_EDGE) {
      return true;
    }
  }
}

LevelWait LibgpiodLine::wait_for_level(bool high, std::chrono::nanoseconds timeout,
                                       GpioWaker& waker) {
  if (_handle == nullptr) {
    fail("cannot wait for a level", EBADF);
  }
  const int events = ::gpiod_line_event_get_fd(_handle);
  if (events < 0) {
    fail("cannot wait for a level", errno);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, timeout.zero());
  // An edge between the read and the poll stays queued, so the poll returns at once for it;
  // edges queued long before only cost one more read.
  while (read() != high) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return LevelWait::timed_out;
    }
    pollfd fds[2] = {{events, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot wait for a level", errno);
    }
    if ((fds[1].revents & POLLIN) != 0 && waker.take()) {
      return LevelWait::woken;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      gpiod_line_event queued[16];
      if (::gpiod_line_event_read_multiple(_handle, queued, 16) < 0) {
        fail("cannot wait for a level", errno);
      }
    }
  }
  return LevelWait::reached;
}

void LibgpiodLine::release() {
  if (_handle != nullptr) {
    ::gpiod_line_release(_handle);
    _handle = nullptr;
  }
}

}  // namespace dcf::platform
