#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolbox/json.hpp"

namespace dcf::toolbox {

// The stored form of a value: a text value as it is, raw bytes as they are, any other value as
// its JSON text (see json.hpp for the writer's form). Raw bytes inside a list or mapping have no
// stored form: dcf::TypeError "Object of type bytes is not JSON serializable"; nothing else
// throws.
std::string convert_type_to_str(const Json& value);

// An object that becomes a Json (a registered type, a container) is not text itself, so it is
// stored as JSON text even when it becomes a Json text: an observed property holding the text
// abc is stored as "abc", quotes included.
template <class T>
requires(std::is_class_v<T> && !std::is_same_v<T, Json> && !std::is_same_v<T, Json::binary_t> &&
         !std::is_convertible_v<const T&, std::string_view> &&
         std::is_constructible_v<Json, const T&>) std::string convert_type_to_str(const T& value) {
  return dump_json(Json(value));
}

// The same without a copy of a text value: the result views the value's own text, or `buffer`,
// into which any other value is written.
std::string_view convert_type_to_str(const Json& value, std::string& buffer);

// The value a stored text denotes: the decoded JSON when the text is valid JSON (white space
// around it allowed), else the text itself as a JSON string. Never throws.
Json convert_str_to_type(std::string_view text);
Json convert_str_to_type(const std::string& text);
Json convert_str_to_type(const char* text);
// Moves the text into the result when it is not JSON.
Json convert_str_to_type(std::string&& text);
// A read that found nothing (nullopt) gives null, the absent value.
Json convert_str_to_type(const std::optional<std::string>& text);
Json convert_str_to_type(std::optional<std::string>&& text);
// A text, or raw bytes in UTF-8, UTF-16 or UTF-32 (told by their first bytes), is decoded as
// above; any other value comes back as it is.
Json convert_str_to_type(const Json& value);

}  // namespace dcf::toolbox
