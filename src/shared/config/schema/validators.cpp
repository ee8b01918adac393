#include "config/schema/validators.hpp"

#include <memory>
#include <regex>

#include "config/schema/messages.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config::schema {

namespace {

std::size_t length_of(const Json& value) {
  if (value.is_array() || value.is_object()) {
    return value.size();
  }
  if (!value.is_string()) {
    throw dcf::TypeError("A length applies to texts and lists, not to " + toolbox::py_repr(value));
  }
  std::size_t count = 0;
  for (unsigned char c : value.get_ref<const std::string&>()) {
    if ((c & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

}  // namespace

Field::Validator range(Json min, Json max, bool min_inclusive, bool max_inclusive) {
  const std::string min_text =
      std::string(min_inclusive ? "greater than or equal to " : "greater than ") +
      (min.is_null() ? "" : toolbox::py_str(min));
  const std::string max_text =
      std::string(max_inclusive ? "less than or equal to " : "less than ") +
      (max.is_null() ? "" : toolbox::py_str(max));
  std::string message = "Must be ";
  if (!min.is_null() && !max.is_null()) {
    message += min_text + " and " + max_text + ".";
  } else if (!min.is_null()) {
    message += min_text + ".";
  } else {
    message += max_text + ".";
  }
  const std::optional<double> lo =
      min.is_null() ? std::nullopt : std::optional<double>(min.get<double>());
  const std::optional<double> hi =
      max.is_null() ? std::nullopt : std::optional<double>(max.get<double>());
  return [lo, hi, min_inclusive, max_inclusive, message](const Json& value, const Context&) {
    if (!value.is_number()) {
      throw dcf::TypeError("A range applies to numbers, not to " + toolbox::py_repr(value));
    }
    const double v = value.get<double>();
    const bool low = lo && (min_inclusive ? v < *lo : v <= *lo);
    const bool high = hi && (max_inclusive ? v > *hi : v >= *hi);
    if (low || high) {
      throw ValidationError(message);
    }
  };
}

Field::Validator length(std::optional<std::size_t> min, std::optional<std::size_t> max) {
  return [min, max](const Json& value, const Context&) {
    const std::size_t n = length_of(value);
    if (min && n < *min) {
      throw ValidationError(max ? "Length must be between " + std::to_string(*min) + " and " +
                                      std::to_string(*max) + "."
                                : "Shorter than minimum length " + std::to_string(*min) + ".");
    }
    if (max && n > *max) {
      throw ValidationError(min ? "Length must be between " + std::to_string(*min) + " and " +
                                      std::to_string(*max) + "."
                                : "Longer than maximum length " + std::to_string(*max) + ".");
    }
  };
}

Field::Validator length_equal(std::size_t equal) {
  return [equal](const Json& value, const Context&) {
    if (length_of(value) != equal) {
      throw ValidationError("Length must be " + std::to_string(equal) + ".");
    }
  };
}

Field::Validator one_of(std::vector<Json> choices) {
  std::string message = "Must be one of: ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    message += (i ? ", " : "") + toolbox::py_str(choices[i]);
  }
  message += ".";
  return [choices = std::move(choices), message](const Json& value, const Context&) {
    for (const auto& choice : choices) {
      if (choice == value) {
        return;
      }
    }
    throw ValidationError(message);
  };
}

Field::Validator regexp(const std::string& pattern) {
  auto re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  return [re](const Json& value, const Context&) {
    if (!value.is_string()) {
      throw dcf::TypeError("A pattern applies to texts, not to " + toolbox::py_repr(value));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (!std::regex_search(text, *re, std::regex_constants::match_continuous)) {
      throw ValidationError(std::string(messages::PATTERN_MISMATCH));
    }
  };
}

}  // namespace dcf::config::schema
