#pragma once

#include <string>

#include "config/schema/schema.hpp"
#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::webserver::blueprints::setup_tabs {

// The RFID tab's input schemas.
const config::schema::Schema& rfid_enabled_schema();       // {"rfid_enable": boolean}
const config::schema::Schema& rfid_antenna_gain_schema();  // {"antenna_gain": text}
const config::schema::Schema& rfid_register_schema();      // {"rfid_register_tag": text}
const config::schema::Schema& rfid_add_schema();           // {"tag_name": text, "tag_id": text}

// POST, in this order: "/rfid/register", "/rfid/enable", "/rfid/add", "/rfid/delete/<rfid_tag>",
// "/rfid/rfid_autocalibrate", "/rfid/antenna_gain" (views register, enable, add,
// delete_rfid_tag, rfid_autocalibrate, antenna_gain), each one command to the RFID service or
// the store of the main process. "rfid_enable" is written into `rfid_enable_section`, the
// antenna gain (a whole number 0 to 7, sent as text) into "RFID". `api`: the process's command
// API unless given.
void register_shared_rfid_routes(framework::Blueprint& bp, const std::string& rfid_enable_section,
                                 const api::ChargeboxApi* api = nullptr);

}  // namespace dcf::webserver::blueprints::setup_tabs
