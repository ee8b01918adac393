#pragma once

#include <memory>
#include <string>

#include "platform/gpio/gpio_line.hpp"

struct gpiod_chip;
struct gpiod_line;

namespace dcf::platform {

// An open GPIO chip; lines keep it open while they live.
class GpioChip {
 public:
  // `name` as libgpiod looks it up: a path, a name ("gpiochip0"), a label or a number.
  explicit GpioChip(const std::string& name);
  ~GpioChip();
  GpioChip(const GpioChip&) = delete;
  GpioChip& operator=(const GpioChip&) = delete;

  gpiod_chip* handle() const { return _chip; }
  const std::string& name() const { return _name; }

 private:
  std::string _name;
  gpiod_chip* _chip;
};

// The board's main GPIO chip, whose line offsets are the Broadcom numbers: the chip with the
// Raspberry Pi's pin-controller label, else gpiochip0. Opened on first use.
std::shared_ptr<GpioChip> main_gpio_chip();

// A line of a chip through libgpiod 1.6. Inputs are requested with the events of both edges,
// which the kernel queues from the request on.
class LibgpiodLine final : public GpioLine {
 public:
  static std::unique_ptr<GpioLine> output(std::shared_ptr<GpioChip> chip, int line,
                                          bool initial_high);
  static std::unique_ptr<GpioLine> input(std::shared_ptr<GpioChip> chip, int line, GpioPull pull);
  ~LibgpiodLine() override;

  bool read() override;
  void write(bool high) override;
  bool wait_falling_edge(std::chrono::nanoseconds timeout) override;
  LevelWait wait_for_level(bool high, std::chrono::nanoseconds timeout, GpioWaker& waker) override;
  void release() override;

 private:
  LibgpiodLine(std::shared_ptr<GpioChip> chip, int line);
  [[noreturn]] void fail(const std::string& what, int err) const;

  std::shared_ptr<GpioChip> _chip;
  gpiod_line* _handle = nullptr;  // null once released
};

}  // namespace dcf::platform
