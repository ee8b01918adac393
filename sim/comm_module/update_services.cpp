#include "sim/comm_module/update_services.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "sim/comm_module/firmware_image.hpp"
#include "sim/comm_module/station_services.hpp"

namespace dcf::sim {
namespace {

constexpr std::uint8_t ACCEPTED = 0;
constexpr std::uint8_t UNKNOWN_SUB_ID = 2;
constexpr std::uint8_t MALFORMED_DATA = 4;
constexpr std::uint8_t UNEXPECTED_MESSAGE = 5;

constexpr std::uint8_t FW_MOD_ID = 0x11;
constexpr std::uint8_t FW_READY = 0x80;
constexpr std::uint8_t FW_ERROR = 0x82;
constexpr std::uint8_t FW_MISSING_PACKET = 0x83;
constexpr std::uint8_t NOTIFICATION = 0xFF;

enum FirmwareStatus : std::uint8_t { NORMAL, UPDATING, READY_FOR_RESET, FAILED };

Answer status(std::uint8_t code) {
  return std::vector<std::uint8_t>{code};
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) << 24 |
         static_cast<std::uint32_t>(data[at + 1]) << 16 |
         static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

std::vector<std::uint8_t> be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += fmt::format("{:02x}", b);
  }
  return text;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  if (text.size() % 2 != 0) {
    throw std::invalid_argument("hex bytes need an even number of digits: " + text);
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(parse_knob_integer("hex", "0x" + text.substr(i, 2))));
  }
  return bytes;
}

}  // namespace

// --- firmware update ---

Answer FirmwareService::request(const HostFrame& frame, CommModuleModel& module) {
  const std::vector<std::uint8_t>& data = frame.payload;
  switch (frame.sub_id) {
    case 0x41: {  // set mode
      if (data.size() != 1 || (data[0] != 0 && data[0] != 2)) {
        return status(MALFORMED_DATA);
      }
      _received.clear();
      _next_seq = 0;
      _updating = data[0] == 2;
      _status = _updating ? UPDATING : NORMAL;
      if (!_updating) {
        return status(ACCEPTED);
      }
      _pending_version.reset();
      _pending_image.clear();
      std::vector<std::uint8_t> answer{ACCEPTED};
      const std::vector<std::uint8_t> size = be32(BUFFER_SIZE);
      answer.insert(answer.end(), size.begin(), size.end());
      return answer;
    }
    case 0x40: {  // status
      const firmware_image::Prefix prefix = firmware_image::read_prefix(_received);
      const std::size_t share =
          prefix.total_size && *prefix.total_size > 0
              ? std::min<std::size_t>(100, _received.size() * 100 / *prefix.total_size)
              : 0;
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_status),
                                       static_cast<std::uint8_t>(share)};
    }
    case 0x04:
      return data_packet(frame, module);
    default:
      return status(UNKNOWN_SUB_ID);
  }
}

Answer FirmwareService::data_packet(const HostFrame& frame, CommModuleModel& module) {
  const std::vector<std::uint8_t>& data = frame.payload;
  if (!_updating) {
    return status(UNEXPECTED_MESSAGE);
  }
  if (data.size() < 5) {
    return status(MALFORMED_DATA);
  }
  const std::uint32_t seq = get_u32(data, 0);
  if (seq != _next_seq) {
    module.queue_frame(FW_MOD_ID, FW_MISSING_PACKET, NOTIFICATION, be32(_next_seq));
    return status(UNEXPECTED_MESSAGE);
  }
  ++_next_seq;
  ++_packets;
  _received.insert(_received.end(), data.begin() + 4, data.end());
  const firmware_image::Prefix prefix = firmware_image::read_prefix(_received);
  if (prefix.bad_magic || (prefix.total_size && (*prefix.total_size > MAX_IMAGE_SIZE ||
                                                 _received.size() > *prefix.total_size))) {
    fail(module);
    return status(ACCEPTED);
  }
  if (!prefix.total_size || _received.size() < *prefix.total_size) {
    arm_idle_timer(module);
    return status(ACCEPTED);
  }
  std::optional<std::string> version = firmware_image::check(_received);
  if (!version) {
    fail(module);
    return status(ACCEPTED);
  }
  _pending_version = std::move(version);
  _pending_image = std::move(_received);
  _received.clear();
  _updating = false;
  _status = READY_FOR_RESET;
  if (_ready == Ready::before_ack) {
    module.queue_frame(FW_MOD_ID, FW_READY, NOTIFICATION, {});
  } else if (_ready == Ready::after_ack) {
    module.schedule(std::chrono::nanoseconds(0),
                    [&module] { module.queue_frame(FW_MOD_ID, FW_READY, NOTIFICATION, {}); });
  }
  return status(ACCEPTED);
}

void FirmwareService::arm_idle_timer(CommModuleModel& module) {
  if (_idle_timer_armed) {
    return;
  }
  // An upload whose packets stop is given up after the idle time.
  _idle_timer_armed = true;
  const std::uint64_t packets = _packets;
  module.schedule(_idle_time, [this, packets, &module] {
    _idle_timer_armed = false;
    if (!_updating) {
      return;
    }
    if (_packets == packets) {
      fail(module);
    } else {
      arm_idle_timer(module);
    }
  });
}

void FirmwareService::fail(CommModuleModel& module) {
  _updating = false;
  _status = FAILED;
  _received.clear();
  module.queue_frame(FW_MOD_ID, FW_ERROR, NOTIFICATION, {});
}

void FirmwareService::reset(CommModuleModel&) {
  if (_pending_version) {
    _install_version(*_pending_version);
    _installed_image = std::move(_pending_image);
  }
  _pending_version.reset();
  _pending_image.clear();
  _received.clear();
  _updating = false;
  _status = NORMAL;
  _next_seq = 0;
  _idle_timer_armed = false;  // the model drops its timers at a reset
}

std::string FirmwareService::command(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "state") {
    return fmt::format("mode {} received {} pending {}", _updating ? "update" : "normal",
                       _received.size(), _pending_version.value_or("-"));
  }
  if (args.size() == 1 && args[0] == "image") {
    if (_installed_image.empty()) {
      return "none";
    }
    return fmt::format("{} {:08x}", _installed_image.size(),
                       firmware_image::crc32(_installed_image));
  }
  if (args.size() == 2 && args[0] == "ready") {
    if (args[1] == "after_ack") {
      _ready = Ready::after_ack;
    } else if (args[1] == "before_ack") {
      _ready = Ready::before_ack;
    } else if (args[1] == "never") {
      _ready = Ready::never;
    } else {
      throw std::invalid_argument("ready after_ack|before_ack|never: " + args[1]);
    }
    return "OK";
  }
  if (args.size() == 2 && args[0] == "idle_ms") {
    const long long ms = parse_knob_integer("idle_ms", args[1]);
    if (ms <= 0) {
      throw std::invalid_argument("idle_ms must be positive: " + args[1]);
    }
    _idle_time = std::chrono::milliseconds(ms);
    return "OK";
  }
  return ModuleService::command(args);
}

// --- parameter block ---

Answer PibService::request(const HostFrame& frame, CommModuleModel&) {
  const std::vector<std::uint8_t>& data = frame.payload;
  if (frame.sub_id != 0x41 && frame.sub_id != 0x42) {
    return status(UNKNOWN_SUB_ID);
  }
  if (data.size() < 4) {
    return status(MALFORMED_DATA);
  }
  const std::size_t address = static_cast<std::size_t>(data[0] << 8 | data[1]);
  const std::size_t length = static_cast<std::size_t>(data[2] << 8 | data[3]);
  if (address + length > SIZE) {
    return status(MALFORMED_DATA);
  }
  if (frame.sub_id == 0x42) {  // read
    if (data.size() != 4) {
      return status(MALFORMED_DATA);
    }
    std::vector<std::uint8_t> answer{ACCEPTED};
    answer.insert(answer.end(), _block.begin() + static_cast<std::ptrdiff_t>(address),
                  _block.begin() + static_cast<std::ptrdiff_t>(address + length));
    return answer;
  }
  if (length == 0 || length > MAX_WRITE || data.size() != 4 + length) {
    return status(MALFORMED_DATA);
  }
  std::copy(data.begin() + 4, data.end(), _block.begin() + static_cast<std::ptrdiff_t>(address));
  return status(ACCEPTED);
}

void PibService::load(std::span<const std::uint8_t> bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), SIZE), _block.begin());
}

std::string PibService::command(const std::vector<std::string>& args) {
  if (args.size() == 3 && (args[0] == "read" || args[0] == "write")) {
    const long long address = parse_knob_integer("address", args[1]);
    const std::vector<std::uint8_t> bytes =
        args[0] == "write" ? unhex(args[2]) : std::vector<std::uint8_t>{};
    const long long length = args[0] == "read" ? parse_knob_integer("length", args[2])
                                               : static_cast<long long>(bytes.size());
    if (address < 0 || length < 0 || static_cast<std::size_t>(address + length) > SIZE) {
      throw std::invalid_argument("outside the 8 KiB parameter block");
    }
    std::uint8_t* at = _block.data() + address;
    if (args[0] == "read") {
      return hex(std::span<const std::uint8_t>(at, static_cast<std::size_t>(length)));
    }
    std::copy(bytes.begin(), bytes.end(), at);
    return "OK";
  }
  return ModuleService::command(args);
}

void add_update_services(ServiceDispatcher& dispatcher, SystemService& system) {
  dispatcher.add(FW_MOD_ID, std::make_unique<FirmwareService>([&system](const std::string& v) {
                   system.command({"version", v});
                 }));
  dispatcher.add(0x2A, std::make_unique<PibService>());
}

}  // namespace dcf::sim
