#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/percent_encoding.hpp"

// Percent-encoding and the form-encoded body format, as browsers write them.
namespace dcf::webserver::framework {

// Name-value pairs in the order received; a name may repeat.
using FormFields = std::vector<std::pair<std::string, std::string>>;

using toolbox::percent_encode;

// %XX decoded (a "%" not followed by two hexadecimal digits stays as it is); with
// `plus_as_space`, "+" becomes a blank, as in query strings and form bodies.
std::string percent_decode(std::string_view text, bool plus_as_space);

// "a=1&b=x+y" into its pairs, decoded; a part without "=" is a name with an empty value;
// empty parts are skipped.
FormFields parse_form_fields(std::string_view text);

// The pairs written back in the same format.
std::string encode_form_fields(const FormFields& fields);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

}  // namespace dcf::webserver::framework
