#pragma once

#include <memory>

#include "webserver/framework/routing.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::morlan::webserver {

using Provider = std::shared_ptr<const dcf::webserver::WebserverProviderInterface>;

// The group "setup_entrypoint" (site root): GET "/" (endpoint "setup_entrypoint.main") renders
// "setup/main.html" with `render_data` from the provider, asked anew at every request, and
// `own_password_owed` for a session that must choose its own password first.
dcf::webserver::framework::Blueprint create_setup_entrypoint_blueprint(Provider provider);

// The group "setup" under "/api/setup": the generic reads, the log-in routes and the tabs' route
// sets in their fixed order. Sets the live power slider's bounds in UI_FIELDS to the static
// INTERNAL min_power_fb and max_power_fb; dcf::RuntimeError when the live list has no "power"
// record. `api` (the process's command API unless given) is for tests.
dcf::webserver::framework::Blueprint create_setup_blueprint(
    Provider provider, const dcf::api::ChargeboxApi* api = nullptr);

// GET "/<string:key>/<int:connector_id>" and "/<string:key>" (one endpoint "get_setup_data"):
// the tab's field values from the supervisor (200), or {"error": the command API's text} (500);
// a key that names no tab is answered 404 without a command.
void _register_generic_get_routes(dcf::webserver::framework::Blueprint& bp,
                                  const dcf::api::ChargeboxApi* api = nullptr);

}  // namespace dcf::morlan::webserver
