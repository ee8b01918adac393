#pragma once

#include <compare>

#include "toolbox/json.hpp"

// Number rules of the schema validator, on JSON numbers (integers of either sign and doubles).
namespace dcf::ocpp {

// The order of two numbers by their exact values (an integer against a double included);
// unordered when either is NaN.
std::partial_ordering compare_numbers(const toolbox::Json& a, const toolbox::Json& b);

// Whether value is a whole multiple of divisor (a positive finite number), exact in decimal: each
// double stands for its shortest round-trip text, so 10.1 is a multiple of 0.1. NaN and the
// infinities are multiples of nothing; zero is a multiple of everything.
bool is_multiple_of(const toolbox::Json& value, const toolbox::Json& divisor);

}  // namespace dcf::ocpp
