#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "toolbox/json.hpp"

// The printed forms of values, as the system's log lines and messages show them: True, False,
// None, 5, 5.0, 'abc', [1, 2], {'a': 1}.
namespace dcf::toolbox {

// The printed form of a value: texts quoted ('abc', "it's"), also at the top level.
std::string py_repr(const Json& value);
void append_py_repr(std::string& out, const Json& value);

// The same, except that a text at the top level is shown as it is, without quotes.
std::string py_str(const Json& value);

// The printed form of a list of pairs of texts, which the JSON value model cannot tell from a
// list of lists: [('a', 'b'), ('c', "it's")]; [] when empty.
std::string py_repr_pairs(std::span<const std::pair<std::string, std::string>> pairs);

// The quoted form of one text: single quotes unless the text holds a single quote and no double
// quote; backslash escapes for the quote, the backslash, \t \n \r, and \xNN, \uNNNN or
// \UNNNNNNNN for characters that do not print. A byte that is not UTF-8 shows as \xNN.
std::string py_repr_str(std::string_view text);
void append_py_repr_str(std::string& out, std::string_view text);

// The printed form of a byte string: b'\x00\x01', b'abc', b"it's"; the quote rule and the escapes
// of texts, and \xNN for every byte outside 0x20 to 0x7E.
std::string py_repr_bytes(std::span<const std::uint8_t> bytes);
void append_py_repr_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// A floating-point number in its shortest round-trip digits, always with a point or an exponent:
// positional from 1e-4 up to below 1e16 ("5.0", "0.0001", "9999999999999998.0"), otherwise
// exponent form with a sign and at least two digits ("1e-05", "1.5e-07", "1e+16"); "-0.0",
// "nan", "inf", "-inf".
std::string format_float(double value);
void append_float(std::string& out, double value);
// The same text written at `p`, which has room for FLOAT_TEXT_MAX characters; returns its end.
inline constexpr std::size_t FLOAT_TEXT_MAX = 32;
char* write_float(char* p, double value);

}  // namespace dcf::toolbox
