#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// POST "/home/reboot" (endpoint "reboot"): files an unchecked reboot request, reason
// "setup_interface", due in 2 s, with this process's reboot scheduler, and answers
// {"msg": "Reboot has been scheduled!"}. The body is not read.
void register_shared_home_routes(framework::Blueprint& bp);

}  // namespace dcf::webserver::blueprints::setup_tabs
