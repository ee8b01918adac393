#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/mobile/at_command.hpp"

// The basic commands: a bare line end, the "AT" check, the identification, the error report
// mode and the signal quality.
namespace dcf::network::mobile::a7672e {

// A line feed (the layer adds its carriage return), sent without reading an answer.
class EndOfLine : public ATCommandBase<NoParams, void> {
 public:
  static constexpr std::string_view COMMAND = "\n";
  EndOfLine() : ATCommandBase(COMMAND, nullptr) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT": the modem answers OK.
class ATCommand : public ATCommandBase<NoParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT";
  ATCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "ATI": the identification lines as a map of the lines with one colon, key as printed, value
// without surrounding white space; a line with two colons fails the command (dcf::ValueError).
class ATICommand : public ATCommandBase<NoParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "ATI";
  ATICommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

struct CmeeParams {
  int64_t mode = 0;  // 0 "ERROR" only, 1 numeric codes, 2 texts; any integer is sent
  Json kwargs() const { return {{"mode", mode}}; }
};

// "AT+CMEE=<mode>": how the modem reports errors.
class CMEECommand : public ATCommandBase<CmeeParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+CMEE=";
  CMEECommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const CmeeParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CSQ": {"rssi": n, "ber": n} from the first "+CSQ: " line, the modem's codes unchanged.
class CSQCommand : public ATCommandBase<NoParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "AT+CSQ";
  CSQCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

}  // namespace dcf::network::mobile::a7672e
