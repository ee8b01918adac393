#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a device model of the device simulator is, and what the simulator offers it.
//
// A model claims SPI devices (bus, chip select) and GPIO lines (Broadcom numbers). The simulator
// calls it for every transfer on its devices and for every level that the program drives on its
// lines; the model drives the lines that are inputs of the program through its `ModelHost`. The
// simulator makes all calls into one model one at a time (from different threads), so a model
// needs no lock of its own for what only these calls touch.
namespace dcf::sim {

struct SpiAddress {
  int bus = 0;
  int device = 0;
  auto operator<=>(const SpiAddress&) const = default;
};

// The kind of a transfer as the program asked for it. For `write` the model's reply is dropped;
// for `read` the program clocks out zeros.
enum class SpiKind { write, read, xfer };

// A line that a model claims, with the level it drives until it says otherwise.
struct ClaimedLine {
  int line = 0;
  bool initial_level = true;
};

// The simulator's side, handed to a model once before the simulator serves.
class ModelHost {
 public:
  virtual ~ModelHost() = default;
  // Drives one of the model's lines; the program reads it when it has the line as an input.
  virtual void set_line(int line, bool level) = 0;
  // The level of any line as the program would read it.
  virtual bool line_level(int line) = 0;
  // Runs `action` once after `delay` on the simulator's timer thread, as a call into the model.
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
  // The time on the clock of `after`.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
  // Writes "<stamp> <tag> <text>" to the trace when it is on: events a model decodes itself.
  virtual void trace(std::string_view tag, std::string_view text) { (void)tag, (void)text; }
  // The simulator's folder, where a model may list what the program finds there (a terminal);
  // empty when there is none.
  virtual std::string folder() const { return {}; }
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // The model's name in the control interface and the trace.
  virtual std::string_view name() const = 0;
  virtual std::vector<SpiAddress> spi_devices() const { return {}; }
  virtual std::vector<ClaimedLine> gpio_lines() const { return {}; }

  // Called once, before any other call below; `host` outlives the model's service.
  virtual void attach(ModelHost& host) { _host = &host; }

  // One transfer on one of the model's devices: `in` (as long as `out`) is what the program
  // receives; it is zero-filled before the call.
  virtual void spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                            std::span<std::uint8_t> in) {
    (void)device, (void)kind, (void)out, (void)in;
  }
  // The program drove one of the model's lines.
  virtual void line_driven(int line, bool level) { (void)line, (void)level; }

  // A control command addressed to this model ("model <name> <args...>"): the reply text.
  // Unknown commands or bad arguments throw std::invalid_argument with the reason.
  virtual std::string command(const std::vector<std::string>& args);

 protected:
  ModelHost* _host = nullptr;
};

// Options of a model from its text "name:key=value,key=value".
using ModelOptions = std::map<std::string, std::string, std::less<>>;
using ModelFactory = std::function<std::unique_ptr<DeviceModel>(const ModelOptions&)>;

// The models that a simulator program can run, by name.
class ModelRegistry {
 public:
  void add(std::string name, ModelFactory factory);
  // Makes a model from "name" or "name:key=value,...": std::invalid_argument for an unknown
  // name or a malformed option.
  std::unique_ptr<DeviceModel> make(std::string_view model_text) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ModelFactory, std::less<>> _factories;
};

// A knob's number, or std::invalid_argument naming the knob.
long long parse_knob_integer(std::string_view knob, std::string_view text);
double parse_knob_number(std::string_view knob, std::string_view text);

}  // namespace dcf::sim
