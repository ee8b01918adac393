#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::webserver::blueprints::setup_tabs {

// POST "/system/access_point_pass" (only when `is_morlan` is false), "/system/language",
// "/system/phase_map", "/system/timezone" and "/system/credentials" (views
// update_access_point_pass, update_language, update_phase_map, update_timezone,
// update_credentials): the station-wide settings of the System tab, each written in the main
// process as its schema loaded it. The credentials route writes the user name, then the
// password, then asks for a reboot with the reason "network". `api`: the process's command API
// unless given.
void register_shared_system_routes(framework::Blueprint& bp, bool is_morlan = false,
                                   const api::ChargeboxApi* api = nullptr);

}  // namespace dcf::webserver::blueprints::setup_tabs
