#include "network/mobile/a7672e/packet_commands.hpp"

#include "network/mobile/a7672e/answer_patterns.hpp"
#include "network/mobile/apn_rule.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile::a7672e {

std::string PDPAttachWriteCommand::_execute(const AttachParams& params,
                                            const SendOptions& options) {
  _logger.info("Setting PDP attachment: " + std::to_string(params.state) + " ...");
  return _send(std::string(COMMAND) + std::to_string(params.state), options);
}
void PDPAttachWriteCommand::_process(const Lines&) {}
void PDPAttachWriteCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string PDPAttachReadCommand::_execute(const NoParams&, const SendOptions& options) {
  _logger.info("Reading PDP attachment state ...");
  return _send(COMMAND, options);
}

bool PDPAttachReadCommand::_process(const Lines& lines) {
  constexpr std::string_view PREFIX = "+CGATT: ";
  for (const std::string& line : lines) {
    if (line.starts_with(PREFIX) && line.size() > PREFIX.size() &&
        (line[PREFIX.size()] == '0' || line[PREFIX.size()] == '1')) {
      const bool attached = line[PREFIX.size()] == '1';
      _logger.info(std::string("AT+CGATT?: ") + (attached ? "True" : "False"));
      return attached;
    }
  }
  throw dcf::RuntimeError("Can not parse response.");
}

void PDPAttachReadCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

Json ContextWriteParams::kwargs() const {
  Json named = {{"context_id", context_id}};
  if (apn) {
    named["apn"] = *apn;
  }
  return named;
}

std::string PDPContextWriteCommand::_execute(const ContextWriteParams& params,
                                             const SendOptions& options) {
  std::string line = std::string(COMMAND) + std::to_string(params.context_id);
  if (params.apn) {
    if (auto fault = apn_fault(*params.apn)) {
      throw ATCommandException(*fault);
    }
    line += ",\"IP\",\"" + *params.apn + "\"";
  }
  return _send(line, options);
}
void PDPContextWriteCommand::_process(const Lines&) {}
void PDPContextWriteCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string PDPContextActivationCommand::_execute(const ActivationParams& params,
                                                  const SendOptions& options) {
  return _send(std::string(COMMAND) + std::to_string(params.state) + "," +
                   std::to_string(params.pdp_context_id),
               options);
}
void PDPContextActivationCommand::_process(const Lines&) {}
void PDPContextActivationCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string PDPContextActivationReadCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

Json PDPContextActivationReadCommand::_process(const Lines& lines) {
  constexpr std::string_view PREFIX = "+CGACT: ";
  Json contexts = Json::array();
  for (const std::string& line : lines) {
    if (!line.starts_with(PREFIX)) {
      continue;
    }
    // "\+CGACT: (\d+),([01])?"
    const std::string_view rest = std::string_view(line).substr(PREFIX.size());
    const std::string_view cid = leading_digits(rest);
    if (cid.empty() || cid.size() == rest.size() || rest[cid.size()] != ',') {
      continue;
    }
    const std::string_view state = rest.substr(cid.size() + 1, 1);
    contexts.push_back({{"cid", toolbox::parse_int(cid)}, {"active", state == "1"}});
  }
  return contexts;
}

void PDPContextActivationReadCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

}  // namespace dcf::network::mobile::a7672e
