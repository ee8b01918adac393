#pragma once

#include <string>
#include <string_view>

namespace dcf::log {

inline constexpr std::string_view kSecretMask = "***";

// The text with every secret in it replaced by "***": values of password, pass phrase, secret,
// token, key and signature settings (as name=value, name: value, 'name': 'value' or
// "name": "value", as in connection strings and printed configurations) and the password of a
// URL's user part. Use it on any text that may carry a secret before it is logged or shown.
std::string mask_secrets(std::string_view text);

}  // namespace dcf::log
