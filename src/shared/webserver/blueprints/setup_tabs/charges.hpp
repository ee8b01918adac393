#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// GET "/charges" (endpoint "get_charges"): the charge history, oldest first, as a JSON array.
// GET "/charges/download_csv" (endpoint "download_csv"): the same rows as a CSV attachment named
// "datetime_charges.csv", written to a new temporary file that is removed once the request is
// over, also when sending it fails; a failed removal prints "Could not remove temp file: <why>".
void register_shared_charges_routes(framework::Blueprint& bp);

}  // namespace dcf::webserver::blueprints::setup_tabs
