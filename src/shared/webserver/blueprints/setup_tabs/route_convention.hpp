#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/command.hpp"
#include "config/schema/schema.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

// The convention of the set-up page's action routes. Guards, outermost first: the log-in, the
// CSRF header (both the framework's, before the view), then the connector-id check where a route
// asks for it. The view then builds its command (reading and loading the JSON body where it has
// one) and sends it through the command API; a refused body answers 400 {"error": <the error
// map's printed form>}, a failure of the command API 500 {"error": <its text>}, anything else is
// the framework's own answer (415 or 400 from the JSON reader, 500 otherwise); success is 200
// {"msg": <the route's text>}.
namespace dcf::webserver::blueprints::setup_tabs {

// Makes a route's command from its request; may throw config::schema::ValidationError.
using CommandFactory = std::function<std::unique_ptr<api::ApiCommand>(framework::Request&)>;

// The request's body read as JSON (strictly) and loaded with `schema`: the validated record.
toolbox::Json load_body(framework::Request& request, const config::schema::Schema& schema);

// The view of an action route: sends the command of `make_command` through `api` (the process's
// command API unless given) and answers as the convention says.
framework::View action_view(CommandFactory make_command, std::string success_text,
                            const api::ChargeboxApi* api);

// Makes a route's command from its body as `schema` loaded it, and the request's path.
using BodyCommandFactory = std::function<std::unique_ptr<api::ApiCommand>(
    const toolbox::Json& valid, framework::Request& request)>;

// The view of an action route whose JSON body is loaded with `schema` (declared once, static).
framework::View body_action_view(const config::schema::Schema& schema,
                                 BodyCommandFactory make_command, std::string success_text,
                                 const api::ChargeboxApi* api);

// Wraps a view whose path carries <int:connector_id>: an id that is not below the application's
// "N_CONNECTORS" is answered 400 {"error": "Invalid connector ID <id>"} before the body is read.
// A connector count that is not a whole number fails the request (the framework's 500).
framework::View validate_connector_id(framework::View view);

// Adds an action route: POST only, behind the log-in and the CSRF header check.
void add_action_route(framework::Blueprint& bp, std::string rule, std::string view_name,
                      framework::View view);

// 1 for true, 0 for false: how the station's settings store a switch.
inline int as_switch(const toolbox::Json& validated) {
  return validated.get<bool>() ? 1 : 0;
}

}  // namespace dcf::webserver::blueprints::setup_tabs
