#pragma once

#include "toolbox/json.hpp"

// The charge-point endpoint's boundary between the wire's camelCase payload keys and the
// snake_case names of handlers and payload records.
namespace dcf::ocpp {

using toolbox::Json;

// Each returns a new value of the kind it was given, maps and lists rebuilt at every depth in
// input order; anything else comes back as it is. Only keys change, never values. When two keys
// of one map convert to the same text, the entry stands in the place of the first with the value
// of the last.

// "chargePointVendor" -> "charge_point_vendor", "firmwareURL" -> "firmware_url",
// "phaseA" -> "phasea" (a final capital is not split off).
Json camel_to_snake_case(const Json& data);

// "charge_point_vendor" -> "chargePointVendor", "soc_limit" -> "SoCLimit" (every "soc" becomes
// "SoC", also inside a word), "_private" -> "Private".
Json snake_to_camel_case(const Json& data);

// The value without the map entries and list items that are null, at every depth; a map or list
// emptied that way stays.
Json remove_nones(const Json& data);

}  // namespace dcf::ocpp
