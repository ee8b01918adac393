#pragma once

#include <string_view>

// The fixed English messages of the object-schema library. Callers (the cloud, the set-up
// pages) receive them in error maps, so their wording is part of the system's interface.
namespace dcf::config::schema::messages {

inline constexpr std::string_view REQUIRED = "Missing data for required field.";
inline constexpr std::string_view NULL_VALUE = "Field may not be null.";
inline constexpr std::string_view UNKNOWN = "Unknown field.";
inline constexpr std::string_view INVALID_INPUT = "Invalid input type.";
inline constexpr std::string_view INVALID_INTEGER = "Not a valid integer.";
inline constexpr std::string_view INVALID_NUMBER = "Not a valid number.";
inline constexpr std::string_view NUMBER_TOO_LARGE = "Number too large.";
inline constexpr std::string_view SPECIAL_NUMBER =
    "Special numeric values (nan or infinity) are not permitted.";
inline constexpr std::string_view INVALID_BOOLEAN = "Not a valid boolean.";
inline constexpr std::string_view INVALID_STRING = "Not a valid string.";
inline constexpr std::string_view INVALID_LIST = "Not a valid list.";
inline constexpr std::string_view PATTERN_MISMATCH = "String does not match expected pattern.";

}  // namespace dcf::config::schema::messages
