#pragma once

#include <initializer_list>

#include "toolbox/json.hpp"

// Per-key arithmetic over maps of numbers (a voltage map times a current map gives a power map).
// Each function returns a new map, keys in the order first met; the inputs are not changed.
namespace dcf::toolbox {

// Every key of any map, with the sum of its values. Throws dcf::TypeError for a value that is
// not a number; nothing is returned then.
Json dict_sum(std::initializer_list<Json> args);

// Every key of any map, with the product of its values (a key that one map has keeps its value
// as it is). Throws dcf::TypeError for values that cannot be multiplied.
Json dict_mult(std::initializer_list<Json> args);

// Every key of `amperages`, with its current times the voltage under the same key. Throws
// dcf::KeyError for a key that `voltages` lacks.
Json calculate_power(const Json& amperages, const Json& voltages);

}  // namespace dcf::toolbox
