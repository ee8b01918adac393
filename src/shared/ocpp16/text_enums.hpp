#pragma once

#include "ocpp/v16/text_enum.hpp"

// The text enumerations of the OCPP client follow the rules of the OCPP 1.6 vocabulary: a member
// equals its text, is written to JSON as its text and is found from its exact text. Bringing the
// rules into this namespace lets argument-dependent look-up find them for the enumerations
// declared here, so nlohmann's integer mapping of enums is never used by mistake.
namespace dcf::ocpp16 {

using ocpp::v16::enum_from_text;
using ocpp::v16::find_by_text;
using ocpp::v16::from_json;
using ocpp::v16::operator==;
using ocpp::v16::to_json;
using ocpp::v16::to_string;
using ocpp::v16::wire_text;

}  // namespace dcf::ocpp16
