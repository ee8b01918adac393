#pragma once

#include "api/chargebox.hpp"
#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// GET "/log_file" (endpoint "download_log_file"): the file named by the application's project
// setting "LOG_FILE", sent from disk as an attachment under its last path component. A missing
// file ends the request with the framework's internal-error answer.
// POST "/log/ticket" (endpoint "live_log_ticket", logged-in, CSRF header): {"ticket": <text>}, a
// ticket that opens the live log once, within its lifetime, from a page of "http://<Host>" (the
// request's Host header; 400 without one) while the session that asked lives; the session's
// streams close when it ends. `api` (the process's own when null) carries the volatile server
// the live-log server reads the ticket and the session's record from.
void register_shared_setup_log_routes(framework::Blueprint& bp,
                                      const api::ChargeboxApi* api = nullptr);

}  // namespace dcf::webserver::blueprints::setup_tabs
