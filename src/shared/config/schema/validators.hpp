#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/schema/field.hpp"

// The library's rules for field values, with its fixed messages. Each returns a rule for
// Field::validate; bounds keep their kind (an integer bound prints as 6, a float bound as 6.0).
namespace dcf::config::schema {

// A number between `min` and `max`; a null bound is left out. Messages: "Must be greater than
// or equal to 1 and less than or equal to 3." and the one-bound forms.
Field::Validator range(Json min, Json max, bool min_inclusive = true, bool max_inclusive = true);

// The length of a text (in characters) or of a list. Messages: "Shorter than minimum length 4.",
// "Longer than maximum length 9.", "Length must be between 8 and 64.", "Length must be 5.".
Field::Validator length(std::optional<std::size_t> min, std::optional<std::size_t> max);
Field::Validator length_equal(std::size_t equal);

// One of the given values. Message: "Must be one of: 1, 2, 3.".
Field::Validator one_of(std::vector<Json> choices);

// A text matching `pattern` from its start (ECMAScript grammar; anchor the end with "$").
// Message: "String does not match expected pattern.".
Field::Validator regexp(const std::string& pattern);

}  // namespace dcf::config::schema
