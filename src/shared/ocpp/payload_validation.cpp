#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "ocpp/frame_redaction.hpp"
#include "ocpp/messages.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp {

namespace fs = std::filesystem;

namespace {

// The process's validators by "<schema name>_<version>", and the root they were read below.
// Made before main and only used on the OCPP thread, so it needs no lock; an entry is never
// replaced or removed.
struct Validators {
  std::optional<fs::path> root;  // the default root until first use
  std::map<std::string, std::unique_ptr<SchemaValidator>, std::less<>> by_key;
};
Validators validators;

// The version folder and the ending of schema names of each version.
struct Version {
  std::string_view text;
  std::string_view folder;
  std::string_view request_suffix;
  std::string_view response_suffix;
  std::string_view other_suffix;
};
constexpr Version VERSIONS[] = {
    {"1.6", "v16", "", "Response", ""},
    {"2.0", "v20", "Request_v1p0", "Response_v1p0", "_v1p0"},
    {"2.0.1", "v201", "Request", "Response", ""},
};

const fs::path& schema_root() {
  if (!validators.root) {
    validators.root = default_schema_root();
  }
  return *validators.root;
}

// The file's text without a leading byte-order mark.
std::string read_schema_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw SchemaUnavailable("Cannot open " + path.string());
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw SchemaUnavailable("Cannot read " + path.string());
  }
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.starts_with(BOM)) {
    text.erase(0, BOM.size());
  }
  return text;
}

std::unique_ptr<SchemaValidator> load_validator(const fs::path& path) {
  const std::string text = read_schema_text(path);
  try {
    return std::make_unique<SchemaValidator>(toolbox::parse_json(text));
  } catch (const dcf::ValueError& e) {  // not JSON (or not UTF-8), or refused by the validator
    throw SchemaUnavailable(path.string() + ": " + e.what());
  }
}

// The exact-decimal messages of 1.6.
NumberMode number_mode(const Json& action, bool is_call, std::string_view ocpp_version) {
  if (ocpp_version != "1.6" || !action.is_string()) {
    return NumberMode::Float;
  }
  const auto& name = action.get_ref<const std::string&>();
  const bool exact = is_call ? (name == "SetChargingProfile" || name == "RemoteStartTransaction")
                             : name == "GetCompositeSchedule";
  return exact ? NumberMode::ExactDecimal : NumberMode::Float;
}

// The texts quote the offending value and the frame, cut to a few kilobytes: a request of a
// megabyte is not sent back whole.
Json cause_and_message(const std::string& cause, const std::string& frame_text) {
  Json details = Json::object();
  details["cause"] = excerpt(cause);
  details["ocpp_message"] = excerpt(frame_text);
  return details;
}

template <class Message>
void validate(Message& message, const Json& action, std::string_view ocpp_version) {
  constexpr bool IS_CALL = std::is_same_v<Message, Call>;
  const NumberMode mode = number_mode(action, IS_CALL, ocpp_version);
  const SchemaValidator* validator = nullptr;
  // An action that is no text (or absent) names no schema file: the empty name stands for it.
  const std::string_view name =
      action.is_string() ? std::string_view(action.get_ref<const std::string&>()) : "";
  try {
    validator =
        &get_validator(static_cast<int>(Message::message_type_id), name, ocpp_version, mode);
  } catch (const SchemaUnavailable&) {
    Json details = Json::object();
    details["cause"] = "Failed to validate action: " + toolbox::py_str(action);
    std::throw_with_nested(NotImplementedError(std::nullopt, std::move(details)));
  }
  if (mode == NumberMode::ExactDecimal) {
    message.payload_exact_decimals = true;
  }
  std::optional<SchemaFailure> failure = validator->first_failure(message.payload);
  if (!failure) {
    return;
  }
  const std::string& keyword = failure->keyword;
  if (keyword == "type") {
    throw TypeConstraintViolationError(std::nullopt,
                                       cause_and_message(failure->message, message.to_json()));
  }
  if (keyword == "additionalProperties") {
    throw FormatViolationError(std::nullopt,
                               cause_and_message(failure->message, message.to_json()));
  }
  if (keyword == "required") {
    Json details = Json::object();
    details["cause"] = excerpt(failure->message);
    throw ProtocolError(std::nullopt, std::move(details));
  }
  if (keyword == "maxLength") {
    Json details = cause_and_message(failure->message, message.to_json());
    try {
      throw SchemaViolation(std::move(*failure));
    } catch (const SchemaViolation&) {
      std::throw_with_nested(TypeConstraintViolationError(std::nullopt, std::move(details)));
    }
  }
  if (keyword == "format") {
    // A value of the right type whose content is no date-time ("tomorrow"): named with its field,
    // so that the sender sees which one.
    throw PropertyConstraintViolationError(
        std::nullopt,
        cause_and_message("Field " + toolbox::py_repr_str(failure->field) + ": " + failure->message,
                          message.to_json()));
  }
  throw FormatViolationError(
      std::nullopt,
      cause_and_message("Payload '" + toolbox::py_str(message.payload) + "' for action '" +
                            toolbox::py_str(action) + "' is not valid: " + failure->report,
                        message.to_json()));
}

}  // namespace

bool is_plain_name(std::string_view action) {
  if (action.empty()) {
    return false;
  }
  for (const char c : action) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      return false;
    }
  }
  return true;
}

fs::path default_schema_root() {
  return fs::canonical("/proc/self/exe").parent_path() / "ocpp";
}

void set_schema_root(fs::path root) {
  validators.root = std::move(root);
  validators.by_key.clear();
}

const SchemaValidator& get_validator(int message_type_id, std::string_view action,
                                     std::string_view ocpp_version,
                                     [[maybe_unused]] NumberMode parse_float) {
  const Version* version = nullptr;
  for (const Version& known : VERSIONS) {
    if (known.text == ocpp_version) {
      version = &known;
    }
  }
  if (version == nullptr) {
    throw dcf::ValueError("");
  }
  std::string name(action);
  if (message_type_id == static_cast<int>(MessageType::Call)) {
    name += version->request_suffix;
  } else if (message_type_id == static_cast<int>(MessageType::CallResult)) {
    name += version->response_suffix;
  } else {
    name += version->other_suffix;
  }
  const std::string key = name + "_" + std::string(ocpp_version);
  if (const auto found = validators.by_key.find(key); found != validators.by_key.end()) {
    return *found->second;
  }
  if (!is_plain_name(action)) {
    throw SchemaUnavailable("No schema file for the action " + toolbox::py_repr_str(action));
  }
  // Exact decimals are held as their doubles, so both number modes read the document alike.
  std::unique_ptr<SchemaValidator> validator;
  try {
    validator = load_validator(schema_root() / version->folder / "schemas" / (name + ".json"));
  } catch (const fs::filesystem_error& e) {
    throw SchemaUnavailable(e.what());
  }
  return *validators.by_key.emplace(key, std::move(validator)).first->second;
}

void validate_payload(Call& message, std::string_view ocpp_version) {
  validate(message, message.action, ocpp_version);
}

void validate_payload(CallResult& message, std::string_view ocpp_version) {
  validate(message, message.action.value_or(Json(nullptr)), ocpp_version);
}

void validate_payload(Frame& message, std::string_view ocpp_version) {
  if (auto* call = std::get_if<Call>(&message)) {
    validate_payload(*call, ocpp_version);
  } else if (auto* result = std::get_if<CallResult>(&message)) {
    validate_payload(*result, ocpp_version);
  } else {
    throw ValidationError(
        "Payload can't be validated because message type. It's 'CallError', but it should be "
        "either 'Call'  or 'CallResult'.");
  }
}

}  // namespace dcf::ocpp
