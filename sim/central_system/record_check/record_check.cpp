#include "sim/central_system/record_check/record_check.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "ocpp/exceptions.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/schema_validator.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr int kCall = 2;
constexpr int kCallResult = 3;
constexpr int kCallError = 4;
constexpr std::size_t kLongestUniqueId = 36;

// The error codes a CallError may carry: those the OCPP layer itself knows.
bool is_error_code(std::string_view code) {
  return std::any_of(ocpp::OCPP_ERROR_TYPES.begin(), ocpp::OCPP_ERROR_TYPES.end(),
                     [code](const ocpp::OCPPErrorType& type) { return type.code == code; });
}

// The validators by schema name, read on first use; null for a schema that cannot be had.
class Schemas {
 public:
  explicit Schemas(std::filesystem::path folder) : _folder(std::move(folder)) {}

  // The first failure of `payload` against schema `name`, or none; a schema that cannot be had
  // is a failure too.
  std::optional<std::string> check(const std::string& name, const Json& payload) {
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

class Checker {
 public:
  explicit Checker(const std::filesystem::path& schema_root)
      : _schemas(schema_root / "v16" / "schemas") {}

  void event(const Json& event) {
    if (!event.is_object() || !event.contains("event")) {
      return;
    }
    const int connection = event.value("conn", 0);
    if (event["event"] == "out" && event.contains("text") && event["text"].is_string()) {
      remember_call(connection, event["text"].get<std::string>());
    } else if (event["event"] == "in") {
      if (event.contains("binary")) {
        fail(connection, "", "a binary message");
      } else if (event.contains("text") && event["text"].is_string()) {
        check_frame(connection, event["text"].get<std::string>());
      }
    } else if (event["event"] == "close") {
      _waiting.erase(connection);  // what it waited for can no longer be answered
    }
  }

  void fail(int connection, std::string text, std::string reason) {
    failures.push_back({connection, std::move(text), std::move(reason)});
  }

  std::vector<FrameFailure> failures;

 private:
  // A call of ours: its action by unique id, for the answer to come.
  void remember_call(int connection, const std::string& text) {
    const std::optional<Json> frame = toolbox::try_parse_json(text);
    if (frame && type_id(*frame) == kCall && frame->size() == 4 && (*frame)[1].is_string() &&
        (*frame)[2].is_string()) {
      _waiting[connection][(*frame)[1].get<std::string>()] = (*frame)[2].get<std::string>();
    }
  }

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
      check_payload(connection, text, frame[2].get<std::string>(), frame[3]);
      return;
    }
    auto& waiting = _waiting[connection];
    const auto call = waiting.find(unique_id);
    if (call == waiting.end()) {
      fail(connection, text, "answers no call of ours that waits on this connection");
      return;
    }
    const std::string action = call->second;
    waiting.erase(call);
    if (type == kCallResult) {
      if (!ocpp::is_plain_name(action)) {
        fail(connection, text, "answers a call whose action is no plain name");
        return;
      }
      check_payload(connection, text, action + "Response", frame[2]);
      return;
    }
    if (!frame[2].is_string() || !is_error_code(frame[2].get_ref<const std::string&>())) {
      fail(connection, text, "a CallError with an unknown error code");
    } else if (!frame[3].is_string()) {
      fail(connection, text, "a CallError whose description is no text");
    } else if (!frame[4].is_object()) {
      fail(connection, text, "a CallError whose details are no object");
    }
  }

  void check_payload(int connection, const std::string& text, const std::string& schema,
                     const Json& payload) {
    if (!payload.is_object()) {
      fail(connection, text, "the payload is no object");
      return;
    }
    if (const std::optional<std::string> failure = _schemas.check(schema, payload)) {
      fail(connection, text, *failure);
    }
  }

  Schemas _schemas;
  // The calls of ours that wait for their answer: action by unique id, by connection.
  std::map<int, std::map<std::string, std::string>> _waiting;
};

}  // namespace

std::vector<FrameFailure> check_record(const std::vector<Json>& record,
                                       const std::filesystem::path& schema_root) {
  Checker checker(schema_root);
  for (const Json& event : record) {
    checker.event(event);
  }
  return std::move(checker.failures);
}

std::vector<FrameFailure> check_record_file(const std::filesystem::path& path,
                                            const std::filesystem::path& schema_root) {
  Checker checker(schema_root);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    checker.fail(0, "", "cannot read the record " + path.string());
    return std::move(checker.failures);
  }
  for (std::string line; std::getline(in, line);) {
    const std::optional<Json> event = toolbox::try_parse_json(line);
    if (!event || !event->is_object()) {
      checker.fail(0, line, "a record line that is no JSON object");
      continue;
    }
    checker.event(*event);
  }
  return std::move(checker.failures);
}

std::string describe(const FrameFailure& failure) {
  return "connection " + std::to_string(failure.connection) + ": " + failure.reason + ": " +
         failure.text;
}

}  // namespace dcf::sim::central_system
