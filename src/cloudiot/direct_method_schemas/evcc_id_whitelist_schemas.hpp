#pragma once

#include <string>
#include <vector>

#include "config/schema/schema.hpp"
#include "toolbox/json.hpp"

// The payload schemas of the EVCC-ID whitelist commands. Each is made for one command, with the
// connector's list as it stands; the duplicate and existence tests run only for an "evcc_id"
// that passed its field's own rules, so "evcc_id" gets at most one message.
namespace dcf::morlan::cloudiot {

// The "evcc_id" texts of a whitelist's entries, in its order.
std::vector<std::string> whitelist_ids(const toolbox::Json& whitelist);

// An entry to add: "evcc_id" (1 to 16 hexadecimal digits) and "desc", both required, as the
// whitelist setting's entries; "evcc_id '<id>' already exists in whitelist" when it is one of
// `existing_evcc_ids` (exact text).
dcf::config::schema::Schema evcc_id_whitelist_set_schema(
    std::vector<std::string> existing_evcc_ids);

// An entry to remove: "evcc_id", required text of any form; "evcc_id '<id>' does not exist"
// unless it is one of `valid_evcc_ids` (exact text).
dcf::config::schema::Schema evcc_id_whitelist_remove_schema(
    std::vector<std::string> valid_evcc_ids);

}  // namespace dcf::morlan::cloudiot
