#include "sim/stm32/board_model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "sim/devices/trace.hpp"
#include "sim/stm32/board_link.hpp"
#include "stm32/test_image.hpp"

namespace dcf::sim {
namespace {

int option_int(const ModelOptions& options, std::string_view key, int fallback) {
  const auto found = options.find(key);
  return found == options.end() ? fallback
                                : static_cast<int>(parse_knob_integer(key, found->second));
}

std::array<std::uint8_t, 2> parse_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) {
    throw std::invalid_argument("bad version: " + std::string(text));
  }
  const auto major = parse_knob_integer("version", text.substr(0, dot));
  const auto minor = parse_knob_integer("version", text.substr(dot + 1));
  if (major < 0 || major > 255 || minor < 0 || minor > 255) {
    throw std::invalid_argument("bad version: " + std::string(text));
  }
  return {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
}

template <std::size_t N>
std::array<std::uint8_t, N> parse_hex(std::string_view name, std::string_view text) {
  std::array<std::uint8_t, N> bytes{};
  if (text.size() != 2 * N) {
    throw std::invalid_argument("bad value of " + std::string(name) + ": " + std::string(text));
  }
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) {
      throw std::invalid_argument("bad value of " + std::string(name) + ": " + std::string(text));
    }
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0xF];
  }
  return text;
}

std::uint16_t parse_u16(std::string_view name, std::string_view text) {
  const auto value = parse_knob_integer(name, text);
  if (value < 0 || value > 0xFFFF) {
    throw std::invalid_argument("bad value of " + std::string(name) + ": " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Stm32BoardModel::Stm32BoardModel(const ModelOptions& options)
    : _address{option_int(options, "bus", 0), option_int(options, "device", 0)},
      _reset_line(option_int(options, "reset", 2)),
      _cs_line(option_int(options, "cs", 8)),
      _int_line(option_int(options, "int", 25)),
      _ready_line(option_int(options, "ready", 26)),
      _boot_time(option_int(options, "boot_ms", 50)),
      _window(option_int(options, "window_ms", 700)),
      _erase_time(option_int(options, "erase_ms", 100)) {
  if (const auto found = options.find("version"); found != options.end()) {
    _version = parse_version(found->second);
  }
}

std::vector<ClaimedLine> Stm32BoardModel::gpio_lines() const {
  return {{_reset_line, true}, {_cs_line, true}, {_int_line, true}, {_ready_line, false}};
}

void Stm32BoardModel::attach(ModelHost& host) {
  DeviceModel::attach(host);
  update_lines();
}

void Stm32BoardModel::update_lines() {
  _host->set_line(_ready_line, _in_reset || _booting);
  const bool alarm = std::any_of(_alarms.begin(), _alarms.end(), [](auto b) { return b != 0; });
  _host->set_line(_int_line, !alarm);
}

void Stm32BoardModel::set_alarms(const std::array<std::uint8_t, 8>& alarms) {
  _alarms = alarms;
  update_lines();
}

void Stm32BoardModel::line_driven(int line, bool level) {
  if (line != _reset_line) {
    return;
  }
  if (!level) {
    _in_reset = true;
    _booting = false;
    _pending.clear();
    // Held in reset, the microcontroller drives no output: its set-points are 0 from here on.
    for (auto [reg, value] :
         {std::pair{"current_set", &_current_set}, std::pair{"voltage_set", &_voltage_set}}) {
      if (*value != 0) {
        *value = 0;
        note_write(reg, 0);
      }
    }
    ++_boot_generation;
    update_lines();
  } else if (_in_reset) {
    _in_reset = false;
    _booting = true;
    _keep_bootloader = false;
    _erase_started = false;
    _frame_index = 0;
    _last_frame.clear();
    _upper = 0;
    update_lines();
    const std::uint64_t generation = ++_boot_generation;
    _host->after(_window, [this, generation] {
      if (generation == _boot_generation && !_keep_bootloader && _flash_valid) {
        start_firmware();
      }
    });
  }
}

void Stm32BoardModel::start_firmware() {
  _booting = false;
  on_reset_released();
  update_lines();
}

void Stm32BoardModel::bootloader_frame(std::span<const std::uint8_t> frame) {
  _pending.clear();
  const bool programming = frame[0] == ':';
  // Well formed: byte count agrees with the length and the record's bytes add up to zero.
  unsigned sum = 0;
  for (std::size_t i = 1; i < frame.size(); ++i) {
    sum += frame[i];
  }
  if (frame.size() < 6 || frame[1] + 6u != frame.size() || (sum & 0xFF) != 0) {
    return;
  }
  const std::uint8_t type = frame[4];
  const std::uint32_t offset = static_cast<std::uint32_t>(frame[2] << 8 | frame[3]);
  const auto data = frame.subspan(5, frame[1]);
  const auto now = std::chrono::steady_clock::now();
  if (programming) {
    _keep_bootloader = true;
    if (!std::equal(frame.begin(), frame.end(), _last_frame.begin(), _last_frame.end())) {
      ++_frame_index;
      _last_frame.assign(frame.begin(), frame.end());
    }
    if (_frame_index == _fail_frame && _fail_left != 0) {
      if (_fail_left > 0) {
        --_fail_left;
      }
      _pending.assign(frame.begin(), frame.end());
      _pending.back() ^= 0xFF;  // a wrong echo
      return;
    }
    if (!_erase_started) {
      _erase_started = true;
      _flash.clear();
      _flash_valid = false;
      _erase_until = now + _erase_time;
    } else if (now < _erase_until) {
      return;  // busy erasing: no echo
    }
    if (type == 4 && data.size() == 2) {
      _upper = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
    } else if (type == 0) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        _flash[(_upper << 16) + offset + i] = data[i];
      }
    }
    _pending.assign(frame.begin(), frame.end());
    return;
  }
  // A validation frame.
  if (type == 4 && data.size() == 2) {
    _upper = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
  } else if (type == 0) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto held = _flash.find((_upper << 16) + offset + i);
      if (held == _flash.end() || held->second != data[i]) {
        return;  // the flash does not hold it: no echo
      }
    }
  } else if (type == 1 && !_never_boot && !_flash.empty()) {
    std::vector<std::uint8_t> mark;
    for (std::uint32_t a = dcf::stm32::TEST_IMAGE_ADDRESS; a < dcf::stm32::TEST_IMAGE_ADDRESS + 16;
         ++a) {
      const auto held = _flash.find(a);
      mark.push_back(held == _flash.end() ? 0xFF : held->second);
    }
    const auto version = dcf::stm32::test_image_version(mark);
    _version = version ? parse_version(*version) : std::array<std::uint8_t, 2>{0, 0};
    _flash_valid = true;
    const std::uint64_t generation = ++_boot_generation;
    _host->after(_boot_time, [this, generation] {
      if (generation == _boot_generation) {
        start_firmware();
      }
    });
  }
  _pending.assign(frame.begin(), frame.end());
}

std::uint16_t Stm32BoardModel::measure(Measured& m, std::uint16_t set_point) {
  const auto now = std::chrono::steady_clock::now();
  double value = set_point;
  if (!m.ramp.empty()) {
    const double t = std::chrono::duration<double>(now - m.ramp_start).count();
    value = m.ramp.back().second;
    for (std::size_t i = 0; i < m.ramp.size(); ++i) {
      if (t < m.ramp[i].first) {
        if (i == 0) {
          value = m.ramp[0].second;
        } else {
          const auto [t0, v0] = m.ramp[i - 1];
          const auto [t1, v1] = m.ramp[i];
          value = v0 + (v1 - v0) * (t - t0) / (t1 - t0);
        }
        break;
      }
    }
  } else if (m.fixed) {
    value = *m.fixed;
  } else if (m.slew > 0 && m.updated != std::chrono::steady_clock::time_point{}) {
    const double step = m.slew * std::chrono::duration<double>(now - m.updated).count();
    value = m.value < set_point ? std::min<double>(set_point, m.value + step)
                                : std::max<double>(set_point, m.value - step);
  }
  m.value = value;
  m.updated = now;
  return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

void Stm32BoardModel::on_reset_released() {
  ++_state_generation;
  _state = 35;
  _voltage_set = 0;
  _current_set = 0;
}

void Stm32BoardModel::note_write(const char* reg, unsigned value) {
  if (_writes.size() == MAX_WRITES) {
    _writes.pop_front();
  }
  _writes.push_back(monotonic_stamp() + " " + reg + " " + std::to_string(value));
}

std::vector<std::uint8_t> Stm32BoardModel::serve(bool write, std::uint8_t command_id,
                                                 std::span<const std::uint8_t> data) {
  auto u16 = [](std::uint16_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v & 0xFF)};
  };
  if (write) {
    switch (command_id) {
      case 0:
        if (data.size() >= 2) {
          _voltage_set = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
          note_write("voltage_set", _voltage_set);
        }
        break;
      case 1:
        if (data.size() >= 2) {
          _current_set = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
          note_write("current_set", _current_set);
        }
        break;
      case 2:
        if (!data.empty()) {
          _state = data[0];
          note_write("state", _state);
          const std::uint64_t generation = ++_state_generation;
          std::optional<std::uint8_t> next;
          switch (_state) {
            case 0:
              next = 1;
              break;
            case 2:
              next = 4;
              break;
            case 11:
              next = 13;
              break;
            case 18:
              next = 25;
              break;
            case 26:
              next = 34;
              break;
            default:
              break;
          }
          if (next) {
            _host->after(_state_delay, [this, generation, n = *next] {
              if (generation == _state_generation) {
                _state = n;
              }
            });
          }
        }
        break;
      case 6:
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 3), _led.begin());
        break;
      default:
        break;
    }
    return {data.begin(), data.end()};
  }
  switch (command_id) {
    case 0:
      return u16(measure(_voltage, _voltage_set));
    case 1:
      return u16(measure(_current, _current_set));
    case 2:
      return {_state};
    case 6:
      return {_alarms.begin(), _alarms.end()};
    case 7:
      return {_version[0], _version[1]};
    default:
      return {};
  }
}

void Stm32BoardModel::spi_transfer(SpiAddress, SpiKind kind, std::span<const std::uint8_t> out,
                                   std::span<std::uint8_t> in) {
  if (_in_reset || (_reply_mode == ReplyMode::none && !_booting)) {
    std::fill(in.begin(), in.end(), 0xFF);
    return;
  }
  if (_booting) {
    if (kind == SpiKind::read) {
      std::fill(in.begin(), in.end(), 0xFF);
      std::copy_n(_pending.begin(), std::min(_pending.size(), in.size()), in.begin());
      _pending.clear();
    } else if (!out.empty() && (out[0] == ':' || out[0] == ';')) {
      bootloader_frame(out);
    } else {
      _pending.clear();
    }
    return;
  }
  if (kind == SpiKind::read) {
    if (_reply_mode == ReplyMode::zeros || _reply_mode == ReplyMode::ones) {
      std::fill(in.begin(), in.end(), _reply_mode == ReplyMode::ones ? 0xFF : 0x00);
    } else {
      std::fill(in.begin(), in.end(), 0xFF);
      std::copy_n(_pending.begin(), std::min(_pending.size(), in.size()), in.begin());
    }
    _pending.clear();
    return;
  }
  // A request; one the board does not take leaves no reply to read.
  const std::optional<board_link::Request> request = board_link::read_request(out);
  if (!request) {
    _pending.clear();
    return;
  }
  ++_frames;
  const std::vector<std::uint8_t> data =
      serve(request->command->write, request->command->id, request->data);
  _pending = board_link::reply(*request, _status, data);
  if (_bad_crc > 0) {
    --_bad_crc;
    _pending.back() ^= 0x5A;
  }
}

std::string Stm32BoardModel::command(const std::vector<std::string>& args) {
  auto need = [&](std::size_t n) {
    if (args.size() != n) {
      throw std::invalid_argument("wrong number of arguments for " + args[0]);
    }
  };
  if (args.empty()) {
    return DeviceModel::command(args);
  }
  const std::string& what = args[0];
  if (what == "bad_crc") {
    need(2);
    _bad_crc = static_cast<int>(parse_knob_integer("bad_crc", args[1]));
    return "OK";
  }
  if (what == "reply") {
    need(2);
    if (args[1] == "normal") {
      _reply_mode = ReplyMode::normal;
    } else if (args[1] == "none") {
      _reply_mode = ReplyMode::none;
    } else if (args[1] == "zeros") {
      _reply_mode = ReplyMode::zeros;
    } else if (args[1] == "ones") {
      _reply_mode = ReplyMode::ones;
    } else {
      throw std::invalid_argument("reply normal|none|zeros|ones");
    }
    return "OK";
  }
  if (what == "fail_frame") {
    need(3);
    _fail_frame = static_cast<int>(parse_knob_integer("fail_frame", args[1]));
    _fail_left = args[2] == "always" ? -1 : parse_knob_integer("fail_frame", args[2]);
    return "OK";
  }
  if (what == "flip") {
    need(2);
    const auto address = static_cast<std::uint32_t>(parse_knob_integer("flip", args[1]));
    const auto held = _flash.find(address);
    if (held == _flash.end()) {
      throw std::invalid_argument("the flash holds nothing at " + args[1]);
    }
    held->second ^= 0xFF;
    return "OK";
  }
  if (what == "never_boot") {
    need(2);
    _never_boot = parse_knob_integer("never_boot", args[1]) != 0;
    return "OK";
  }
  if (what == "flash") {
    need(1);
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const auto& [address, byte] : _flash) {
      for (std::uint64_t v : {std::uint64_t(address), std::uint64_t(byte)}) {
        digest = (digest ^ v) * 0x100000001b3ULL;
      }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%zu %016llx", _flash.size(),
                  static_cast<unsigned long long>(digest));
    return text;
  }
  if (what == "mode") {
    need(1);
    return _in_reset ? "reset" : (_booting ? "bootloader" : "firmware");
  }
  if (what == "state_delay") {
    need(2);
    _state_delay = std::chrono::milliseconds(parse_knob_integer("state_delay", args[1]));
    return "OK";
  }
  if (what == "slew" || what == "ramp") {
    return measured_command(args);
  }
  if (what == "frames") {
    need(1);
    return std::to_string(_frames);
  }
  if (what == "writes") {
    if (args.size() == 2 && args[1] == "clear") {
      _writes.clear();
      return "OK";
    }
    need(1);
    std::string lines;
    for (const std::string& line : _writes) {
      lines += line + "\n";
    }
    return lines;
  }
  if (what == "get" || what == "set") {
    need(what == "get" ? 2 : 3);
    const std::string& reg = args[1];
    const bool set = what == "set";
    const std::string value = set ? args[2] : "";
    if (reg == "voltage_set" || reg == "current_set") {
      std::uint16_t& r = reg == "voltage_set" ? _voltage_set : _current_set;
      if (set) {
        r = parse_u16(reg, value);
      }
      return std::to_string(r);
    }
    if (reg == "voltage" || reg == "current") {
      Measured& m = reg == "voltage" ? _voltage : _current;
      if (set) {
        m.fixed = value == "follow" ? std::nullopt : std::optional(parse_u16(reg, value));
        m.ramp.clear();
      }
      return std::to_string(measure(m, reg == "voltage" ? _voltage_set : _current_set));
    }
    if (reg == "state" || reg == "status") {
      std::uint8_t& r = reg == "state" ? _state : _status;
      if (set) {
        const auto v = parse_knob_integer(reg, value);
        if (v < 0 || v > 255) {
          throw std::invalid_argument("bad value of " + reg + ": " + value);
        }
        r = static_cast<std::uint8_t>(v);
      }
      return std::to_string(r);
    }
    if (reg == "alarms") {
      if (set) {
        set_alarms(parse_hex<8>(reg, value));
      }
      return hex(_alarms);
    }
    if (reg == "led") {
      if (set) {
        _led = parse_hex<3>(reg, value);
      }
      return hex(_led);
    }
    if (reg == "version") {
      if (set) {
        _version = parse_version(value);
      }
      return std::to_string(_version[0]) + "." + std::to_string(_version[1]);
    }
    throw std::invalid_argument("no register " + reg);
  }
  return DeviceModel::command(args);
}

std::string Stm32BoardModel::measured_command(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[1] != "voltage" && args[1] != "current")) {
    throw std::invalid_argument(args[0] + " voltage|current <value>");
  }
  Measured& m = args[1] == "voltage" ? _voltage : _current;
  if (args[0] == "slew") {
    m.slew = parse_knob_number("slew", args[2]);
    return "OK";
  }
  m.ramp.clear();
  if (args[2] == "off") {
    return "OK";
  }
  std::string_view rest = args[2];
  std::vector<std::pair<double, double>> points;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos) {
      throw std::invalid_argument("bad ramp point: " + std::string(item));
    }
    const double t = parse_knob_number("ramp", item.substr(0, colon));
    if (!points.empty() && t <= points.back().first) {
      throw std::invalid_argument("ramp times must rise");
    }
    points.emplace_back(t, parse_knob_number("ramp", item.substr(colon + 1)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  m.ramp = std::move(points);
  m.ramp_start = std::chrono::steady_clock::now();
  return "OK";
}

}  // namespace dcf::sim
