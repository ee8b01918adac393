// The SLAC commands of the driver.
#include <fmt/format.h>

#include <exception>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/answer_decoders.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;

constexpr double START_POLL_PAUSE_S = 0.5;
constexpr std::uint8_t STOPPED = 0;
constexpr std::uint8_t ALREADY_STOPPED = 16;

}  // namespace

void Whitebeet::slacStart(int mode_in, Number timeout) {
  _logger.info(std::string("Starting SLAC service in ") + (mode_in == 1 ? "EVSE" : "EV") + " mode");
  if (mode_in != 0 && mode_in != 1) {
    throw dcf::ValueError("Mode parameter needs to be 0 (EV) or 1 (EVSE)");
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(mode_in)};
  _sendReceiveAck(slac_mod_id, slac_sub_start, payload);
  platform::Clock& clock = platform::clock();
  const auto deadline =
      clock.steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(timeout.as_double()));
  while (clock.steady_now() < deadline) {
    _logger.debug("Waiting SLAC module to start ...");
    if (slac_get_state() == SLACState::STARTED_BUT_NOT_RUNNING) {
      flags.slac_started(true);
      return;
    }
    if (platform::stop_request::sleep(START_POLL_PAUSE_S)) {
      throw StopEvent("Stop while the SLAC module starts");
    }
  }
  throw Warning("SLAC module did not start after " + timeout.text() + " seconds");
}

void Whitebeet::slacStop() {
  _logger.info("Stopping SLAC service ...");
  const std::uint8_t status =
      answers::status_byte(_sendReceive(slac_mod_id, slac_sub_stop, std::nullopt));
  if (status == STOPPED) {
    _logger.debug("SLAC module stopped successfully");
    flags.slac_started(false);
  } else if (status == ALREADY_STOPPED) {
    _logger.warning("SLAC module was already stopped");
  } else {
    throw Warning("SLAC module did not accept our stop command");
  }
}

void Whitebeet::slacStartMatching() {
  _logger.info("Start SLAC matching");
  _sendReceiveAck(slac_mod_id, slac_sub_match, std::nullopt);
}

std::optional<bool> Whitebeet::slacMatch() {
  _logger.info("Checking SLAC match ...");
  const std::optional<Frame> outcome =
      framing.receive_next_frame({.timeout = std::nullopt,
                                  .noisy_timeout = false,
                                  .filter_mod = {slac_mod_id},
                                  .filter_sub = {slac_sub_success, slac_sub_failed},
                                  .filter_req_id = {0xFF}});
  if (!outcome) {
    _logger.debug("SLAC matching is ongoing");
    return std::nullopt;
  }
  if (answers::slac_outcome(*outcome, slac_sub_success)) {
    _logger.info("SLAC matching success");
    flags.slac_completed(true);
    return true;
  }
  _logger.info("SLAC matching failed");
  return false;
}

SLACState Whitebeet::slac_get_state() {
  _logger.debug("Getting SLAC state ...");
  const SLACState state =
      answers::slac_state(_sendReceiveAck(slac_mod_id, slac_sub_get_state, std::nullopt));
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("SLAC state: " + std::string(utils::enum_name(state)));
  }
  return state;
}

void Whitebeet::slac_set_validation_cfg(int value) {
  _logger.info("Setting SLAC validation configuration value to " + std::to_string(value));
  if (value < 0 || value > 0xFF) {
    throw dcf::OverflowError(fmt::format("value {} does not fit one unsigned byte", value));
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(value)};
  _sendReceiveAck(slac_mod_id, slac_sub_set_validation_configuration, payload);
}

}  // namespace dcf::evse::whitebeet
