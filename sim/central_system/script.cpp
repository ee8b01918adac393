#include "sim/central_system/script.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "toolbox/errors.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr const char* kNow = "${now}";
constexpr const char* kTransactionId = "${transaction_id}";
constexpr double kLongestDelaySeconds = 3600;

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

Answer read_answer(const Json& entry, const std::string& where) {
  if (!entry.is_object()) {
    throw std::invalid_argument(where + ": an answer must be a JSON object");
  }
  for (const auto& [key, value] : entry.items()) {
    if (key != "result" && key != "error" && key != "description" && key != "details" &&
        key != "unanswered" && key != "delay_s") {
      throw std::invalid_argument(where + ": unknown key \"" + key + "\"");
    }
  }
  const bool unanswered = entry.contains("unanswered");
  if (entry.contains("result") + entry.contains("error") + unanswered != 1) {
    throw std::invalid_argument(where +
                                ": give exactly one of \"result\", \"error\", \"unanswered\"");
  }
  Answer answer;
  if (entry.contains("result")) {
    answer.kind = Answer::Kind::result;
    answer.payload = entry["result"];
  } else if (entry.contains("error")) {
    answer.kind = Answer::Kind::error;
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
    answer.kind = Answer::Kind::unanswered;
  }
  if (answer.kind != Answer::Kind::error &&
      (entry.contains("description") || entry.contains("details"))) {
    throw std::invalid_argument(where + ": \"description\" and \"details\" go with \"error\"");
  }
  if (entry.contains("delay_s")) {
    const Json& delay = entry["delay_s"];
    if (!delay.is_number() || !(delay.get<double>() >= 0) ||
        delay.get<double>() > kLongestDelaySeconds) {
      throw std::invalid_argument(where +
                                  ": \"delay_s\" must be a number of seconds from 0 to 3600");
    }
    answer.delay = std::chrono::milliseconds(std::llround(delay.get<double>() * 1000));
  }
  return answer;
}

void add_answers(std::map<std::string, Answer>& answers, const Json& script,
                 const std::string& origin) {
  if (!script.is_object()) {
    throw std::invalid_argument(origin + ": a script must be a JSON object of answers by action");
  }
  for (const auto& [action, entry] : script.items()) {
    answers[action] = read_answer(entry, origin + ": " + action);
  }
}

}  // namespace

Script::Script() {
  add_answers(_answers, toolbox::parse_json(kBuiltInAnswers), "built-in answers");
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
  add_answers(result._answers, script, origin);
  return result;
}

const Answer* Script::find(const std::string& action) const {
  const auto found = _answers.find(action);
  return found == _answers.end() ? nullptr : &found->second;
}

Json Script::to_json() const {
  Json script = Json::object();
  for (const auto& [action, answer] : _answers) {
    Json entry = Json::object();
    switch (answer.kind) {
      case Answer::Kind::result:
        entry["result"] = answer.payload;
        break;
      case Answer::Kind::error:
        entry["error"] = answer.error_code;
        entry["description"] = answer.error_description;
        entry["details"] = answer.error_details;
        break;
      case Answer::Kind::unanswered:
        entry["unanswered"] = true;
        break;
    }
    if (answer.delay.count() > 0) {
      entry["delay_s"] = static_cast<double>(answer.delay.count()) / 1000;
    }
    script[action] = std::move(entry);
  }
  return script;
}

Json fill_placeholders(const Json& value, const std::string& now, std::int64_t& transaction_id) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == kNow) {
      return now;
    }
    if (text == kTransactionId) {
      return ++transaction_id;
    }
    return value;
  }
  if (value.is_array() || value.is_object()) {
    Json filled = value;
    for (auto it = filled.begin(); it != filled.end(); ++it) {
      *it = fill_placeholders(*it, now, transaction_id);
    }
    return filled;
  }
  return value;
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return text;
}

}  // namespace dcf::sim::central_system
