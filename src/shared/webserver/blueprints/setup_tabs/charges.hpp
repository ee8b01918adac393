#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// GET "/charges" (endpoint "get_charges"): the charge history as a JSON array of rows, each value
// as its text (system::charge_row_texts): the whole history oldest first, or with "?limit=<n>"
// (and "&offset=<m>") the page of at most n rows from the m-th newest on, newest first. A limit
// below 1, an offset below 0, anything that is no whole number, or an offset without a limit:
// 400 {"error": <why>}. A page reads only its own records; the whole history, and a page of
// more than a few hundred rows, is written to a temporary file a batch of rows at a time and sent
// from there (removed once the request is over).
// GET "/charges/download_csv" (endpoint "download_csv"): the same rows as a CSV attachment named
// "datetime_charges.csv", written to a new temporary file that is removed once the request is
// over, also when sending it fails; a failed removal prints "Could not remove temp file: <why>".
void register_shared_charges_routes(framework::Blueprint& bp);

}  // namespace dcf::webserver::blueprints::setup_tabs
