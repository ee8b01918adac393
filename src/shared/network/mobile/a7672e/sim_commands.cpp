#include "network/mobile/a7672e/sim_commands.hpp"

#include <optional>

#include "network/mobile/a7672e/answer_patterns.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

// The longest SIM state that `text` begins with.
std::optional<std::pair<std::string_view, std::string_view>> state_at(std::string_view text) {
  std::optional<std::pair<std::string_view, std::string_view>> found;
  for (const auto& entry : PINCommand::_messages) {
    if (text.starts_with(entry.first) && (!found || entry.first.size() > found->first.size())) {
      found = entry;
    }
  }
  return found;
}

bool has_ok_line(const Lines& lines) {
  try {
    ATBaseCommand::_check_ok(lines);
    return true;
  } catch (const ATCommandException&) {
    return false;
  }
}

}  // namespace

std::string CIMICommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

std::string CIMICommand::_process(const Lines& lines) {
  for (const std::string& line : lines) {
    const std::string_view digits = leading_digits(line);
    if (!digits.empty()) {
      return std::string(digits);
    }
  }
  throw ATCommandException("Could not find IMSI in response.");
}

void CIMICommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string ICCIDCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

std::string ICCIDCommand::_process(const Lines& lines) {
  constexpr std::string_view PREFIX = "+ICCID: ";
  for (const std::string& line : lines) {
    if (line.starts_with(PREFIX)) {
      const std::string iccid(leading_digits(std::string_view(line).substr(PREFIX.size())));
      _logger.info("ICCID: " + iccid);
      return iccid;
    }
  }
  throw dcf::RuntimeError("ICCID not found in response.");
}

void ICCIDCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string PINCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

Json PINCommand::_process(const Lines& lines) {
  if (has_ok_line(lines)) {
    for (const std::string& line : lines) {
      for (std::size_t at = line.find("CPIN: "); at != std::string::npos;
           at = line.find("CPIN: ", at + 1)) {
        if (auto state = state_at(std::string_view(line).substr(at + 6))) {
          const Json result = {{std::string(state->first), std::string(state->second)}};
          _logger.info("CPIN: " + toolbox::py_repr(result));
          return result;
        }
      }
    }
  }
  for (const std::string& line : lines) {
    const std::size_t error = line.find("ERROR");
    if (error == std::string::npos) {
      continue;
    }
    const bool cme = error >= 5 && std::string_view(line).substr(error - 5, 5) == "+CME ";
    const std::string_view after = std::string_view(line).substr(error + 5);
    if (cme && after.starts_with(": ") && after.substr(2) == "10") {
      const Json result = {{"NO SIM", "SIM is not present"}};
      _logger.info("CPIN: " + toolbox::py_repr(result));
      return result;
    }
    throw ATCommandException("Unknown error");
  }
  throw ATCommandException("Could not process AT+CPIN? response.");
}

void PINCommand::_validate(const Lines&) {}

std::string ResetModemCommand::_execute(const NoParams&, const SendOptions&) {
  return _send(COMMAND, {});
}
void ResetModemCommand::_process(const Lines&) {}
void ResetModemCommand::_validate(const Lines&) {}

}  // namespace dcf::network::mobile::a7672e
