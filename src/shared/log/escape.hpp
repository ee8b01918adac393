#pragma once

#include <string>
#include <string_view>

namespace dcf::log {

// Appends `text` with every control character and every Unicode line break written as an escape,
// so that text from outside can never start a line of its own, end a line early or drive a
// terminal: \n, \r and \t, \xNN for the other C0 characters and DEL, \u0080 to \u009f for the
// C1 characters in UTF-8, \u2028 and \u2029 for the line and paragraph separators (which
// viewers and JSON-reading tools take as line ends). Anything else, invalid UTF-8 included, is
// appended unchanged.
void append_escaped(std::string& out, std::string_view text);

// Whether `text` holds a character that append_escaped writes as an escape: a control character
// or a line or paragraph separator.
bool has_control_character(std::string_view text);

}  // namespace dcf::log
