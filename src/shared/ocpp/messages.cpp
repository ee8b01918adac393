#include "ocpp/messages.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "ocpp/frame_redaction.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/safe_values.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp {

namespace {

// A real with one digit after the point: "%.1f" of the value (correctly rounded, a tie on the
// double's exact value going to the even digit), read back.
double with_one_decimal(double value) {
  if (!std::isfinite(value)) {
    return value;
  }
  char text[400];  // the widest double has 309 integer digits
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// A copy of the value with every real given one digit after the point.
Json reals_with_one_decimal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return with_one_decimal(value.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : value) {
        out.push_back(reals_with_one_decimal(item));
      }
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) {
        out[key] = reals_with_one_decimal(item);
      }
      return out;
    }
    default:
      return value;
  }
}

void write_payload(const Json& payload, bool exact_decimals, std::string& out) {
  if (exact_decimals) {
    toolbox::dump_json_compact(reals_with_one_decimal(payload), out);
  } else {
    toolbox::dump_json_compact(payload, out);
  }
}

void write_element(const Json& value, std::string& out) {
  out += ',';
  toolbox::dump_json_compact(value, out);
}

std::string optional_str(const std::optional<Json>& value) {
  return value ? toolbox::py_str(*value) : "None";
}

Json cause(std::string text) {
  Json details = Json::object();
  details["cause"] = std::move(text);
  return details;
}

// The known type id equal in value to the first element (2.0 is 2; the text "2" is none).
std::optional<MessageType> known_type_id(const Json& first) {
  if (!first.is_number()) {
    return std::nullopt;
  }
  for (const MessageType id :
       {MessageType::Call, MessageType::CallResult, MessageType::CallError}) {
    if (first == Json(static_cast<int>(id))) {
      return id;
    }
  }
  return std::nullopt;
}

// A known type id with fewer further elements than its kind takes (an incomplete message), or
// more (a message of the wrong structure).
[[noreturn]] void throw_wrong_count(bool too_many) {
  if (too_many) {
    throw FormatViolationError(std::nullopt, cause("Message has too many elements."));
  }
  throw ProtocolError(std::nullopt, cause("Message is missing elements."));
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_json_space(text[pos])) {
    ++pos;
  }
}

}  // namespace

std::string Call::to_json() const {
  std::string out = "[2";
  write_element(unique_id, out);
  write_element(action, out);
  out += ',';
  write_payload(payload, payload_exact_decimals, out);
  out += ']';
  return out;
}

std::string Call::repr() const {
  return "<Call - unique_id=" + toolbox::py_str(unique_id) + ", action=" + toolbox::py_str(action) +
         ", payload=" + toolbox::py_str(payload) + ">";
}

CallResult Call::create_call_result(Json result_payload) const {
  return CallResult{unique_id, std::move(result_payload), action};
}

CallError Call::create_call_error(const std::exception& error) const {
  if (const auto* ocpp_error = dynamic_cast<const OCPPError*>(&error)) {
    // An error's texts may quote the request (its action, a value): cut by the one rule.
    return CallError{unique_id, Json(ocpp_error->error_code()),
                     Json(excerpt(ocpp_error->description())),
                     excerpt_texts(ocpp_error->details())};
  }
  return CallError{unique_id, "InternalError", "An unexpected error occurred.", Json::object()};
}

std::string CallResult::to_json() const {
  std::string out = "[3";
  write_element(unique_id, out);
  out += ',';
  write_payload(payload, payload_exact_decimals, out);
  out += ']';
  return out;
}

std::string CallResult::repr() const {
  return "<CallResult - unique_id=" + toolbox::py_str(unique_id) +
         ", action=" + optional_str(action) + ", payload=" + toolbox::py_str(payload) + ">";
}

std::string CallError::to_json() const {
  std::string out = "[4";
  write_element(unique_id, out);
  write_element(error_code, out);
  write_element(error_description, out);
  write_element(error_details.value_or(Json(nullptr)), out);
  out += ']';
  return out;
}

std::string CallError::repr() const {
  return "<CallError - unique_id=" + toolbox::py_str(unique_id) +
         ", error_code=" + toolbox::py_str(error_code) +
         ", error_description=" + toolbox::py_str(error_description) +
         ", error_details=" + optional_str(error_details) + ">";
}

std::unique_ptr<OCPPError> CallError::to_exception() const {
  for (const OCPPErrorType& type : OCPP_ERROR_TYPES) {
    if (error_code.is_string() && type.reads(error_code.get_ref<const std::string&>())) {
      std::optional<std::string> description;
      if (!error_description.is_null()) {
        description = toolbox::py_str(error_description);
      }
      std::optional<Json> details;
      if (error_details && !error_details->is_null()) {
        details = *error_details;
      }
      return type.make(std::move(description), std::move(details));
    }
  }
  throw UnknownCallErrorCodeError("Error code '" + toolbox::py_str(error_code) +
                                  "' is not defined by the OCPP specification");
}

std::string pack(const Frame& frame) {
  return std::visit([](const auto& f) { return f.to_json(); }, frame);
}

std::string repr(const Frame& frame) {
  return std::visit([](const auto& f) { return f.repr(); }, frame);
}

Frame unpack(std::string_view text) {
  Json value;
  try {
    value = toolbox::parse_json(text);
  } catch (const toolbox::JsonLimitError& e) {
    // Valid JSON, but beyond what the station reads: the cause says which limit.
    const bool range = e.limit() == toolbox::JsonLimitError::Limit::number_range;
    const std::string_view read(e.what());  // "<fault>: line 1 column 5 (char 4)"
    const std::size_t colon = read.find(": ");
    const std::string_view where = colon == std::string_view::npos ? read : read.substr(colon + 2);
    Json details = cause((range ? "Message holds a number out of range at "
                                : "Message is nested deeper than 512 levels at ") +
                         std::string(where));
    details["ocpp_message"] = std::string(text);
    if (range) {
      throw PropertyConstraintViolationError(std::nullopt, std::move(details));
    }
    throw FormatViolationError(std::nullopt, std::move(details));
  } catch (const dcf::ValueError&) {
    Json details = cause("Message is not valid JSON");
    details["ocpp_message"] = std::string(text);
    throw FormatViolationError(std::nullopt, std::move(details));
  }
  if (!value.is_array()) {
    throw ProtocolError(
        std::nullopt,
        cause("OCPP message hasn't the correct format. It should be a list, but got '" +
              std::string(toolbox::py_type_name(value)) + "' instead"));
  }
  auto& items = value.get_ref<Json::array_t&>();
  if (items.empty()) {
    throw ProtocolError(std::nullopt, cause("Message does not contain MessageTypeId"));
  }
  const std::optional<MessageType> id = known_type_id(items[0]);
  if (!id) {
    throw PropertyConstraintViolationError(
        std::nullopt, cause("MessageTypeId '" + toolbox::py_str(items[0]) + "' isn't valid"));
  }
  const std::size_t further = items.size() - 1;
  switch (*id) {
    case MessageType::Call:
      if (further != 3) {
        throw_wrong_count(further > 3);
      }
      return Call{std::move(items[1]), std::move(items[2]), std::move(items[3])};
    case MessageType::CallResult: {
      if (further != 2 && further != 3) {
        throw_wrong_count(further > 3);
      }
      CallResult result{std::move(items[1]), std::move(items[2])};
      if (further == 3) {
        result.action = std::move(items[3]);
      }
      return result;
    }
    case MessageType::CallError: {
      if (further != 3 && further != 4) {
        throw_wrong_count(further > 4);
      }
      CallError error{std::move(items[1]), std::move(items[2]), std::move(items[3])};
      if (further == 4) {
        error.error_details = std::move(items[4]);
      }
      return error;
    }
  }
  throw_wrong_count(false);  // not reached: every known id is handled above
}

std::optional<FrameHead> readable_head(std::string_view text) {
  std::size_t pos = 0;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '[') {
    return std::nullopt;
  }
  ++pos;
  skip_space(text, pos);
  const std::size_t number_start = pos;
  while (pos < text.size() && !is_json_space(text[pos]) && text[pos] != ',') {
    ++pos;
  }
  const std::optional<Json> type_id =
      toolbox::try_parse_json(text.substr(number_start, pos - number_start));
  const std::optional<MessageType> type = type_id ? known_type_id(*type_id) : std::nullopt;
  if (!type) {
    return std::nullopt;
  }
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != ',') {
    return std::nullopt;
  }
  ++pos;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '"') {
    return std::nullopt;
  }
  const std::size_t id_start = pos++;
  while (pos < text.size() && text[pos] != '"') {
    pos += text[pos] == '\\' ? 2 : 1;
  }
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const std::optional<Json> id = toolbox::try_parse_json(text.substr(id_start, pos + 1 - id_start));
  if (!id || !id->is_string()) {
    return std::nullopt;
  }
  return FrameHead{*type, id->get<std::string>()};
}

}  // namespace dcf::ocpp
