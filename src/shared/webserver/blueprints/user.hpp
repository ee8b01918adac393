#pragma once

#include <memory>
#include <string_view>

#include "webserver/framework/routing.hpp"
#include "webserver/login_limit.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::webserver::blueprints {

// Adds "/login" (GET, POST) and "/logout" (GET) to the group, which must be the one named
// "setup": every redirect to the log-in page is built from the endpoint "setup.login". Neither
// route needs a log-in. The log-in accepts the master pair of the application's project
// settings, else the configured pair (NETWORK user_id and user_pass) asked from the main
// process through the command API; a log-in of the configured user with the installation's
// default password (the project setting "FACTORY_PASSWORD") owes a password of its own (see
// own_password.hpp). 5 failed log-ins from one address within 5 minutes refuse that address's
// log-ins for 5 minutes. `limiter` and `api` (the process's command API unless given) are for
// tests.
void register_shared_user_routes(framework::Blueprint& bp,
                                 std::shared_ptr<LoginLimiter> limiter = nullptr,
                                 const api::ChargeboxApi* api = nullptr);

// Whether a "next" address is a path on this server: one "/" not followed by "/" or "\", and no
// control character.
bool is_local_path(std::string_view next);

}  // namespace dcf::webserver::blueprints
