#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

// Reading the property tables: section name -> property name -> definition entry (an object
// with at least "default" and "common", and "reported" / "publish" where they apply).
namespace dcf::config {

using toolbox::Json;
// A connector id, counted from 0; none for a property held once for the station.
using ConnId = std::optional<int>;

// The entry of `pty` in `section`, or nullptr when the table lacks either (an empty entry
// counts as absent).
const Json* find_entry(const Json& table, std::string_view section, std::string_view pty);

// Whether the entry's flag is set, by the truth of its value (absent or null: not set).
bool flag_is_set(const Json& entry, std::string_view key);

// A connector id as messages print it: the number, or "None".
std::string conn_id_text(ConnId conn_id);

}  // namespace dcf::config
