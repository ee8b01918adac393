#pragma once

#include <string>
#include <string_view>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::config::schema {

using toolbox::Json;

// The key under which errors of a whole record stand.
inline constexpr std::string_view SCHEMA_KEY = "_schema";

// A refused load. messages() is the error map of a failed load (field name to list of messages,
// a nested record or list to a map of the same shape, list positions as decimal keys), or the
// list of messages raised by one rule. what() prints the messages as the system prints values.
class ValidationError : public dcf::ValueError {
 public:
  // `message`: one text, a list of texts or an error map. A validator of a whole record may name
  // the field that the error belongs to; by default it belongs to the record ("_schema").
  explicit ValidationError(const Json& message, std::string field_name = std::string(SCHEMA_KEY));

  const Json& messages() const noexcept { return _messages; }
  const std::string& field_name() const noexcept { return _field_name; }
  // The refusal as an error map: a load's map as it is, one rule's list under its field's name.
  Json error_map() const;

 private:
  Json _messages;
  std::string _field_name;
};

// Adds `messages` (a list of texts or an error map) under `field_name` to the error map
// `errors`, merging lists and maps the way one load collects every error it finds.
void store_error(Json& errors, Json messages, std::string_view field_name);

}  // namespace dcf::config::schema
