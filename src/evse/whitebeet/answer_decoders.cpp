#include "src/evse/whitebeet/answer_decoders.hpp"

#include <fmt/format.h>

#include <exception>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/payload_reader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::evse::whitebeet::answers {
namespace {

using comm_module::Warning;

// The answer's payload, when its length field and its bytes are both `length`.
framing::ByteView exactly(const Frame& answer, std::size_t length, bool hex_length = false) {
  if (answer.payload_len() != length || answer.payload().size() != length) {
    throw Warning(hex_length ? fmt::format("Module returned malformed message with length {:02x}",
                                           answer.payload_len())
                             : fmt::format("Module returned malformed message with length {}",
                                           answer.payload_len()));
  }
  return answer.payload();
}

}  // namespace

std::uint8_t status_byte(const Frame& answer) {
  if (answer.payload().empty()) {
    throw dcf::IndexError("index out of range");
  }
  return answer.payload()[0];
}

int cp_mode(const Frame& answer) {
  const int mode = exactly(answer, 2)[1];
  if (mode != 0 && mode != 1 && mode != 255) {
    throw Warning("Module returned invalid mode " + std::to_string(mode));
  }
  return mode;
}

double cp_duty_cycle(const Frame& answer) {
  const framing::ByteView data = exactly(answer, 3);
  const double percent = (data[1] << 8 | data[2]) / 10.0;
  if (percent > 100) {
    throw Warning("Module returned invalid duty cycle " + toolbox::format_float(percent));
  }
  return percent;
}

int cp_resistor_value(const Frame& answer) {
  const int value = exactly(answer, 2)[1];
  if (value > 4) {
    throw Warning(fmt::format("Module returned invalid state {}", value));
  }
  return value;
}

int cp_set_resistor_status(const Frame& answer) {
  return exactly(answer, 1)[0];
}

int cp_state(const Frame& answer) {
  const int state = exactly(answer, 2)[1];
  if (state > 6) {
    throw Warning(fmt::format("Module returned invalid state {}", state));
  }
  return state;
}

int cp_state_change(const Frame& notification) {
  // A notification without its state byte is malformed; never read past the payload.
  if (notification.payload().empty()) {
    throw Warning("Module returned malformed message with length 0");
  }
  return notification.payload()[0];
}

double cp_ad_volts(const Frame& answer) {
  const framing::ByteView data = exactly(answer, 5, /*hex_length=*/true);
  const std::uint32_t raw = static_cast<std::uint32_t>(data[1]) << 24 |
                            static_cast<std::uint32_t>(data[2]) << 16 |
                            static_cast<std::uint32_t>(data[3]) << 8 | data[4];
  return raw * 0.007172 - 14.84;
}

SLACState slac_state(const Frame& answer) {
  const framing::ByteView data = exactly(answer, 2);
  try {
    return utils::enum_from_value<SLACState>(data[1]);
  } catch (const dcf::ValueError&) {
    std::throw_with_nested(Warning("Invalid SLAC state"));
  }
}

bool slac_outcome(const Frame& notification, std::uint8_t success_sub_id) {
  if (notification.payload_len() != 0) {
    throw Warning("Module returned malformed message with length " +
                  std::to_string(notification.payload_len()));
  }
  return notification.sub_id() == success_sub_id;
}

std::string firmware_version(const Frame& answer) {
  PayloadReader reader(answer.payload(), answer.payload_len());
  const auto length = static_cast<std::size_t>(reader.read_int(2));
  const framing::ByteView text = reader.read_view(length);
  std::string version(text.begin(), text.end());
  toolbox::check_utf8(version);
  return version;
}

}  // namespace dcf::evse::whitebeet::answers
