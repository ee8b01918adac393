#include "src/evse/api/commands/evse_command.hpp"

#include <array>
#include <functional>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::evse::api {
namespace {

using toolbox::Json;

using Rebuild = std::unique_ptr<EvseCommand> (*)(double timestamp, std::string uuid);

template <class T>
std::unique_ptr<EvseCommand> rebuild(double timestamp, std::string uuid) {
  return std::make_unique<T>(timestamp, std::move(uuid));
}

struct CommandClass {
  std::string_view name;
  Rebuild rebuild;
};

// The commands a request may name; the abstract base is not one of them.
constexpr std::array<CommandClass, 3> COMMAND_CLASSES{{
    {StopCommand::NAME, &rebuild<StopCommand>},
    {GetChargerState::NAME, &rebuild<GetChargerState>},
    {IsIdle::NAME, &rebuild<IsIdle>},
}};

const Json& member(const Json& d, const char* name) {
  const auto it = d.find(name);
  if (it == d.end()) {
    throw dcf::KeyError(name);
  }
  return *it;
}

}  // namespace

EvseCommand::EvseCommand(std::string_view class_name)
    : EvseCommand(class_name, platform::clock().time(), toolbox::new_uuid4()) {}

EvseCommand::EvseCommand(std::string_view class_name, double timestamp, std::string uuid)
    : _logger(log::LogHandler::instance().get_logger(std::string(class_name))),
      _class_name(class_name),
      _timestamp(timestamp),
      _uuid(std::move(uuid)) {}

Json EvseCommand::to_dict() const {
  Json d = Json::object();
  d["class"] = _class_name;
  d["timestamp"] = _timestamp;
  d["uuid"] = _uuid;
  return d;
}

std::unique_ptr<EvseCommand> EvseCommand::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw dcf::TypeError("A command request must be an object, not " + toolbox::py_repr(d));
  }
  const Json& name = member(d, "class");
  const CommandClass* found = nullptr;
  if (name.is_string()) {
    for (const CommandClass& candidate : COMMAND_CLASSES) {
      if (candidate.name == name.get_ref<const std::string&>()) {
        found = &candidate;
        break;
      }
    }
  }
  if (found == nullptr) {
    throw dcf::ValueError("Unknown command class " + toolbox::py_repr(name));
  }
  const Json& timestamp = member(d, "timestamp");
  const Json& uuid = member(d, "uuid");
  if (!timestamp.is_number()) {
    throw dcf::TypeError("Command timestamp is not a number: " + toolbox::py_repr(timestamp));
  }
  if (!uuid.is_string()) {
    throw dcf::TypeError("Command uuid is not a text: " + toolbox::py_repr(uuid));
  }
  return found->rebuild(timestamp.get<double>(), uuid.get<std::string>());
}

std::string EvseCommand::text() const {
  std::string out(_class_name);
  out += "(uuid=";
  toolbox::append_py_repr_str(out, _uuid);
  out += ", timestamp=";
  toolbox::append_float(out, _timestamp);
  out += ')';
  return out;
}

CommandOutcome EvseCommand::do_(Evse& evse) {
  _logger.debug("Executing command ...");
  CommandOutcome outcome;
  try {
    outcome.data = _do(evse);
  } catch (const CommandRefused& e) {
    outcome.error = e.what();
    _logger.warning(*outcome.error);
  } catch (...) {
    outcome.error = "Unexpected exception. " + dcf::current_error_text();
    _logger.exception(*outcome.error);
  }
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Response: " + toolbox::py_repr(outcome.data));
  }
  return outcome;
}

}  // namespace dcf::evse::api
