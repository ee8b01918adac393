#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/comm_module/module_frame.hpp"
#include "sim/devices/model.hpp"

namespace dcf::sim {

// The communication module at frame level, on its SPI device and its four lines: it answers
// every size frame with the size of its next frame for the host and puts that frame right behind
// the data header, zero-padded. It holds rx_ready low while busy or in reset and raises
// tx_pending while it has frames for the host. A bad host frame is answered with a framing-error
// frame (module id 0xFF, the frame's sub id and request id); every good one goes to the handler,
// which queues answers and notifications (request id 0xFF) with queue_frame.
//
// Each frame it takes from the host and each it hands over writes one trace line:
// "<stamp> > 29 40 01 01" (host to module) or "<stamp> < 29 40 01 00" (module to host): module
// id, sub id, request id and payload in hex.
//
// Options: bus, device, rx_ready, tx_pending, alt_cs, reset (defaults 1, 0, 17, 23, 18, 24),
// boot_ms (time from the release of the reset line to ready, default 200), busy_ms (time
// after each host frame with rx_ready low, default 0).
//
// Control commands ("model comm_module ..."), each answering "OK" unless said otherwise:
//   checksum bad|zero [n]     the next n outgoing frames (default 1) carry a wrong or 0x00 checksum
//   double [n]                the next n transfers carry two frames
//   cut <bytes> [n]           the next n outgoing frames lose their last <bytes> bytes
//   size_header [n]           the next n size replies have a bad header
//   data_header [n]           the next n data replies have a bad header
//   rx_ready stuck|free       rx_ready held low, or back to normal
//   tx_pending stuck|free     tx_pending high with nothing announced, or back to normal
//   fail <seconds>            every transfer fails for that long
//   inject <hex>              queues the raw bytes as one frame for the host
//   notify <mod> <sub> <hex>  queues a notification (request id 0xFF); "-" for no payload
//   counts                    "host_frames <n> bad_frames <n> sent_frames <n> resets <n>"
class CommModuleModel : public DeviceModel {
 public:
  using Handler = std::function<void(const HostFrame& frame, CommModuleModel& module)>;
  // Told when the reset line goes low (true) and when the module is ready again (false).
  using ResetHook = std::function<void(bool in_reset, CommModuleModel& module)>;

  explicit CommModuleModel(const ModelOptions& options = {});

  std::string_view name() const override { return "comm_module"; }
  std::vector<SpiAddress> spi_devices() const override { return {_device}; }
  std::vector<ClaimedLine> gpio_lines() const override;
  void attach(ModelHost& host) override;
  void spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                    std::span<std::uint8_t> in) override;
  void line_driven(int line, bool level) override;
  std::string command(const std::vector<std::string>& args) override;

  // Further control commands: the reply, or nullopt when the verb is not the extension's.
  using CommandExtension =
      std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

  // Set before the simulator serves, or from within a call into the model.
  void set_handler(Handler handler) { _handler = std::move(handler); }
  void set_command_extension(CommandExtension extension) { _extension = std::move(extension); }
  void set_reset_hook(ResetHook hook) { _reset_hook = std::move(hook); }

  // Within a call into the model (the handler, a timer, a command): queues one frame for the
  // host, built with its length field and checksum.
  void queue_frame(std::uint8_t mod_id, std::uint8_t sub_id, std::uint8_t req_id,
                   std::span<const std::uint8_t> payload);
  void queue_raw(std::vector<std::uint8_t> bytes);
  // From any thread: the same, run as a call into the model.
  void inject_frame(std::uint8_t mod_id, std::uint8_t sub_id, std::uint8_t req_id,
                    std::vector<std::uint8_t> payload);
  // Within a call into the model: runs `action` once after `delay`, as a call into the model;
  // dropped when the module is reset meanwhile.
  void schedule(std::chrono::nanoseconds delay, std::function<void()> action);
  bool ready() const { return !_in_reset && !_booting && !_busy; }
  // Within a call into the model: runs `action` once after `delay`, as a call into the model,
  // also across a reset (the clock of what is outside the module, like the car).
  void after(std::chrono::nanoseconds delay, std::function<void()> action) {
    _host->after(delay, std::move(action));
  }
  // The time on the clock of `after`.
  std::chrono::steady_clock::time_point now() const { return _host->now(); }
  // Writes "<stamp> <tag> <text>" to the simulator's trace.
  void trace(std::string_view tag, std::string_view text) {
    if (_host != nullptr) {
      _host->trace(tag, text);
    }
  }
  // The time from the release of the reset line to ready, from the next reset on.
  void set_boot_time(std::chrono::milliseconds time) { _boot_time = time; }

 private:
  void size_transfer(std::span<std::uint8_t> in);
  void data_transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in);
  void take_host_frame(std::span<const std::uint8_t> data);
  void update_lines();
  // The bytes of the next transfer to the host, knobs applied; empty when nothing waits.
  std::vector<std::uint8_t> next_outgoing() const;

  SpiAddress _device{1, 0};
  int _rx_ready = 17;
  int _tx_pending = 23;
  int _alt_cs = 18;
  int _reset = 24;
  std::chrono::milliseconds _boot_time{200};
  std::chrono::milliseconds _busy_time{0};

  Handler _handler;
  ResetHook _reset_hook;
  CommandExtension _extension;
  std::deque<std::vector<std::uint8_t>> _outgoing;      // frames for the host, oldest first
  std::optional<std::vector<std::uint8_t>> _announced;  // what the last size reply announced
  std::size_t _announced_frames = 0;                    // frames of _outgoing it holds
  bool _in_reset = false;
  bool _booting = false;
  bool _busy = false;
  std::uint64_t _reset_generation = 0;

  // Knobs.
  enum class Checksum { good, bad, zero };
  Checksum _checksum = Checksum::good;
  int _checksum_left = 0;
  int _double_left = 0;
  std::size_t _cut_bytes = 0;
  int _cut_left = 0;
  int _bad_size_header_left = 0;
  int _bad_data_header_left = 0;
  bool _rx_ready_stuck = false;
  bool _tx_pending_stuck = false;
  std::chrono::steady_clock::time_point _fail_until{};

  std::uint64_t _host_frames = 0;
  std::uint64_t _bad_frames = 0;
  std::uint64_t _sent_frames = 0;
  std::uint64_t _resets = 0;
};

}  // namespace dcf::sim
