#pragma once

#include <string>

namespace dcf::evse {

// The two kinds of device reset of a charging process: HARD through both devices' reset lines,
// SOFT by the module's software reset and the power stage's idle state.
enum class ResetType { HARD, SOFT };

// "Hard", "Soft".
const char* reset_type_value(ResetType type);
// The qualified name that messages show: "ResetType.HARD", "ResetType.SOFT"; the number for a
// value that is no member.
std::string reset_type_name(ResetType type);

}  // namespace dcf::evse
