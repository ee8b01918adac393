#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/syscaller.hpp"

// The base of the command handlers that the Bluetooth LE app's requests and settings reach.
namespace dcf::bluetooth {

// What every handler is given: the connector the command's device id selected and the command's
// data text ("" when it carries none).
struct BlePayload {
  int connector_id = 0;
  std::string value;

  // {"connector_id": n, "value": "..."}
  toolbox::Json to_json() const;
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// A handler's reply: nothing, a text, a list of pairs of texts, or a record (a JSON value).
using BleReply = std::variant<std::monostate, std::string, TextPairs, toolbox::Json>;

// The text in which the app reads a reply: a text unchanged, nothing as None, pairs as
// [('a', 'b')], a record in its printed form ({'payload': 'OK', 'status': 200}).
std::string reply_text(const BleReply& reply);

// The record in which a request answers its outcome: {"payload": text, "status": status}, the
// status 200 for done and an HTTP-like error status (400 for a refused request) otherwise.
toolbox::Json status_record(std::string_view text, int status);

class CommandBLE {
 public:
  virtual ~CommandBLE() = default;
  CommandBLE(const CommandBLE&) = delete;
  CommandBLE& operator=(const CommandBLE&) = delete;

  // Logs the payload and returns the handler's reply. A failure is logged ("Unknown exception
  // executing command" with its causes) and passed on unchanged.
  BleReply execute(const BlePayload& payload);

 protected:
  // `class_name` names the concrete handler: its logger, which says "Handler created".
  explicit CommandBLE(std::string_view class_name);

  virtual BleReply _execute(const BlePayload& payload) = 0;

  dcf::log::Logger& _log;
  // Runs the handler's system commands, reported on its logger.
  toolbox::SysCaller _sys_caller;
};

}  // namespace dcf::bluetooth
