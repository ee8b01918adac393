#pragma once

#include <string>
#include <string_view>

namespace dcf::toolbox {

// A new random (version 4) UUID in its canonical text form: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string new_uuid4();

// Whether `text` has exactly that canonical form (any version, lower case only).
bool is_canonical_uuid(std::string_view text);

}  // namespace dcf::toolbox
