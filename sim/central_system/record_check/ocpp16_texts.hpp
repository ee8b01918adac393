#pragma once

#include <string_view>

// Lists of the OCPP 1.6 and OCPP-J 1.6 texts, as the standard's documents give them, for the
// record's checks; written apart from the station's own vocabulary.
namespace dcf::sim::central_system {

// One of the ten error codes of OCPP-J 1.6 ("FormationViolation", not a later version's
// "FormatViolation").
bool is_ocppj16_error_code(std::string_view code);

// One of the 28 actions of the OCPP 1.6 message set, whichever side sends it.
bool is_ocpp16_action(std::string_view action);

// One of the 11 actions that the security extension of OCPP 1.6 adds.
bool is_security_extension_action(std::string_view action);

}  // namespace dcf::sim::central_system
