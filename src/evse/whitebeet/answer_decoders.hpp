#pragma once

#include <cstdint>
#include <string>

#include "src/evse/framing/framingapidef.hpp"
#include "src/evse/whitebeet/enums.hpp"

// The decoders of the module's answers to the control-pilot, SLAC and system commands. Each
// checks the answer's length field first and never reads a byte the payload does not hold:
// comm_module::Warning for a malformed or out-of-range answer.
namespace dcf::evse::whitebeet::answers {

using framing::Frame;

// The status byte of a start or stop answer; dcf::IndexError for an answer without one.
std::uint8_t status_byte(const Frame& answer);
int cp_mode(const Frame& answer);
double cp_duty_cycle(const Frame& answer);
int cp_resistor_value(const Frame& answer);
int cp_set_resistor_status(const Frame& answer);
int cp_state(const Frame& answer);
// A state-change notification's state (no status byte).
int cp_state_change(const Frame& notification);
double cp_ad_volts(const Frame& answer);
SLACState slac_state(const Frame& answer);
// True for the success notification; a payload is malformed.
bool slac_outcome(const Frame& notification, std::uint8_t success_sub_id);
// The version text (strict UTF-8; dcf::ValueError otherwise).
std::string firmware_version(const Frame& answer);

}  // namespace dcf::evse::whitebeet::answers
