#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "src/stm32/alarms.hpp"
#include "src/stm32/leds.hpp"
#include "src/stm32/link_turns.hpp"
#include "src/stm32/power_stage.hpp"
#include "src/stm32/protocol.hpp"
#include "stm32/programmer.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/shared_arena.hpp"

// The link to the power stage's microcontroller over SPI: CRC-protected request and reply
// frames, the signal lines and the reset.
namespace dcf::morlan::stm32 {

// The entry of `option` under `op_type`: dcf::Error "Invalid op_type: <op_type>" for another
// type, dcf::KeyError for a name the table lacks under that type.
const Command& find_command(std::string_view op_type, std::string_view option);

// Every attempt of an exchange failed.
class SpiException : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// The power stage is starting after a hardware reset: nothing answers until its ready line says
// so.
class StageStarting : public SpiException {
 public:
  using SpiException::SpiException;
};

// The power stage did not take a state in time.
class Stm32Timeout : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Byte values as the link's log lines write them: "[34, 44, 130]".
std::string byte_list_text(std::span<const std::uint8_t> bytes);

class SpiStm32 : public PowerStage {
 public:
  // Reads the static records INTERNAL stm32_spi and stm32_gpio, sets up the lines, then opens
  // the SPI device; takes the bus lock and makes the shared events. Sends nothing.
  SpiStm32();
  ~SpiStm32() override;
  SpiStm32(const SpiStm32&) = delete;
  SpiStm32& operator=(const SpiStm32&) = delete;

  // Runs the programmer's check; sets _firmware_loaded when the board reports the built-in
  // version. A stop logs "Firmware loading was interrupted" and returns. Any other failure is
  // logged with one charger-wide STM32_ALARM fault record and passed on.
  void load_firmware() override;
  // Sets _stop_event (releasing every waiter), then stops the programmer.
  void stop_programming() override;
  // Returns once _firmware_loaded or _stop_event is set; a debug line every second till then.
  void wait_firmware_loaded() override;
  bool wait_firmware_loaded_for(std::chrono::milliseconds slice) override;

  // True when the interruption line reads low.
  bool poll_interruption() override;
  // True when the ready line reads low.
  bool poll_ready() override;
  // Holds the reset line low for 200 ms, then empties the set-point cache; a reset stage starts
  // from zero set-points, so no zero is owed any more. Ends a hold of hold_in_reset().
  void hardware_reset() override;
  bool hold_in_reset() noexcept override;
  bool held_in_reset() const override {
    return _answers->held_in_reset.load(std::memory_order_acquire);
  }

  // Set-points in volts and amperes, sent as tenths truncated toward zero; a value equal to the
  // last one acknowledged is not sent again. dcf::ValueError for a value that is not finite,
  // dcf::OverflowError for tenths outside 0..65535 (both before anything is sent). A zero the
  // stage does not acknowledge stays owed, for every process of the link, until the stage takes
  // a set-point of that kind: it goes out right after the stage's next answer to any exchange,
  // ahead of everything else (current before voltage). The first reply after a silence may be
  // one the stage had left from before it: a zero it acknowledges stays owed all the same.
  bool set_voltage(double voltage) override;
  bool set_current(double current) override;
  // Code 35 (idle) also empties the set-point cache.
  bool set_state(int t) override;
  std::optional<double> get_voltage() override;
  std::optional<double> get_current() override;
  std::optional<int> get_state() override;
  // Empty, with a warning, when the power stage refuses the read.
  std::vector<ParsedAlarm> get_alarms() override;
  // "major.minor".
  std::optional<std::string> get_version();
  bool set_led(LedColor color, LedPattern pattern, int arg = 0) override;
  // Reads the state until it is `t`; Stm32Timeout once `timeout` seconds of the monotonic clock
  // have passed. At least one read is made.
  void wait_for_state(int t, double timeout = 1) override;
  std::optional<double> silent_for(double now) const override;
  void forget_set_points() override { _clean_cache(); }
  // A stage held in reset owes nothing: it drives no output.
  bool zero_owed() const override {
    return !held_in_reset() && _answers->owed_current_zero.load(std::memory_order_relaxed);
  }
  void output_left(pid_t pid, double at) override;
  std::optional<LeftOutput> left_output() const override;
  void begin_commands() override { _turns->begin_batch(); }
  void end_commands() override { _turns->end_batch(); }

  // [value >> 8, value & 0xFF] (elements outside 0..255 for values outside 0..65535).
  static std::array<int, 2> _convert_in16_to_bytes(long long value);
  static int _convert_bytes_to_int16(std::span<const std::uint8_t> values);

  // One exchange: (status byte is 0, reply data bytes). `value` is a write's data.
  std::pair<bool, std::vector<std::uint8_t>> _tx_safe(
      std::string_view op_type, std::string_view option,
      const std::optional<std::vector<int>>& value = std::nullopt);
  // [high, low] of the link's CRC-16 over `packet`; dcf::OverflowError for an element outside
  // 0..255.
  static std::array<std::uint8_t, 2> _get_crc(std::span<const int> packet);
  static std::array<std::uint8_t, 2> _get_crc(std::span<const std::uint8_t> packet);

  // The set-point cache: the last set-points sent successfully, in volts and amperes.
  struct LastSent {
    std::optional<double> voltage;
    std::optional<double> current;
  };
  LastSent last_sent() const;

  dcf::stm32::Stm32Programmer& programmer() { return *_stm32_programmer; }

  std::unique_ptr<platform::SpiDevice> spi;

 protected:
  void _configure_pinout();
  void _clean_cache();
  bool set_point(const char* key, const char* unit, double value);
  // _tx_safe; `trusted`, when given, tells whether the reply follows an answered exchange (the
  // first one after a silence may be a leftover of the stage's from before it).
  std::pair<bool, std::vector<std::uint8_t>> _command(std::string_view op_type,
                                                      std::string_view option,
                                                      const std::optional<std::vector<int>>& value,
                                                      bool* trusted);
  // The request frame of a command with `value` as a write's data.
  std::vector<std::uint8_t> _frame(const Command& command, bool write,
                                   const std::optional<std::vector<int>>& value);
  // Up to `attempts` tries of one frame, in the calling thread's turn on the link: true with
  // the reply once one passes its check (the stage's answer stamped), false when none did.
  bool _exchange(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& reply,
                 int attempts, const std::string& frame_text);
  // In the turn of an exchange the stage has just answered: the zeros still owed, current first.
  // `settled` names the kind of set-point that exchange wrote, no longer owed.
  void _send_owed_zeros(std::string_view settled);
  // The stage took a current set-point, or was reset, at `at`: the output left as it was ends
  // there, if it has not ended before.
  void _end_left_output(double at);
  std::optional<double> read_tenths(const char* option, const char* what);

  dcf::log::Logger& _logger;
  int _spi_bus;
  int _spi_device;
  int _spi_speed;
  int _spi_mode;
  int _cs_gpio;
  int _int_gpio;
  int _reset_gpio;
  int _ready_gpio;
  std::unique_ptr<platform::GpioLine> _cs_line;
  std::unique_ptr<platform::GpioLine> _reset_line;
  std::unique_ptr<platform::GpioLine> _int_line;
  std::unique_ptr<platform::GpioLine> _ready_line;
  // One exchange at a time across every process that uses the link, set-points and states
  // first: made before the fork.
  toolbox::IpcMutex* _transaction_lock = nullptr;
  toolbox::IpcMutex* _precedence_lock = nullptr;
  std::unique_ptr<LinkTurns> _turns;
  toolbox::IpcMutex* _bus_lock = nullptr;
  toolbox::IpcEvent* _firmware_loaded = nullptr;
  toolbox::IpcEvent* _stop_event = nullptr;
  // How the stage has answered lately, shared by every process of the link (the board is one
  // device whoever talks to it).
  struct Answers {
    // Monotonic seconds of the last answer; minus infinity before the first.
    std::atomic<double> at{-std::numeric_limits<double>::infinity()};
    // An exchange used up its attempts and nothing has answered since: the next exchanges make
    // one attempt each until one is answered, so that a silent stage holds the link 0.1 s per
    // exchange, not 0.3 s, and the zero set-points of a stop get their turn.
    std::atomic<bool> failing{false};
    // Zero set-points not acknowledged yet.
    std::atomic<bool> owed_current_zero{false};
    std::atomic<bool> owed_voltage_zero{false};
    // The output last left on its set-points by a process that ended (LeftOutput); ended_at
    // below left_at while it has not ended.
    std::atomic<pid_t> left_pid{0};
    std::atomic<double> left_at{-std::numeric_limits<double>::infinity()};
    std::atomic<double> left_ended_at{-std::numeric_limits<double>::infinity()};
    // The reset line is held low (hold_in_reset) until the next hardware_reset.
    std::atomic<bool> held_in_reset{false};
    // A hardware reset under way: RESET_LINE_LOW while its line is low, RESET_BOOTING once it is
    // released and until the stage is seen ready.
    std::atomic<int> resetting{0};
  };
  static constexpr int RESET_LINE_LOW = 1;
  static constexpr int RESET_BOOTING = 2;
  Answers* _answers = nullptr;
  std::unique_ptr<dcf::stm32::Stm32Programmer> _stm32_programmer;
  mutable std::mutex _cache_mutex;  // guards _last_sent; fork guarded
  LastSent _last_sent;
};

}  // namespace dcf::morlan::stm32
