/*
 * Replays a record event by event and collects a failure for each thing the charge point sent that
 * breaks the protocol, a schema or a rule. Incoming frames are checked for shape first, then
 * against their schema, and only then reach the rules and the record book. Outgoing calls aren't
 * judged; they are kept until their answer arrives, because an answer names just the unique id and
 * not the action. Events must come in the order they were recorded, as both the waiting calls and
 * the book depend on what came before.
 */
#include "sim/central_system/record_check/record_check.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "ocpp/messages.hpp"
#include "ocpp/schema_validator.hpp"
#include "sim/central_system/record_check/ocpp16_texts.hpp"
#include "sim/central_system/record_check/record_book.hpp"
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr int kCall = 2;
constexpr int kCallResult = 3;
constexpr int kCallError = 4;
constexpr std::size_t kLongestUniqueId = 36;

// The validators by schema name, read on first use; null for a schema that cannot be had.
class Schemas {
 public:
  explicit Schemas(std::filesystem::path folder) : _folder(std::move(folder)) {}

  // The first failure of `payload` against schema `name`, or none; a schema that cannot be had
  // is a failure too.
  std::optional<std::string> check(const std::string& name, const Json& payload) {
    // A failed load is stored as null too, so a missing schema is looked for once and then
    // reported for each payload that needs it.
    auto found = _validators.find(name);
    if (found == _validators.end()) {
      found = _validators.emplace(name, load(name)).first;
    }
    if (!found->second) {
      return "no usable schema " + name + ".json";
    }
    const std::optional<ocpp::SchemaFailure> failure = found->second->first_failure(payload);
    if (failure) {
      return "payload breaks " + name + ".json: " + failure->message;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<ocpp::SchemaValidator> load(const std::string& name) const {
    // The name becomes part of a file path, which is why check_frame lets through just plain names
    // before it gets here.
    std::ifstream in(_folder / (name + ".json"), std::ios::binary);
    if (!in) {
      return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<Json> schema = toolbox::try_parse_json(text);
    if (!schema) {
      return nullptr;
    }
    try {
      return std::make_unique<ocpp::SchemaValidator>(*schema);
    } catch (const ocpp::SchemaError&) {
      return nullptr;
    }
  }

  std::filesystem::path _folder;
  std::map<std::string, std::unique_ptr<ocpp::SchemaValidator>> _validators;
};

// Gives 2, 3 or 4, or 0 for anything else. The number is compared as long long before it is
// narrowed; otherwise 4294967298 could turn into 2 and pass for a call.
int type_id(const Json& frame) {
  if (frame.is_array() && !frame.empty() &&
      (frame[0].is_number_integer() || frame[0].is_number_unsigned())) {
    const auto id = frame[0].get<long long>();
    if (id == kCall || id == kCallResult || id == kCallError) {
      return static_cast<int>(id);
    }
  }
  return 0;
}

bool good_unique_id(const Json& id) {
  return id.is_string() && !id.get_ref<const std::string&>().empty() &&
         id.get_ref<const std::string&>().size() <= kLongestUniqueId;
}

// Holds the state of one replay: the book, the rules and the waiting calls. Use a new one for each
// record, or state from one would leak into the next.
class Checker {
 public:
  explicit Checker(const std::filesystem::path& schema_root)
      : _schemas(schema_root / "v16" / "schemas"), _rules(standard_rules()) {}

  void event(const Json& event) {
    if (!event.is_object() || !event.contains("event")) {
      return;
    }
    const int connection = event.value("conn", 0);
    // Rules get the event itself for outgoing texts and for events of the connection, but not for
    // "in" events; those reach them through called and answered, once the frame has passed its
    // checks.
    if (event["event"] == "out" && event.contains("text") && event["text"].is_string()) {
      remember_call(connection, event["text"].get<std::string>());
      for (const auto& rule : _rules) {
        rule->event(event, _book);
      }
    } else if (event["event"] == "in") {
      if (event.contains("binary")) {
        fail(connection, "", "a binary message");
      } else if (event.contains("text") && event["text"].is_string()) {
        check_frame(connection, event["text"].get<std::string>());
      }
    } else {
      if (event["event"] == "close") {
        _waiting.erase(connection);  // what it waited for can no longer be answered
      }
      // The book comes first, so that rules already see the identity or transaction this event
      // brings.
      _book.event(event);
      for (const auto& rule : _rules) {
        rule->event(event, _book);
      }
      // Rules are asked for closing failures after they have all seen the close event, so each can
      // settle its own state first.
      if (event["event"] == "close") {
        for (const auto& rule : _rules) {
          for (std::string& reason : rule->closed(event, _book)) {
            fail(connection, "", std::move(reason));
          }
        }
      }
    }
  }

  void fail(int connection, std::string text, std::string reason) {
    failures.push_back({connection, std::move(text), std::move(reason)});
  }

  std::vector<FrameFailure> failures;

 private:
  // A call of ours, kept by unique id for the answer to come.
  void remember_call(int connection, const std::string& text) {
    // Our own answers and errors, and calls of another shape, are passed over without a failure,
    // since the check is of the charge point's frames.
    const std::optional<Json> frame = toolbox::try_parse_json(text);
    if (frame && type_id(*frame) == kCall && frame->size() == 4 && (*frame)[1].is_string() &&
        (*frame)[2].is_string()) {
      OurCall call{connection, _book.identity(connection), (*frame)[1].get<std::string>(),
                   (*frame)[2].get<std::string>(), (*frame)[3]};
      for (const auto& rule : _rules) {
        rule->sent(call, _book);
      }
      // Copied out first because the next line moves the call away.
      const std::string unique_id = call.unique_id;
      // A unique id used again while its first call still waits replaces that call, so the answer
      // is matched to the later one.
      _waiting[connection][unique_id] = std::move(call);
    }
  }

  void apply_rules(int connection, const std::string& text, const OurCall& call,
                   const ChargePointAnswer& answer) {
    // Rules run before the book takes in the answer, so they can compare it with what was known
    // until then. A CallError changes nothing in the book.
    for (const auto& rule : _rules) {
      for (std::string& reason : rule->answered(call, answer, _book)) {
        fail(connection, text, std::move(reason));
      }
    }
    if (!answer.error) {
      _book.answer(connection, call.action, call.payload, answer.payload);
    }
  }

  // A frame gets at most one failure for its shape or schema, as each such failure ends the check;
  // the rules may then add several more.
  void check_frame(int connection, const std::string& text) {
    const std::optional<Json> parsed = toolbox::try_parse_json(text);
    if (!parsed) {
      fail(connection, text, "not JSON");
      return;
    }
    const Json& frame = *parsed;
    const int type = type_id(frame);
    if (type == 0) {
      fail(connection, text, "not an OCPP-J frame (no message type 2, 3 or 4 first)");
      return;
    }
    // A call has type, id, action and payload; a result has type, id and payload; an error has
    // type, id, code, description and details. With the size settled here, the indexes used below
    // exist.
    const std::size_t size = type == kCall ? 4 : type == kCallResult ? 3 : 5;
    if (frame.size() != size) {
      fail(
          connection, text,
          "a frame of type " + std::to_string(type) + " has " + std::to_string(size) + " elements");
      return;
    }
    if (!good_unique_id(frame[1])) {
      fail(connection, text, "the unique id is no text of 1 to 36 characters");
      return;
    }
    const std::string unique_id = frame[1].get<std::string>();
    if (type == kCall) {
      if (!frame[2].is_string() || !ocpp::is_plain_name(frame[2].get_ref<const std::string&>())) {
        fail(connection, text, "the action is no plain name");
        return;
      }
      const std::string action = frame[2].get<std::string>();
      if (check_payload(connection, text, action, frame[3])) {
        const ChargePointCall call{connection, _book.identity(connection), action, frame[3],
                                   unique_id};
        // As with answers, the book is updated last: a rule that looks at a StatusNotification
        // still finds the connector's previous status there.
        for (const auto& rule : _rules) {
          for (std::string& reason : rule->called(call, _book)) {
            fail(connection, text, std::move(reason));
          }
        }
        _book.charge_point_call(connection, action, frame[3]);
      }
      return;
    }
    // Calls wait by connection, so an answer that arrives on a different connection from its call
    // is a failure even if the unique id is right.
    auto& waiting = _waiting[connection];
    const auto found = waiting.find(unique_id);
    if (found == waiting.end()) {
      fail(connection, text, "answers no call of ours that waits on this connection");
      return;
    }
    // Moved out before the erase destroys it. The call stops waiting even if its answer turns out
    // to be bad, so a second answer with the same id fails as answering no call.
    const OurCall call = std::move(found->second);
    waiting.erase(found);
    if (type == kCallResult) {
      // remember_call accepts any text as our action, so it has to be checked here before it names
      // a schema file.
      if (!ocpp::is_plain_name(call.action)) {
        fail(connection, text, "answers a call whose action is no plain name");
        return;
      }
      // The answer to "Reset" is checked against ResetResponse.json.
      if (check_payload(connection, text, call.action + "Response", frame[2])) {
        apply_rules(connection, text, call, ChargePointAnswer{false, frame[2], ""});
      }
      return;
    }
    if (!frame[2].is_string() || !is_ocppj16_error_code(frame[2].get_ref<const std::string&>())) {
      fail(connection, text, "a CallError with an unknown error code (none of OCPP-J 1.6's)");
    } else if (!frame[3].is_string()) {
      fail(connection, text, "a CallError whose description is no text");
    } else if (!frame[4].is_object()) {
      fail(connection, text, "a CallError whose details are no object");
    } else {
      // A CallError has no payload, so rules get an empty object and the error code; its
      // description and details aren't passed on.
      apply_rules(connection, text, call,
                  ChargePointAnswer{true, Json::object(), frame[2].get<std::string>()});
    }
  }

  // Whether the payload passes its schema; a failure otherwise.
  bool check_payload(int connection, const std::string& text, const std::string& schema,
                     const Json& payload) {
    // Tested before the schema is looked up, so a payload such as [] gets this reason even if the
    // schema is missing.
    if (!payload.is_object()) {
      fail(connection, text, "the payload is no object");
      return false;
    }
    if (const std::optional<std::string> failure = _schemas.check(schema, payload)) {
      fail(connection, text, *failure);
      return false;
    }
    return true;
  }

  Schemas _schemas;
  RecordBook _book;
  std::vector<std::unique_ptr<Rule>> _rules;
  // The calls of ours that wait for their answer, by unique id, by connection.
  std::map<int, std::map<std::string, OurCall>> _waiting;
};

}  // namespace

std::vector<FrameFailure> check_record(const std::vector<Json>& record,
                                       const std::filesystem::path& schema_root) {
  Checker checker(schema_root);
  for (const Json& event : record) {
    checker.event(event);
  }
  // The move is written out because a member of a local object would otherwise be copied on
  // return.
  return std::move(checker.failures);
}

std::vector<FrameFailure> check_record_file(const std::filesystem::path& path,
                                            const std::filesystem::path& schema_root) {
  Checker checker(schema_root);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Connection 0 stands for failures that belong to the file and not to a connection.
    checker.fail(0, "", "cannot read the record " + path.string());
    return std::move(checker.failures);
  }
  for (std::string line; std::getline(in, line);) {
    const std::optional<Json> event = toolbox::try_parse_json(line);
    if (!event || !event->is_object()) {
      // Reported here because Checker::event passes over a value that is no object in silence.
      // Reading goes on, so one broken line doesn't hide failures further down.
      checker.fail(0, line, "a record line that is no JSON object");
      continue;
    }
    checker.event(*event);
  }
  return std::move(checker.failures);
}

// Gives, for example, "connection 3: not JSON: {abc". The text is empty for failures without a
// frame, such as those found at a close.
std::string describe(const FrameFailure& failure) {
  return "connection " + std::to_string(failure.connection) + ": " + failure.reason + ": " +
         failure.text;
}

}  // namespace dcf::sim::central_system
