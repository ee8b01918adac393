#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "toolbox/json.hpp"

namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

// How the central system answers one action.
struct Answer {
  enum class Kind { result, error, unanswered };
  Kind kind = Kind::result;
  Json payload = Json::object();  // result: the payload, placeholders not yet filled in
  std::string error_code;         // error: the code, description and details
  std::string error_description;
  Json error_details = Json::object();
  std::chrono::milliseconds delay{0};  // how long after the request the answer goes out
};

// The answers by action. A script file is one JSON object, an entry per action:
//   {"result": <payload>}                                  a CallResult with that payload
//   {"error": "<code>", "description": "<text>", "details": <object>}   a CallError
//   {"unanswered": true}                                   no answer at all
// each with an optional "delay_s" (seconds, a number from 0 to 3600) before the answer goes out.
// Within a payload or details, a text "${now}" stands for the current UTC time and a text
// "${transaction_id}" for the next transaction id (an integer counting up from 1 over the run).
// A file's entries take the place of the built-in answers of the same actions; the built-in
// answers cover every request the charge point sends.
class Script {
 public:
  // The built-in answers only.
  Script();

  // The built-in answers with the file's entries over them. Throws std::invalid_argument naming
  // the file and the entry at fault.
  static Script load(const std::string& path);
  // The same from a parsed script; `origin` names it in errors.
  static Script from_json(const Json& script, const std::string& origin);

  // The answer to an action, or null when the script has none.
  const Answer* find(const std::string& action) const;

  // The answers in the script's own form, built-in ones included.
  Json to_json() const;

 private:
  std::map<std::string, Answer> _answers;
};

// Fills in the placeholders of a payload: `now` for "${now}", the next value of `transaction_id`
// (which counts up) for each "${transaction_id}".
Json fill_placeholders(const Json& value, const std::string& now, std::int64_t& transaction_id);

// The current UTC time as the answers carry it: "2024-05-01T12:00:00.123Z".
std::string utc_now_text();

}  // namespace dcf::sim::central_system
