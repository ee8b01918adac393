#pragma once

#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::toolbox {

// The stored form of a value: a text value as it is, any other value as its JSON text
// (see json.hpp for the writer's form). Never throws.
std::string convert_type_to_str(const Json& value);

// The value a stored text denotes: the decoded JSON when the text is valid JSON, else the text
// itself as a JSON string. Never throws.
Json convert_str_to_type(std::string_view text);

}  // namespace dcf::toolbox
