#pragma once

#include "config/schema/schema.hpp"
#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::morlan::webserver::blueprints {

// ActionOCPPGeneralSchema: {"ocpp": 0 or 1, "ocpp_addr": text, "ocpp_id": text}, all required.
const config::schema::Schema& action_ocpp_general_schema();
// ActionOCPPFreemodeSchema: {"ocpp_freemode": 0 or 1, required; "ocpp_freemode_rfid": text},
// with validate_ocpp_freemode_rfid once every field passed.
const config::schema::Schema& action_ocpp_freemode_schema();
// Free mode on needs a tag that is not the empty text: "ocpp_freemode_rfid is required when
// ocpp_freemode is active." under "ocpp_freemode_rfid".
void validate_ocpp_freemode_rfid(const toolbox::Json& data, const config::schema::Context& ctx);

// POST "/ocpp/general" (view action_ocpp_general) and "/ocpp/freemode" (view
// action_ocpp_freemode): the OCPP tab's settings, written one after the other in the main
// process, the first failure ending the request. The general route writes the central system's
// address, the identity, then the OCPP switch; the free-mode route the switch, then the tag of
// connector 0 when one was sent. Returns `bp`. `api`: the process's command API unless given.
dcf::webserver::framework::Blueprint& register_project_ocpp_routes(
    dcf::webserver::framework::Blueprint& bp, const dcf::api::ChargeboxApi* api = nullptr);

}  // namespace dcf::morlan::webserver::blueprints
