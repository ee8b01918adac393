#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// D-Bus type signatures: "s", "a{sv}", "(ii)", "aya{sv}".
namespace dcf::bluetooth::dbus {

// The length of the complete type that starts at `pos` of `signature`. Throws dcf::ValueError
// naming the signature when none starts there.
std::size_t complete_type_length(std::string_view signature, std::size_t pos = 0);

// Whether `signature` is exactly one complete type.
bool is_single_type(std::string_view signature);

// The complete types of a signature in order ("aya{sv}" gives "ay" and "a{sv}"); empty for "".
// Throws dcf::ValueError for a signature that is not a sequence of complete types.
std::vector<std::string> split_signature(std::string_view signature);

}  // namespace dcf::bluetooth::dbus
