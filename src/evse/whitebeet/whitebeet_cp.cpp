// The control-pilot commands of the driver.
#include <fmt/format.h>

#include <cmath>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/answer_decoders.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;

constexpr std::uint8_t STATUS_ACCEPTED = 0;
constexpr std::uint8_t STATUS_UNEXPECTED_MESSAGE = 5;

}  // namespace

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
  return answers::cp_mode(_sendReceiveAck(cp_mod_id, cp_sub_get_mode, std::nullopt));
}

void Whitebeet::controlPilotStart() {
  _logger.info("Starting CP service ...");
  const std::uint8_t status =
      answers::status_byte(_sendReceive(cp_mod_id, cp_sub_start, std::nullopt));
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
  const std::uint8_t status =
      answers::status_byte(_sendReceive(cp_mod_id, cp_sub_stop, std::nullopt));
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
  return answers::cp_duty_cycle(_sendReceiveAck(cp_mod_id, cp_sub_get_dc, std::nullopt));
}

int Whitebeet::controlPilotGetResistorValue() {
  return answers::cp_resistor_value(_sendReceiveAck(cp_mod_id, cp_sub_get_res, std::nullopt));
}

std::optional<int> Whitebeet::controlPilotSetResistorValue(int value) {
  if (value != 0 && value != 1) {
    _logger.warning("Resistor value needs to be of type int with range 0..2");
    return std::nullopt;
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(value)};
  return answers::cp_set_resistor_status(_sendReceiveAck(cp_mod_id, cp_sub_set_res, payload));
}

int Whitebeet::controlPilotGetState() {
  _logger.info("Getting control pilot state ...");
  const int state = answers::cp_state(_sendReceiveAck(cp_mod_id, cp_sub_get_state, std::nullopt));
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
  const int state = answers::cp_state_change(*notification);
  _logger.info("Detected control pilot state change -> " + std::to_string(state));
  return state;
}

double Whitebeet::controlPilotGetADValue() {
  _logger.debug("Getting control pilot AD value ...");
  const double volts = answers::cp_ad_volts(_sendReceiveAck(
      cp_mod_id, cp_sub_get_ad_value, std::nullopt, {.timeout = RUNNING_ANSWER_WAIT}));
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug(fmt::format("CP AD value: {:.2f}V", volts));
  }
  return volts;
}

}  // namespace dcf::evse::whitebeet
