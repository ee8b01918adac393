#pragma once

#include <string>
#include <string_view>

#include "src/authorization/records.hpp"

// The stored text of a request: one line of JSON in the system's form, members in field order,
// absent values as null, the bound card with all four of its fields and its registration time in
// ISO 8601 ("2024-05-01T10:20:30", microseconds and offset only when present).
namespace dcf::authorization {

std::string write_auth_request(const AuthRequest& request);

// Reads a stored text back. Only the card's "reg_timestamp" is read as a date-time. Integers and
// floats are told apart (an integer field refuses 1.0; a stamp accepts 712), unknown members are
// dropped, a missing stamp reads as the clock's current reading, a missing optional member as
// absent. Text that is not JSON fails with the reader's dcf::ValueError; a missing required
// member or a value of the wrong type with a dcf::TypeError that names the member by its path
// ("rfid_transaction.rfid_tag.tag_id").
AuthRequest read_auth_request(std::string_view text);

}  // namespace dcf::authorization
