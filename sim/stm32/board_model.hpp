#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/model.hpp"

namespace dcf::sim {

// The power-stage board as its microcontroller shows itself on SPI and on four lines, at frame
// level: every request with a right CRC gets a reply of the command's length with status 0, the
// command's data and the CRC-16; the reply's unexamined bytes echo the request's header and
// ids. Registers keep the set-points, state, alarm word, LED command and firmware version.
//
// Lines: ready (low while the firmware runs, high in reset and for the boot time after it),
// interruption (low while an alarm is active), reset (held low by the program: nothing answers,
// reads give 0xFF) and chip select.
//
// Options (all optional): bus, device, reset, cs, int, ready (the factory numbers by default),
// version ("1.5", the firmware it starts with), window_ms (how long it listens for bootloader
// frames after a reset, 700), boot_ms (boot time after a validated image, 50), erase_ms (flash
// erase after the first bootloader frame, 100).
//
// The bootloader: after a reset it listens for frames (":" programming, ";" validation) for its
// window, then runs its firmware; a programming frame, or a flash without a valid image, keeps it
// in the bootloader. The read after each well-formed frame echoes it. The first programming frame
// erases the flash (frames during the erase are not echoed); data records are written into the
// flash model, extended linear addresses included. A validation frame of a data record is echoed
// only when the flash holds its bytes; the end-of-file validation frame boots the flash after the
// boot time, and the board then reports the version of the image's test mark.
// Commands ("model stm32 ..."):
//   get <register> | set <register> <value>   registers: voltage_set, current_set (decivolts,
//       deciamperes), state, voltage, current (measured), alarms (16 hex digits), led (3 bytes
//       as hex), version (major.minor), status (status byte of replies)
//   bad_crc <n>         the next n replies carry a wrong CRC
//   reply normal|none|zeros|ones   how it answers: normally, not at all (requests are ignored
//       and reads give 0xFF), or with replies of all 0x00 / all 0xFF
//   frames              the count of requests taken
//   writes [clear]      the set-points and state codes written, oldest first, one a line:
//                       "<stamp> voltage_set 4000" / "current_set 500" / "state 18" (stamp as the
//                       trace's; values as written, tenths for set-points), and the zeros of
//                       the set-points that a reset brings; the last MAX_WRITES are kept.
//                       "clear" forgets them
//   fail_frame <k> <n|always>   the echo of programming frame k (counted from 1 after each reset)
//                       is wrong n more times
//   flip <address>      flips one flash byte
//   never_boot <0|1>    the end-of-file validation frame does not boot the flash
//   flash               "<bytes held> <digest>" of the flash model (FNV-1a over address, byte)
//   mode                firmware | bootloader | reset
//   state_delay <ms>    the delay of the board's own state steps (0->1, 2->4, 11->13, 18->25,
//                       26->34), 50 by default
//   slew voltage|current <tenths per second>   how fast the measured value follows its set-point
//                       (0, the default: at once)
//   ramp voltage|current <s>:<tenths>,...      a scripted measured curve from now on, linear
//                       between its points and holding the last; "ramp voltage off" ends it
//
// The state chart: a written code becomes the state; 0, 2, 11, 18 and 26 move on by themselves;
// 35 is idle; a reset returns the board to 35 with set-points of 0 (0 from the moment the reset
// line goes low: the board in reset drives no output).
class Stm32BoardModel : public DeviceModel {
 public:
  explicit Stm32BoardModel(const ModelOptions& options = {});

  std::string_view name() const override { return "stm32"; }
  std::vector<SpiAddress> spi_devices() const override { return {_address}; }
  std::vector<ClaimedLine> gpio_lines() const override;
  void attach(ModelHost& host) override;
  void spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                    std::span<std::uint8_t> in) override;
  void line_driven(int line, bool level) override;
  std::string command(const std::vector<std::string>& args) override;

 protected:
  enum class ReplyMode { normal, none, zeros, ones };

  // A request with a right CRC: the reply data of the command, applying a write.
  virtual std::vector<std::uint8_t> serve(bool write, std::uint8_t command_id,
                                          std::span<const std::uint8_t> data);
  virtual void on_reset_released();
  void set_alarms(const std::array<std::uint8_t, 8>& alarms);
  void update_lines();

  SpiAddress _address{0, 0};
  int _reset_line = 2;
  int _cs_line = 8;
  int _int_line = 25;
  int _ready_line = 26;
  std::chrono::milliseconds _boot_time{50};  // after a validated image

  void bootloader_frame(std::span<const std::uint8_t> frame);
  void start_firmware();

  bool _in_reset = false;
  bool _booting = false;  // in the bootloader (after a reset)
  bool _keep_bootloader = false;
  bool _flash_valid = true;  // the factory firmware, or a validated image
  bool _erase_started = false;
  std::chrono::steady_clock::time_point _erase_until{};
  std::chrono::milliseconds _window{700};
  std::chrono::milliseconds _erase_time{100};
  std::uint32_t _upper = 0;
  std::map<std::uint32_t, std::uint8_t> _flash;
  std::vector<std::uint8_t> _last_frame;
  int _frame_index = 0;
  int _fail_frame = 0;
  long long _fail_left = 0;  // -1: always
  bool _never_boot = false;
  std::uint64_t _boot_generation = 0;
  std::vector<std::uint8_t> _pending;  // the reply that the next read gets
  ReplyMode _reply_mode = ReplyMode::normal;
  int _bad_crc = 0;
  std::uint8_t _status = 0;
  std::uint64_t _frames = 0;

  std::uint16_t _voltage_set = 0;
  std::uint16_t _current_set = 0;
  static constexpr std::size_t MAX_WRITES = 100000;
  std::deque<std::string> _writes;  // what the writes command reports
  void note_write(const char* reg, unsigned value);
  // A measured value: fixed, a scripted ramp, or following its set-point at a slew rate.
  struct Measured {
    std::optional<std::uint16_t> fixed;
    double slew = 0;  // tenths per second; 0 follows at once
    double value = 0;
    std::chrono::steady_clock::time_point updated{};
    std::vector<std::pair<double, double>> ramp;  // (seconds from ramp_start, tenths)
    std::chrono::steady_clock::time_point ramp_start{};
  };
  static std::uint16_t measure(Measured& m, std::uint16_t set_point);
  std::string measured_command(const std::vector<std::string>& args);

  Measured _voltage;
  Measured _current;
  std::chrono::milliseconds _state_delay{50};
  std::uint64_t _state_generation = 0;
  std::uint8_t _state = 35;
  std::array<std::uint8_t, 8> _alarms{};
  std::array<std::uint8_t, 3> _led{};
  std::array<std::uint8_t, 2> _version{1, 5};
};

}  // namespace dcf::sim
