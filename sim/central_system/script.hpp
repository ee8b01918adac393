#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

// How the central system answers one action.
struct ScriptedAnswer {
  enum class Kind { result, error, unanswered };
  Kind kind = Kind::result;
  Json payload = Json::object();  // result: the payload, placeholders not yet filled in
  std::string error_code;         // error: the code, description and details
  std::string error_description;
  Json error_details = Json::object();
  std::chrono::milliseconds delay{0};  // how long after the request the answer goes out
  // The first `times` calls of the action get this answer, the later ones the answer it took
  // the place of; every call when none.
  std::optional<int> times;
};

// A call that the central system sends on its own when the charge point sends a frame that
// matches: one of its calls by action, or its answer (a CallResult) to a call of ours by that
// call's action, with a payload holding every member of `pattern` (objects member by member,
// anything else equal).
struct Trigger {
  enum class On { call, answer };
  On on = On::call;
  std::string action;
  Json pattern = Json::object();
  std::string call;                    // the action of the call sent
  Json payload = Json::object();       // its payload, placeholders not yet filled in
  std::chrono::milliseconds delay{0};  // after the matching frame
  bool once = false;                   // at most once over the run
};

// The answers by action. A script file is one JSON object, an entry per action:
//   {"result": <payload>}                                  a CallResult with that payload
//   {"error": "<code>", "description": "<text>", "details": <object>}   a CallError
//   {"unanswered": true}                                   no answer at all
// each with an optional "delay_s" (seconds, a number from 0 to 3600) before the answer goes out,
// and an optional "times" (a whole number from 1): only the first that many calls of the action
// (counted from the script's start) get it, the later ones the built-in answer.
// Within a payload or details, a text "${now}" stands for the current UTC time ("${now+N}" for N
// seconds later) and a text "${transaction_id}" for the next transaction id (an integer counting
// up over the run; a resent StartTransaction gets the id of its first copy).
// A file's entries take the place of the built-in answers of the same actions; the built-in
// answers cover every request the charge point sends. Two further members are no actions:
//   "transaction_id_base": N   transaction ids count up from N (1 unless given)
//   "on": [<trigger>, ...]     calls sent when a frame of the charge point matches:
//     {"when": {"action" | "answer_to": ACTION, "payload": {...}}, "call": ACTION,
//      "payload": {...}, "delay_s": S, "once": true}
// In a trigger's payload, "${transaction_id}" stands for the last transaction id given to the
// charge point, "${now}" for the time the call goes out.
class Script {
 public:
  // The built-in answers only.
  Script();

  // The built-in answers with the file's entries over them. Throws std::invalid_argument naming
  // the file and the entry at fault.
  static Script load(const std::string& path);
  // The same from a parsed script; `origin` names it in errors.
  static Script from_json(const Json& script, const std::string& origin);

  // The answer to an action, or null when the script has none; `earlier` calls of the action
  // came before this one under this script.
  const ScriptedAnswer* find(const std::string& action, int earlier = 0) const;

  const std::vector<Trigger>& triggers() const { return _triggers; }
  const std::optional<std::int64_t>& transaction_id_base() const { return _transaction_id_base; }

  // The answers in the script's own form, built-in ones included.
  Json to_json() const;

 private:
  std::map<std::string, ScriptedAnswer> _answers;
  // The answers that an answer with "times" took the place of, for the calls after those.
  std::map<std::string, ScriptedAnswer> _afterwards;
  std::vector<Trigger> _triggers;
  std::optional<std::int64_t> _transaction_id_base;
};

// What the placeholders of a payload stand for: "${now}" is the current UTC time, "${now+N}" that
// time N seconds later, "${transaction_id}" the value `transaction_id` gives (asked once per
// placeholder; it throws std::runtime_error when it has none).
struct PlaceholderValues {
  std::chrono::system_clock::time_point now;
  std::function<Json()> transaction_id;
};
Json fill_placeholders(const Json& value, const PlaceholderValues& values);

// Whether `value` holds every member of `pattern`: objects member by member, anything else equal.
bool matches_pattern(const Json& value, const Json& pattern);

// The current UTC time as the answers carry it: "2024-05-01T12:00:00.123Z".
std::string utc_now_text();
std::string utc_text(std::chrono::system_clock::time_point time);

}  // namespace dcf::sim::central_system
