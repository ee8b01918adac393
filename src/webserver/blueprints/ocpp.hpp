#pragma once

#include <string_view>

#include "config/schema/schema.hpp"
#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::morlan::webserver::blueprints {

// ActionOCPPGeneralSchema: {"ocpp": 0 or 1, "ocpp_addr": text, "ocpp_id": text}, all required,
// with validate_ocpp_address once every field passed.
const config::schema::Schema& action_ocpp_general_schema();
// The central system's address is one the OCPP client can open (ws:// or wss://, a host, an
// optional port and path), or empty while OCPP is off: else OCPP_ADDRESS_REFUSED under
// "ocpp_addr". An address stored in another form before still loads and shows as it is.
inline constexpr std::string_view OCPP_ADDRESS_REFUSED =
    "Not a central system address: ws://host[:port]/path or wss://host[:port]/path.";
void validate_ocpp_address(const toolbox::Json& data, const config::schema::Context& ctx);
// ActionOCPPFreemodeSchema: {"ocpp_freemode": 0 or 1, required; "ocpp_freemode_rfid": text},
// with validate_ocpp_freemode_rfid once every field passed.
const config::schema::Schema& action_ocpp_freemode_schema();
// Free mode on needs a tag that is not the empty text: FREE_MODE_TAG_MISSING under
// "ocpp_freemode_rfid", worded for the installer who left the field empty.
inline constexpr std::string_view FREE_MODE_TAG_MISSING =
    "Enter the ID tag that charges run under in free mode.";
void validate_ocpp_freemode_rfid(const toolbox::Json& data, const config::schema::Context& ctx);

// POST "/ocpp/general" (view action_ocpp_general) and "/ocpp/freemode" (view
// action_ocpp_freemode): the OCPP tab's settings, written one after the other in the main
// process, the first failure ending the request. The general route writes the central system's
// address, the identity, then the OCPP switch; the free-mode route the switch, then the tag of
// connector 0 when one was sent. Returns `bp`. `api`: the process's command API unless given.
dcf::webserver::framework::Blueprint& register_project_ocpp_routes(
    dcf::webserver::framework::Blueprint& bp, const dcf::api::ChargeboxApi* api = nullptr);

}  // namespace dcf::morlan::webserver::blueprints
