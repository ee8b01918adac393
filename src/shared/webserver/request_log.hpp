#pragma once

#include <string>
#include <string_view>

#include "toolbox/json.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"

// The request and response lines of the set-up process, with credentials filtered out: the
// session cookie, authorisation, the CSRF token, typed and shown passwords never reach a log.
namespace dcf::webserver {

// Whether a header, form field or JSON member carries a credential: its name contains "pass",
// "secret" or "token" in any letter case (and, for headers, it is "Cookie" or "Authorization").
bool is_credential_name(std::string_view name);
bool is_credential_header(std::string_view name);

// The value with every member, at any depth, whose name carries a credential left out.
toolbox::Json without_credentials(const toolbox::Json& value);

// "Request - Method: GET, Path: /x, Headers: {'Host': '...', ...}, Body: N/A". The body is
// written for POST, PUT and PATCH when it is form-encoded or JSON (filtered, in its own
// syntax); any other body, and the body of other methods, is "N/A".
std::string request_log_line(const framework::Request& request);

// "Response - Status: 200 OK, Data: <JSON, filtered>", "Data: N/A" for a body that is not JSON,
// or "Response - Status: 200 OK (Direct Passthrough Mode)" for content sent from its source.
std::string response_log_line(const framework::ResponseRecord& response);

}  // namespace dcf::webserver
