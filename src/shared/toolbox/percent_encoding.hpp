#pragma once

#include <string>
#include <string_view>

namespace dcf::toolbox {

// Every byte outside the unreserved set (ASCII letters, digits, "-", ".", "_", "~") as %XX
// with upper-case hex digits; a URL part made with it can never end early.
std::string percent_encode(std::string_view text);

}  // namespace dcf::toolbox
