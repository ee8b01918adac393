#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dcf::toolbox {

// Every byte outside the unreserved set (ASCII letters, digits, "-", ".", "_", "~") as %XX
// with upper-case hex digits; a URL part made with it can never end early.
std::string percent_encode(std::string_view text);

// The text with every %XX escape (either case of hex digits) decoded to its byte; nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace dcf::toolbox
