#include "config/schema/validation_error.hpp"

#include "toolbox/repr.hpp"

namespace dcf::config::schema {

namespace {

std::string describe(const Json& message) {
  return message.is_string() ? message.get<std::string>() : toolbox::py_str(message);
}

Json as_messages(const Json& message) {
  if (message.is_array() || message.is_object()) {
    return message;
  }
  return Json::array({message});
}

// Merges two error collections: lists are joined, maps are merged key by key, and a list met
// by a map goes under the map's "_schema".
Json merge(Json first, Json second) {
  if (first.is_null() || first.empty()) {
    return second;
  }
  if (second.is_null() || second.empty()) {
    return first;
  }
  if (!first.is_object() && !second.is_object()) {
    for (auto& m : second) {
      first.push_back(std::move(m));
    }
    return first;
  }
  if (!first.is_object()) {
    Json schema_errors = second.contains(SCHEMA_KEY) ? second[SCHEMA_KEY] : Json();
    second[std::string(SCHEMA_KEY)] = merge(std::move(first), std::move(schema_errors));
    return second;
  }
  if (!second.is_object()) {
    Json schema_errors = first.contains(SCHEMA_KEY) ? first[SCHEMA_KEY] : Json();
    first[std::string(SCHEMA_KEY)] = merge(std::move(schema_errors), std::move(second));
    return first;
  }
  for (auto& [key, value] : second.items()) {
    auto it = first.find(key);
    if (it == first.end()) {
      first[key] = std::move(value);
    } else {
      *it = merge(std::move(*it), std::move(value));
    }
  }
  return first;
}

}  // namespace

ValidationError::ValidationError(const Json& message, std::string field_name)
    : dcf::ValueError(describe(message)),
      _messages(as_messages(message)),
      _field_name(std::move(field_name)) {}

Json ValidationError::error_map() const {
  Json errors = Json::object();
  store_error(errors, _messages, _field_name);
  return errors;
}

void store_error(Json& errors, Json messages, std::string_view field_name) {
  messages = as_messages(messages);
  if (field_name != SCHEMA_KEY || !messages.is_object()) {
    Json keyed = Json::object();
    keyed[std::string(field_name)] = std::move(messages);
    messages = std::move(keyed);
  }
  errors = merge(std::move(errors), std::move(messages));
}

}  // namespace dcf::config::schema
