#pragma once

#include <string>
#include <string_view>

#include "config/schema/field.hpp"
#include "toolbox/json.hpp"

namespace dcf::config {

// The value a stored text stands for when its property's schema checks it. A text field checks
// the text itself: a password "12345678" or "true" is that text, not the number or truth value
// that reading it as JSON gives. "null" stays the null it was stored from where the field admits
// null; the other kinds read the text as the store's codec does.
toolbox::Json checked_form(const schema::Field* field, const std::string& text);

// Checks `value` as the store would keep it: its stored text, in its checked form, loaded
// through the property's schema with the external form off. schema::ValidationError with the
// schema's messages when refused; nothing for a property without a schema.
void check_stored_value(std::string_view pty, const toolbox::Json& value);

}  // namespace dcf::config
