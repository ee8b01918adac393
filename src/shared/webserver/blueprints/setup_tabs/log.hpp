#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// GET "/log_file" (endpoint "download_log_file"): the file named by the application's project
// setting "LOG_FILE", sent from disk as an attachment under its last path component. A missing
// file ends the request with the framework's internal-error answer.
void register_shared_setup_log_routes(framework::Blueprint& bp);

}  // namespace dcf::webserver::blueprints::setup_tabs
