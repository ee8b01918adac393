// The control-pilot commands of the driver.
#include <fmt/format.h>

#include <cmath>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;

constexpr std::uint8_t STATUS_ACCEPTED = 0;
constexpr std::uint8_t STATUS_UNEXPECTED_MESSAGE = 5;

std::uint8_t status_byte(const Frame& answer) {
  if (answer.payload().empty()) {
    throw dcf::IndexError("index out of range");
  }
  return answer.payload()[0];
}

}  // namespace

Frame Whitebeet::cp_query(std::uint8_t sub_id, std::size_t answer_length, bool hex_length) {
  Frame answer = _sendReceiveAck(cp_mod_id, sub_id, std::nullopt);
  if (answer.payload_len() != answer_length || answer.payload().size() != answer_length) {
    throw Warning(hex_length ? fmt::format("Module returned malformed message with length {:02x}",
                                           answer.payload_len())
                             : fmt::format("Module returned malformed message with length {}",
                                           answer.payload_len()));
  }
  return answer;
}

void Whitebeet::controlPilotSetMode(int mode) {
  if (mode != 0 && mode != 1) {
    throw dcf::ValueError("CP mode can be either 0 or 1");
  }
  _logger.info(std::string("Setting CP mode to ") + (mode == 1 ? "EVSE" : "EV") + " ...");
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(mode)};
  _sendReceiveAck(cp_mod_id, cp_sub_set_mode, payload);
}

int Whitebeet::controlPilotGetMode() {
  _logger.info("Getting control pilot mode ...");
  const Frame answer = cp_query(cp_sub_get_mode, 2);
  const int mode = answer.payload()[1];
  if (mode != 0 && mode != 1 && mode != 255) {
    throw Warning("Module returned invalid mode " + std::to_string(mode));
  }
  return mode;
}

void Whitebeet::controlPilotStart() {
  _logger.info("Starting CP service ...");
  const std::uint8_t status = status_byte(_sendReceive(cp_mod_id, cp_sub_start, std::nullopt));
  if (status == STATUS_ACCEPTED) {
    _logger.debug("CP service started successfully");
    flags.cp_started(true);
  } else if (status == STATUS_UNEXPECTED_MESSAGE) {
    _logger.warning("CP service was already started");
  } else {
    throw Warning("CP module did not accept our start command");
  }
}

void Whitebeet::controlPilotStop() {
  _logger.info("Stopping CP service ...");
  const std::uint8_t status = status_byte(_sendReceive(cp_mod_id, cp_sub_stop, std::nullopt));
  if (status == STATUS_ACCEPTED) {
    _logger.debug("CP service stopped successfully");
    flags.cp_started(false);
  } else if (status == STATUS_UNEXPECTED_MESSAGE) {
    _logger.warning("CP service was already stopped");
  } else {
    throw Warning("CP module did not accept our stop command");
  }
}

void Whitebeet::controlPilotSetDutyCycle(Number duty_cycle_in) {
  _logger.info("Setting CP duty cycle to " + duty_cycle_in.text() + "%");
  const double percent = duty_cycle_in.as_double();
  if (percent < 0 || percent > 100) {
    throw dcf::ValueError("Duty cycle parameter needs to be between 0 and 100");
  }
  if (std::isnan(percent)) {
    throw dcf::ValueError("cannot convert float NaN to integer");
  }
  const auto permill = static_cast<std::uint16_t>(
      duty_cycle_in.is_integer() ? std::get<std::int64_t>(duty_cycle_in.value()) * 10
                                 : static_cast<std::int64_t>(std::trunc(percent * 10)));
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(permill >> 8),
                                  static_cast<std::uint8_t>(permill & 0xFF)};
  _sendReceiveAck(cp_mod_id, cp_sub_set_dc, payload);
}

double Whitebeet::controlPilotGetDutyCycle() {
  const Frame answer = cp_query(cp_sub_get_dc, 3);
  const double percent = (answer.payload()[1] << 8 | answer.payload()[2]) / 10.0;
  if (percent > 100) {
    throw Warning("Module returned invalid duty cycle " + toolbox::format_float(percent));
  }
  return percent;
}

int Whitebeet::controlPilotGetResistorValue() {
  const Frame answer = cp_query(cp_sub_get_res, 2);
  const int value = answer.payload()[1];
  if (value > 4) {
    throw Warning(fmt::format("Module returned invalid state {}", value));
  }
  return value;
}

std::optional<int> Whitebeet::controlPilotSetResistorValue(int value) {
  if (value != 0 && value != 1) {
    _logger.warning("Resistor value needs to be of type int with range 0..2");
    return std::nullopt;
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(value)};
  const Frame answer = _sendReceiveAck(cp_mod_id, cp_sub_set_res, payload);
  if (answer.payload_len() != 1) {
    throw Warning(
        fmt::format("Module returned malformed message with length {}", answer.payload_len()));
  }
  return answer.payload()[0];
}

int Whitebeet::controlPilotGetState() {
  _logger.info("Getting control pilot state ...");
  const Frame answer = cp_query(cp_sub_get_state, 2);
  const int state = answer.payload()[1];
  if (state > 6) {
    throw Warning(fmt::format("Module returned invalid state {}", state));
  }
  _logger.info("control pilot state: " + std::to_string(state));
  return state;
}

std::optional<int> Whitebeet::controlPilotStateChange() {
  _logger.debug("Getting control pilot state change ...");
  const std::optional<Frame> notification =
      framing.receive_next_frame({.timeout = std::nullopt,
                                  .filter_mod = {cp_mod_id},
                                  .filter_sub = {cp_sub_nc_state},
                                  .filter_req_id = {0xFF}});
  if (!notification) {
    return std::nullopt;
  }
  // A notification without its state byte is malformed; never read past the payload.
  if (notification->payload().empty()) {
    throw Warning("Module returned malformed message with length 0");
  }
  const int state = notification->payload()[0];
  _logger.info("Detected control pilot state change -> " + std::to_string(state));
  return state;
}

double Whitebeet::controlPilotGetADValue() {
  _logger.debug("Getting control pilot AD value ...");
  const Frame answer = cp_query(cp_sub_get_ad_value, 5, /*hex_length=*/true);
  const ByteView data = answer.payload();
  const std::uint32_t raw = static_cast<std::uint32_t>(data[1]) << 24 |
                            static_cast<std::uint32_t>(data[2]) << 16 |
                            static_cast<std::uint32_t>(data[3]) << 8 | data[4];
  const double volts = raw * 0.007172 - 14.84;
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug(fmt::format("CP AD value: {:.2f}V", volts));
  }
  return volts;
}

}  // namespace dcf::evse::whitebeet
