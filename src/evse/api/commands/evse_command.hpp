#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
class Evse;
}

namespace dcf::evse::api {

// A command that cannot do what it was asked: its text is the answer's error as it stands.
class CommandRefused : public dcf::Error {
 public:
  using Error::Error;
};

// What one run of a command gave: its result, or (data null) the text of the failure that
// ended its work: a refusal's own text, else "Unexpected exception. " and the error's text.
struct CommandOutcome {
  toolbox::Json data;
  std::optional<std::string> error;
};

// A command for a connector's charging process. The requester makes a new one per request (a
// fresh uuid, the wall time) and publishes to_dict(); the charging process rebuilds it with
// from_dict and runs it against itself with do_.
class EvseCommand {
 public:
  virtual ~EvseCommand() = default;
  EvseCommand(const EvseCommand&) = delete;
  EvseCommand& operator=(const EvseCommand&) = delete;

  // The request record: {"class": <name>, "timestamp": <wall time>, "uuid": <uuid>}.
  toolbox::Json to_dict() const;
  // The command that d["class"] names ("StopCommand", "GetChargerState" or "IsIdle") with the
  // record's timestamp and uuid; nothing new is drawn. Throws dcf::TypeError for a record that
  // is not an object or whose timestamp is not a number or uuid not a text, dcf::KeyError for a
  // missing member and dcf::ValueError for any other class name.
  static std::unique_ptr<EvseCommand> from_dict(const toolbox::Json& d);

  const std::string& uuid() const { return _uuid; }
  double timestamp() const { return _timestamp; }
  std::string_view class_name() const { return _class_name; }
  // "GetChargerState(uuid='...', timestamp=1700000000.25)"
  std::string text() const;

  // Runs the command's work against `evse` and logs it; a failure of the work is logged (with
  // its cause) and comes back in the outcome, never as an exception.
  CommandOutcome do_(Evse& evse);

 protected:
  // A new command: the present wall time and a new version-4 uuid.
  explicit EvseCommand(std::string_view class_name);
  // A command rebuilt from a request.
  EvseCommand(std::string_view class_name, double timestamp, std::string uuid);

  // The command's own work and its result.
  virtual toolbox::Json _do(Evse& evse) = 0;

  log::Logger& _logger;

 private:
  const std::string_view _class_name;
  const double _timestamp;
  const std::string _uuid;
};

// Stops the connector's session (Evse::stop_on_command). Its result says what it did: "Charge
// stopping" or "Session stopped before charging"; refused (CommandRefused) when there is nothing
// to stop: "Nothing to stop in state <state>".
class StopCommand final : public EvseCommand {
 public:
  static constexpr std::string_view NAME = "StopCommand";
  StopCommand() : EvseCommand(NAME) {}
  StopCommand(double timestamp, std::string uuid) : EvseCommand(NAME, timestamp, std::move(uuid)) {}

 private:
  toolbox::Json _do(Evse& evse) override;
};

// The name of the charging process's current state ("TIdle", "T17", ...).
class GetChargerState final : public EvseCommand {
 public:
  static constexpr std::string_view NAME = "GetChargerState";
  GetChargerState() : EvseCommand(NAME) {}
  GetChargerState(double timestamp, std::string uuid)
      : EvseCommand(NAME, timestamp, std::move(uuid)) {}

 private:
  toolbox::Json _do(Evse& evse) override;
};

// Whether the charging process is in its idle state "TIdle".
class IsIdle final : public EvseCommand {
 public:
  static constexpr std::string_view NAME = "IsIdle";
  IsIdle() : EvseCommand(NAME) {}
  IsIdle(double timestamp, std::string uuid) : EvseCommand(NAME, timestamp, std::move(uuid)) {}

 private:
  toolbox::Json _do(Evse& evse) override;
};

}  // namespace dcf::evse::api
