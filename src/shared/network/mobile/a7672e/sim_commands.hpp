#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "network/mobile/at_command.hpp"

// The SIM and identity commands, and the modem's reset.
namespace dcf::network::mobile::a7672e {

// "AT+CIMI": the IMSI, the digits at the start of the first line that begins with a digit.
class CIMICommand : public ATCommandBase<NoParams, std::string> {
 public:
  static constexpr std::string_view COMMAND = "AT+CIMI";
  CIMICommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  std::string _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CICCID": the digits after "+ICCID: " on the first line that begins so (possibly none);
// dcf::RuntimeError "ICCID not found in response." without such a line.
class ICCIDCommand : public ATCommandBase<NoParams, std::string> {
 public:
  static constexpr std::string_view COMMAND = "AT+CICCID";
  ICCIDCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  std::string _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CPIN?": {state: explanation} for the SIM's state, {"NO SIM": "SIM is not present"} for
// the error +CME ERROR: 10. Every answer reaches _process, which reads errors itself.
class PINCommand : public ATCommandBase<NoParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "AT+CPIN?";
  // The SIM states and their explanations, in the modem's order.
  static constexpr std::pair<std::string_view, std::string_view> _messages[] = {
      {"READY", "The SIM card is ready for use (no PIN required)."},
      {"SIM PIN", "The SIM card is locked and requires a PIN."},
      {"SIM PUK", "The SIM card is blocked, and a PUK (Personal Unlock Key) is needed."},
      {"PH-SIM PIN", "The phone is SIM-locked (network-locked)."},
      {"SIM PIN2", "PIN2 is required (for certain SIM functions)."},
      {"SIM PUK2", "PUK2 is required (PIN2 was entered incorrectly too many times)."},
      {"PH-NET PIN", "ME is waiting network personalization password to be given"},
  };
  PINCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CRESET": written without reading anything; it always waits for the modem-ready event and
// takes no send options.
class ResetModemCommand : public ATCommandBase<NoParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+CRESET";
  ResetModemCommand() : ATCommandBase(COMMAND, nullptr) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

}  // namespace dcf::network::mobile::a7672e
