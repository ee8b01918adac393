#pragma once

#include "toolbox/json.hpp"

namespace dcf::ocpp {

// Equality of JSON values as values: objects with the same members and equal values whatever
// their order, arrays element by element, numbers by value (1 equals 1.0), and a boolean never
// equal to a number. The value model's own == follows member order, which is not enough here.
bool json_equal(const toolbox::Json& a, const toolbox::Json& b);

}  // namespace dcf::ocpp
