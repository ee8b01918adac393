/*
 * Runs one command message against the connector's Evse and publishes the request back, with the
 * command's outcome added, on a channel of its own.
 */
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "src/evse/api/commands/evse_command.hpp"
#include "src/evse/evse.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

void Evse::_process_command(const toolbox::Json& msg) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Processing command " + toolbox::py_repr(msg));
  }
  // Outside the try: what this throws leaves the method, and no response is published.
  const std::unique_ptr<api::EvseCommand> command = api::EvseCommand::from_dict(msg);
  _logger.info("Evse received command: " + command->text());

  api::CommandOutcome outcome;
  try {
    outcome = command->do_(*this);
  } catch (...) {
    // A command that throws is still answered, with null data and the error text.
    outcome.data = nullptr;
    outcome.error = "Unexpected exception. " + dcf::current_error_text();
    _logger.exception(*outcome.error);
  }

  toolbox::Json response = msg;
  response.erase("response");  // the outcome always comes last
  toolbox::Json& outcome_record = response["response"] = toolbox::Json::object();
  outcome_record["error"] = outcome.error ? toolbox::Json(*outcome.error) : toolbox::Json(nullptr);
  outcome_record["timestamp"] = platform::clock().time();
  outcome_record["data"] = std::move(outcome.data);
  // For connector 1 and uuid "ab" the channel is "evse_command_res-1:ab".
  _ri_volatile.publish("evse_command_res-" + std::to_string(_conn_id) + ":" + command->uuid(),
                       response);
}

}  // namespace dcf::evse
