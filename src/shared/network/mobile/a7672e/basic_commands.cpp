#include "network/mobile/a7672e/basic_commands.hpp"

#include "network/mobile/a7672e/answer_patterns.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile::a7672e {

std::string EndOfLine::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}
void EndOfLine::_process(const Lines&) {}
void EndOfLine::_validate(const Lines&) {}

std::string ATCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}
void ATCommand::_process(const Lines&) {}
void ATCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string ATICommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

Json ATICommand::_process(const Lines& lines) {
  Json identification = Json::object();
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    if (line.find(':', colon + 1) != std::string::npos) {
      throw dcf::ValueError("too many values to unpack (expected 2)");
    }
    identification[line.substr(0, colon)] =
        std::string(toolbox::strip(std::string_view(line).substr(colon + 1)));
  }
  return identification;
}

void ATICommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string CMEECommand::_execute(const CmeeParams& params, const SendOptions& options) {
  return _send(std::string(COMMAND) + std::to_string(params.mode), options);
}
void CMEECommand::_process(const Lines&) {}
void CMEECommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string CSQCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

Json CSQCommand::_process(const Lines& lines) {
  for (const std::string& line : lines) {
    // "\+CSQ: (\d*),(\d*)" searched anywhere in the line.
    std::optional<std::vector<std::string_view>> groups;
    for (std::size_t at = line.find("+CSQ: "); at != std::string::npos && !groups;
         at = line.find("+CSQ: ", at + 1)) {
      groups = match_digit_fields(std::string_view(line).substr(at + 6), 2);
    }
    if (groups) {
      Json signal = {{"rssi", toolbox::parse_int((*groups)[0])},
                     {"ber", toolbox::parse_int((*groups)[1])}};
      _logger.info("Signal quality: " + toolbox::py_repr(signal));
      return signal;
    }
  }
  throw ATCommandException("Received invalid data.");
}

void CSQCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

}  // namespace dcf::network::mobile::a7672e
