#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dcf::cloudiot::hub_protocol {

// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex digits):
// the form of the hub's token fields and of the names and values of a message's property bag.
std::string url_quote(std::string_view text);

// Decodes %XX escapes (either case of hex digit); "+" stays "+". Nothing for a "%" that is not
// followed by two hex digits.
std::optional<std::string> url_unquote(std::string_view text);

}  // namespace dcf::cloudiot::hub_protocol
