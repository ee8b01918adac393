#pragma once

#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::config {

// Whether the property holds a password or a token (user_pass, access_point_pass, wifisecret,
// sastoken). Decided by name alone, so that every section holding such a name is covered.
bool is_secret_property(std::string_view pty);

// The printed form of a value for a log line: the log facility's mask for a secret property, else
// the value's printed form (texts unquoted at the top level).
std::string loggable_value(std::string_view pty, const toolbox::Json& value);

}  // namespace dcf::config
