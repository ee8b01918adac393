#include "sim/central_system/script.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr const char* kNow = "${now}";
constexpr const char* kTransactionId = "${transaction_id}";
constexpr const char* kNowLater = "${now+";
constexpr double kLongestDelaySeconds = 3600;
// The members of a script that are no actions.
constexpr const char* kTriggersKey = "on";
constexpr const char* kBaseKey = "transaction_id_base";
// A transaction id is an integer of 32 bits on the wire.
constexpr std::int64_t kLargestTransactionId = 2147483647;

// Valid answers to every request the charge point sends: everything accepted, the time now, a
// fresh transaction id for each transaction.
const char* const kBuiltInAnswers = R"({
  "Authorize": {"result": {"idTagInfo": {"status": "Accepted"}}},
  "BootNotification": {"result": {"currentTime": "${now}", "interval": 300, "status": "Accepted"}},
  "DiagnosticsStatusNotification": {"result": {}},
  "FirmwareStatusNotification": {"result": {}},
  "Heartbeat": {"result": {"currentTime": "${now}"}},
  "LogStatusNotification": {"result": {}},
  "MeterValues": {"result": {}},
  "SecurityEventNotification": {"result": {}},
  "SignCertificate": {"result": {"status": "Accepted"}},
  "SignedFirmwareStatusNotification": {"result": {}},
  "StartTransaction": {"result": {"transactionId": "${transaction_id}",
                                  "idTagInfo": {"status": "Accepted"}}},
  "StopTransaction": {"result": {}},
  "StatusNotification": {"result": {}},
  "DataTransfer": {"result": {"status": "Accepted"}}
})";

std::chrono::milliseconds read_delay(const Json& delay, const std::string& where) {
  if (!delay.is_number() || !(delay.get<double>() >= 0) ||
      delay.get<double>() > kLongestDelaySeconds) {
    throw std::invalid_argument(where + ": \"delay_s\" must be a number of seconds from 0 to 3600");
  }
  return std::chrono::milliseconds(std::llround(delay.get<double>() * 1000));
}

ScriptedAnswer read_answer(const Json& entry, const std::string& where) {
  if (!entry.is_object()) {
    throw std::invalid_argument(where + ": an answer must be a JSON object");
  }
  for (const auto& [key, value] : entry.items()) {
    if (key != "result" && key != "error" && key != "description" && key != "details" &&
        key != "unanswered" && key != "delay_s" && key != "times") {
      throw std::invalid_argument(where + ": unknown key \"" + key + "\"");
    }
  }
  const bool unanswered = entry.contains("unanswered");
  if (entry.contains("result") + entry.contains("error") + unanswered != 1) {
    throw std::invalid_argument(where +
                                ": give exactly one of \"result\", \"error\", \"unanswered\"");
  }
  ScriptedAnswer answer;
  if (entry.contains("result")) {
    answer.kind = ScriptedAnswer::Kind::result;
    answer.payload = entry["result"];
  } else if (entry.contains("error")) {
    answer.kind = ScriptedAnswer::Kind::error;
    if (!entry["error"].is_string()) {
      throw std::invalid_argument(where + ": \"error\" must be the error code, a text");
    }
    answer.error_code = entry["error"].get<std::string>();
    if (entry.contains("description")) {
      if (!entry["description"].is_string()) {
        throw std::invalid_argument(where + ": \"description\" must be a text");
      }
      answer.error_description = entry["description"].get<std::string>();
    }
    if (entry.contains("details")) {
      answer.error_details = entry["details"];
    }
  } else {
    if (entry["unanswered"] != true) {
      throw std::invalid_argument(where + ": \"unanswered\" can only be true");
    }
    answer.kind = ScriptedAnswer::Kind::unanswered;
  }
  if (answer.kind != ScriptedAnswer::Kind::error &&
      (entry.contains("description") || entry.contains("details"))) {
    throw std::invalid_argument(where + ": \"description\" and \"details\" go with \"error\"");
  }
  if (entry.contains("delay_s")) {
    answer.delay = read_delay(entry["delay_s"], where);
  }
  if (entry.contains("times")) {
    const Json& times = entry["times"];
    if (!times.is_number_integer() || times.get<std::int64_t>() < 1 ||
        times.get<std::int64_t>() > 1000000) {
      throw std::invalid_argument(where + ": \"times\" must be a whole number from 1");
    }
    answer.times = static_cast<int>(times.get<std::int64_t>());
  }
  return answer;
}

Trigger read_trigger(const Json& entry, const std::string& where) {
  if (!entry.is_object()) {
    throw std::invalid_argument(where + ": a trigger must be a JSON object");
  }
  for (const auto& [key, value] : entry.items()) {
    if (key != "when" && key != "call" && key != "payload" && key != "delay_s" && key != "once") {
      throw std::invalid_argument(where + ": unknown key \"" + key + "\"");
    }
  }
  Trigger trigger;
  const Json when = entry.value("when", Json());
  if (!when.is_object()) {
    throw std::invalid_argument(where + ": \"when\" must be a JSON object");
  }
  for (const auto& [key, value] : when.items()) {
    if (key != "action" && key != "answer_to" && key != "payload") {
      throw std::invalid_argument(where + ": unknown key \"" + key + "\" in \"when\"");
    }
  }
  if (when.contains("action") == when.contains("answer_to")) {
    throw std::invalid_argument(where +
                                ": \"when\" needs exactly one of \"action\", \"answer_to\"");
  }
  trigger.on = when.contains("action") ? Trigger::On::call : Trigger::On::answer;
  const Json& action = when.contains("action") ? when["action"] : when["answer_to"];
  if (!action.is_string() || action.get<std::string>().empty()) {
    throw std::invalid_argument(where + ": the action in \"when\" must be a text");
  }
  trigger.action = action.get<std::string>();
  if (when.contains("payload")) {
    if (!when["payload"].is_object()) {
      throw std::invalid_argument(where + ": the payload in \"when\" must be a JSON object");
    }
    trigger.pattern = when["payload"];
  }
  if (!entry.contains("call") || !entry["call"].is_string() ||
      entry["call"].get<std::string>().empty()) {
    throw std::invalid_argument(where + ": \"call\" must be the action to send, a text");
  }
  trigger.call = entry["call"].get<std::string>();
  if (entry.contains("payload")) {
    if (!entry["payload"].is_object()) {
      throw std::invalid_argument(where + ": \"payload\" must be a JSON object");
    }
    trigger.payload = entry["payload"];
  }
  if (entry.contains("delay_s")) {
    trigger.delay = read_delay(entry["delay_s"], where);
  }
  if (entry.contains("once")) {
    if (!entry["once"].is_boolean()) {
      throw std::invalid_argument(where + ": \"once\" must be true or false");
    }
    trigger.once = entry["once"].get<bool>();
  }
  return trigger;
}

Json trigger_json(const Trigger& trigger) {
  Json when = Json::object();
  when[trigger.on == Trigger::On::call ? "action" : "answer_to"] = trigger.action;
  when["payload"] = trigger.pattern;
  Json entry = Json::object();
  entry["when"] = std::move(when);
  entry["call"] = trigger.call;
  entry["payload"] = trigger.payload;
  entry["delay_s"] = static_cast<double>(trigger.delay.count()) / 1000;
  entry["once"] = trigger.once;
  return entry;
}

void add_answers(std::map<std::string, ScriptedAnswer>& answers,
                 std::map<std::string, ScriptedAnswer>& afterwards, const Json& script,
                 const std::string& origin) {
  if (!script.is_object()) {
    throw std::invalid_argument(origin + ": a script must be a JSON object of answers by action");
  }
  for (const auto& [action, entry] : script.items()) {
    if (action == kTriggersKey || action == kBaseKey) {
      continue;
    }
    ScriptedAnswer answer = read_answer(entry, origin + ": " + action);
    const auto before = answers.find(action);
    if (answer.times && before != answers.end()) {
      afterwards[action] = before->second;
    } else {
      afterwards.erase(action);
    }
    answers[action] = std::move(answer);
  }
}

std::vector<Trigger> read_triggers(const Json& script, const std::string& origin) {
  std::vector<Trigger> triggers;
  if (!script.contains(kTriggersKey)) {
    return triggers;
  }
  const Json& entries = script[kTriggersKey];
  if (!entries.is_array()) {
    throw std::invalid_argument(origin + ": \"on\" must be a list of triggers");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    triggers.push_back(read_trigger(entries[i], origin + ": on[" + std::to_string(i) + "]"));
  }
  return triggers;
}

std::optional<std::int64_t> read_base(const Json& script, const std::string& origin) {
  if (!script.contains(kBaseKey)) {
    return std::nullopt;
  }
  const Json& base = script[kBaseKey];
  if (!(base.is_number_integer() || base.is_number_unsigned()) || base.get<double>() < 1 ||
      base.get<double>() > static_cast<double>(kLargestTransactionId)) {
    throw std::invalid_argument(origin + ": \"transaction_id_base\" must be an integer from 1 to " +
                                std::to_string(kLargestTransactionId));
  }
  return base.get<std::int64_t>();
}

}  // namespace

Script::Script() {
  add_answers(_answers, _afterwards, toolbox::parse_json(kBuiltInAnswers), "built-in answers");
}

Script Script::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::invalid_argument("script " + path + ": cannot be read");
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json parsed;
  try {
    parsed = toolbox::parse_json(text);
  } catch (const dcf::ValueError& e) {
    throw std::invalid_argument("script " + path + ": " + e.what());
  }
  return from_json(parsed, "script " + path);
}

Script Script::from_json(const Json& script, const std::string& origin) {
  Script result;
  add_answers(result._answers, result._afterwards, script, origin);
  result._triggers = read_triggers(script, origin);
  result._transaction_id_base = read_base(script, origin);
  return result;
}

const ScriptedAnswer* Script::find(const std::string& action, int earlier) const {
  const auto found = _answers.find(action);
  if (found == _answers.end()) {
    return nullptr;
  }
  if (found->second.times && earlier >= *found->second.times) {
    const auto after = _afterwards.find(action);
    return after == _afterwards.end() ? nullptr : &after->second;
  }
  return &found->second;
}

Json Script::to_json() const {
  Json script = Json::object();
  for (const auto& [action, answer] : _answers) {
    Json entry = Json::object();
    switch (answer.kind) {
      case ScriptedAnswer::Kind::result:
        entry["result"] = answer.payload;
        break;
      case ScriptedAnswer::Kind::error:
        entry["error"] = answer.error_code;
        entry["description"] = answer.error_description;
        entry["details"] = answer.error_details;
        break;
      case ScriptedAnswer::Kind::unanswered:
        entry["unanswered"] = true;
        break;
    }
    if (answer.delay.count() > 0) {
      entry["delay_s"] = static_cast<double>(answer.delay.count()) / 1000;
    }
    if (answer.times) {
      entry["times"] = *answer.times;
    }
    script[action] = std::move(entry);
  }
  if (_transaction_id_base) {
    script[kBaseKey] = *_transaction_id_base;
  }
  if (!_triggers.empty()) {
    Json triggers = Json::array();
    for (const Trigger& trigger : _triggers) {
      triggers.push_back(trigger_json(trigger));
    }
    script[kTriggersKey] = std::move(triggers);
  }
  return script;
}

namespace {

// "${now+N}" with N a count of seconds: N; otherwise none.
std::optional<std::int64_t> later_seconds(std::string_view text) {
  if (!text.starts_with(kNowLater) || !text.ends_with("}")) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(6, text.size() - 7);
  if (digits.empty() || digits.size() > 9) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

}  // namespace

Json fill_placeholders(const Json& value, const PlaceholderValues& values) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == kNow) {
      return utc_text(values.now);
    }
    if (text == kTransactionId) {
      return values.transaction_id();
    }
    if (const std::optional<std::int64_t> later = later_seconds(text)) {
      return utc_text(values.now + std::chrono::seconds(*later));
    }
    return value;
  }
  if (value.is_array() || value.is_object()) {
    Json filled = value;
    for (auto it = filled.begin(); it != filled.end(); ++it) {
      *it = fill_placeholders(*it, values);
    }
    return filled;
  }
  return value;
}

bool matches_pattern(const Json& value, const Json& pattern) {
  if (!pattern.is_object()) {
    return value == pattern;
  }
  if (!value.is_object()) {
    return false;
  }
  for (const auto& [key, wanted] : pattern.items()) {
    if (!value.contains(key) || !matches_pattern(value[key], wanted)) {
      return false;
    }
  }
  return true;
}

std::string utc_now_text() {
  return utc_text(platform::clock().system_now());
}

std::string utc_text(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const tm utc = platform::utc_fields(std::chrono::floor<std::chrono::seconds>(ms));
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((ms - std::chrono::floor<std::chrono::seconds>(ms)).count()));
  return text;
}

}  // namespace dcf::sim::central_system
