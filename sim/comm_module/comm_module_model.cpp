#include "sim/comm_module/comm_module_model.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace dcf::sim {
namespace {

constexpr std::uint8_t SIZE_ID[] = {0xAA, 0xAA};
constexpr std::uint8_t DATA_ID[] = {0x55, 0x55, 0x00, 0x00};

int option(const ModelOptions& options, const char* key, int fallback) {
  const auto found = options.find(key);
  return found == options.end() ? fallback
                                : static_cast<int>(parse_knob_integer(key, found->second));
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
  if (text == "-") {
    return {};
  }
  if (text.size() % 2 != 0) {
    throw std::invalid_argument("hex bytes need an even number of digits: " + std::string(text));
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(
        parse_knob_integer("hex", "0x" + std::string(text.substr(i, 2)))));
  }
  return bytes;
}

// "29 40 01 01 02": module id, sub id, request id and the payload of a frame, in hex.
std::string frame_text(std::span<const std::uint8_t> frame) {
  std::string text;
  const std::size_t length = frame.size() >= 6 ? (frame[4] << 8 | frame[5]) : 0;
  const std::size_t end = std::min(frame.size() >= 2 ? frame.size() - 2 : 0, 6 + length);
  for (std::size_t i = 1; i < end; ++i) {
    if (i == 4 || i == 5) {
      continue;  // the length field
    }
    if (!text.empty()) {
      text.push_back(' ');
    }
    text += fmt::format("{:02x}", frame[i]);
  }
  return text;
}

int count_argument(const std::vector<std::string>& args, std::size_t index) {
  return args.size() > index ? static_cast<int>(parse_knob_integer(args[0], args[index])) : 1;
}

}  // namespace

CommModuleModel::CommModuleModel(const ModelOptions& options)
    : _device{option(options, "bus", 1), option(options, "device", 0)},
      _rx_ready(option(options, "rx_ready", 17)),
      _tx_pending(option(options, "tx_pending", 23)),
      _alt_cs(option(options, "alt_cs", 18)),
      _reset(option(options, "reset", 24)),
      _boot_time(option(options, "boot_ms", 200)),
      _busy_time(option(options, "busy_ms", 0)) {
  for (const auto& [key, value] : options) {
    if (key != "bus" && key != "device" && key != "rx_ready" && key != "tx_pending" &&
        key != "alt_cs" && key != "reset" && key != "boot_ms" && key != "busy_ms") {
      throw std::invalid_argument("unknown option of model comm_module: " + key);
    }
  }
}

std::vector<ClaimedLine> CommModuleModel::gpio_lines() const {
  return {{_rx_ready, true}, {_tx_pending, false}, {_alt_cs, true}, {_reset, true}};
}

void CommModuleModel::attach(ModelHost& host) {
  DeviceModel::attach(host);
  update_lines();
}

void CommModuleModel::update_lines() {
  if (_host == nullptr) {
    return;
  }
  _host->set_line(_rx_ready, ready() && !_rx_ready_stuck);
  _host->set_line(_tx_pending, !_outgoing.empty() || _tx_pending_stuck);
}

void CommModuleModel::queue_raw(std::vector<std::uint8_t> bytes) {
  _outgoing.push_back(std::move(bytes));
  update_lines();
}

void CommModuleModel::queue_frame(std::uint8_t mod_id, std::uint8_t sub_id, std::uint8_t req_id,
                                  std::span<const std::uint8_t> payload) {
  queue_raw(module_frame(mod_id, sub_id, req_id, payload));
}

void CommModuleModel::inject_frame(std::uint8_t mod_id, std::uint8_t sub_id, std::uint8_t req_id,
                                   std::vector<std::uint8_t> payload) {
  _host->after(std::chrono::nanoseconds(0), [this, mod_id, sub_id, req_id, payload] {
    queue_frame(mod_id, sub_id, req_id, payload);
  });
}

void CommModuleModel::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
  const std::uint64_t generation = _reset_generation;
  _host->after(delay, [this, generation, action = std::move(action)] {
    if (generation == _reset_generation) {
      action();
    }
  });
}

std::vector<std::uint8_t> CommModuleModel::next_outgoing() const {
  std::vector<std::uint8_t> bytes;
  const std::size_t frames =
      _outgoing.empty() ? 0 : (_double_left > 0 && _outgoing.size() > 1 ? 2 : 1);
  for (std::size_t i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> frame = _outgoing[i];
    if (i == 0 && _checksum_left > 0 && frame.size() >= 2) {
      if (_checksum == Checksum::zero) {
        frame[frame.size() - 2] = 0x00;
      } else {
        spoil_checksum(frame);
      }
    }
    if (i == 0 && _cut_left > 0) {
      frame.resize(frame.size() > _cut_bytes ? frame.size() - _cut_bytes : 0);
    }
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

void CommModuleModel::spi_transfer(SpiAddress, SpiKind kind, std::span<const std::uint8_t> out,
                                   std::span<std::uint8_t> in) {
  if (std::chrono::steady_clock::now() < _fail_until) {
    throw std::runtime_error("transfer failed");
  }
  if (kind != SpiKind::xfer || !ready()) {
    return;  // a module in reset clocks out nothing
  }
  if (out.size() == 4 && out[0] == SIZE_ID[0] && out[1] == SIZE_ID[1]) {
    size_transfer(in);
  } else if (out.size() >= 4 && std::equal(std::begin(DATA_ID), std::end(DATA_ID), out.begin())) {
    data_transfer(out, in);
  }
}

void CommModuleModel::size_transfer(std::span<std::uint8_t> in) {
  std::vector<std::uint8_t> bytes = next_outgoing();
  _announced_frames = bytes.empty() ? 0 : (_double_left > 0 && _outgoing.size() > 1 ? 2 : 1);
  if (!bytes.empty()) {
    _checksum_left = std::max(_checksum_left - 1, 0);
    _cut_left = std::max(_cut_left - 1, 0);
    if (_announced_frames == 2) {
      --_double_left;
    }
  }
  const std::size_t size = bytes.size();
  in[0] = SIZE_ID[0];
  in[1] = SIZE_ID[1];
  if (_bad_size_header_left > 0) {
    --_bad_size_header_left;
    in[1] = 0xAB;
  }
  in[2] = static_cast<std::uint8_t>(size >> 8);
  in[3] = static_cast<std::uint8_t>(size & 0xFF);
  _announced = std::move(bytes);
}

void CommModuleModel::data_transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  std::copy(std::begin(DATA_ID), std::end(DATA_ID), in.begin());
  if (_bad_data_header_left > 0) {
    --_bad_data_header_left;
    in[1] = 0x54;
  }
  if (_announced && !_announced->empty()) {
    const std::size_t fits = std::min(_announced->size(), in.size() - 4);
    std::copy_n(_announced->begin(), fits, in.begin() + 4);
    for (std::size_t i = 0; i < _announced_frames && !_outgoing.empty(); ++i) {
      _host->trace("<", frame_text(_outgoing.front()));
      _outgoing.pop_front();
      ++_sent_frames;
    }
  }
  _announced.reset();
  _announced_frames = 0;
  take_host_frame(out.subspan(4));
  update_lines();
}

void CommModuleModel::take_host_frame(std::span<const std::uint8_t> data) {
  const ReadFrame read = read_host_frame(data);
  if (read.kind == ReadFrame::padding) {
    return;
  }
  ++_host_frames;
  if (read.kind != ReadFrame::good) {
    ++_bad_frames;
    if (read.kind == ReadFrame::bad) {
      queue_frame(FRAMING_ERROR_MOD_ID, read.frame.sub_id, read.frame.req_id, {});
    }
    return;
  }
  _host->trace(">", frame_text(data.first(read.size)));
  if (_busy_time.count() > 0) {
    _busy = true;
    const std::uint64_t generation = _reset_generation;
    _host->after(_busy_time, [this, generation] {
      if (generation == _reset_generation) {
        _busy = false;
        update_lines();
      }
    });
  }
  if (_handler) {
    _handler(read.frame, *this);
  }
}

void CommModuleModel::line_driven(int line, bool level) {
  if (line != _reset) {
    return;
  }
  if (!level && !_in_reset) {
    _in_reset = true;
    _booting = false;
    _busy = false;
    ++_reset_generation;
    ++_resets;
    _outgoing.clear();
    _announced.reset();
    if (_reset_hook) {
      _reset_hook(true, *this);
    }
    update_lines();
  } else if (level && _in_reset) {
    _in_reset = false;
    _booting = true;
    const std::uint64_t generation = _reset_generation;
    update_lines();
    _host->after(_boot_time, [this, generation] {
      if (generation == _reset_generation && _booting) {
        _booting = false;
        if (_reset_hook) {
          _reset_hook(false, *this);
        }
        update_lines();
      }
    });
  }
}

std::string CommModuleModel::command(const std::vector<std::string>& args) {
  if (args.empty()) {
    return DeviceModel::command(args);
  }
  const std::string& verb = args[0];
  const auto need = [&](std::size_t at_least, std::size_t at_most) {
    if (args.size() < at_least || args.size() > at_most) {
      throw std::invalid_argument("wrong number of arguments for " + verb);
    }
  };
  if (verb == "checksum") {
    need(2, 3);
    if (args[1] != "bad" && args[1] != "zero") {
      throw std::invalid_argument("checksum bad|zero [n]");
    }
    _checksum = args[1] == "bad" ? Checksum::bad : Checksum::zero;
    _checksum_left = count_argument(args, 2);
  } else if (verb == "double") {
    need(1, 2);
    _double_left = count_argument(args, 1);
  } else if (verb == "cut") {
    need(2, 3);
    _cut_bytes = static_cast<std::size_t>(parse_knob_integer("cut", args[1]));
    _cut_left = count_argument(args, 2);
  } else if (verb == "size_header") {
    need(1, 2);
    _bad_size_header_left = count_argument(args, 1);
  } else if (verb == "data_header") {
    need(1, 2);
    _bad_data_header_left = count_argument(args, 1);
  } else if (verb == "rx_ready" || verb == "tx_pending") {
    need(2, 2);
    if (args[1] != "stuck" && args[1] != "free") {
      throw std::invalid_argument(verb + " stuck|free");
    }
    (verb == "rx_ready" ? _rx_ready_stuck : _tx_pending_stuck) = args[1] == "stuck";
    update_lines();
  } else if (verb == "fail") {
    need(2, 2);
    _fail_until = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(parse_knob_number("fail", args[1])));
  } else if (verb == "inject") {
    need(2, 2);
    queue_raw(parse_hex(args[1]));
  } else if (verb == "notify") {
    need(4, 4);
    queue_frame(static_cast<std::uint8_t>(parse_knob_integer("mod", args[1])),
                static_cast<std::uint8_t>(parse_knob_integer("sub", args[2])), NOTIFICATION_REQ_ID,
                parse_hex(args[3]));
  } else if (verb == "counts") {
    need(1, 1);
    return "host_frames " + std::to_string(_host_frames) + " bad_frames " +
           std::to_string(_bad_frames) + " sent_frames " + std::to_string(_sent_frames) +
           " resets " + std::to_string(_resets);
  } else {
    if (_extension) {
      if (std::optional<std::string> reply = _extension(args)) {
        return *reply;
      }
    }
    return DeviceModel::command(args);
  }
  return "OK";
}

}  // namespace dcf::sim
