#pragma once

#include "toolbox/json.hpp"

namespace dcf::cloudiot {

// A copy of a direct-method payload or answer fit for a log line, at any depth: the value of a
// member named "password" or "user" and the "value" of an object whose "property" names a secret
// property written as "***", and every text passed through the log's secret mask (the password of a
// URL with a user, among others). The value handed on is never this copy.
toolbox::Json mask_payload(const toolbox::Json& value);

}  // namespace dcf::cloudiot
