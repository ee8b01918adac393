#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// one) and sends it through the command API; refused input answers 400 with the refusal's form
// below, whether the route's schema or the supervisor refused it (a command's refusal comes back
// as api::ApiRefusal, its names turned into the body's by the route's FieldNames); any other
// failure of the command API 500 {"error": <its text>}, anything else is the framework's own
// answer (415 or 400 from the JSON reader, 500 otherwise); success is 200 {"msg": <the route's
// text>}.
//
// Every failure answers {"error": <a text>}; refused input adds "fields", each refused member to
// its message ({"static_ip": "Not a dotted IPv4 address."}): a member of a nested record is named
// "<member>.<its member>", a fault of a nested record as a whole by the record's member, one of
// the body as a whole "_schema", and a member's several messages are joined by a blank. The text
// lists them as "<name>: <message>" (the message alone for "_schema"), joined by "; ".
namespace dcf::webserver::blueprints::setup_tabs {

// The 400 answer of refused input, as above: of a refusal, or of its error map.
framework::Response refused_input(const config::schema::ValidationError& refusal);
framework::Response refused_input(const toolbox::Json& error_map);

// How a route's body names what its commands' refusals name (a property of the store or a
// command's argument): that name to the body's member, or to "" when the refused record's members
// are the body's own members. A name not listed is the body's as it stands.
using FieldNames = std::map<std::string, std::string, std::less<>>;

// A command's refusal with its names as `names` turn them into the body's.
toolbox::Json body_error_map(const toolbox::Json& error_map, const FieldNames& names);

// Makes a route's command from its request; may throw config::schema::ValidationError.
using CommandFactory = std::function<std::unique_ptr<api::ApiCommand>(framework::Request&)>;

// The request's body read as JSON (strictly) and loaded with `schema`: the validated record.
toolbox::Json load_body(framework::Request& request, const config::schema::Schema& schema);

// The view of an action route: sends the command of `make_command` through `api` (the process's
// command API unless given) and answers as the convention says.
framework::View action_view(CommandFactory make_command, std::string success_text,
                            const api::ChargeboxApi* api, FieldNames field_names = {});

// Makes a route's commands, all of them before the first is sent; may throw
// config::schema::ValidationError.
using CommandsFactory =
    std::function<std::vector<std::unique_ptr<api::ApiCommand>>(framework::Request&)>;

// What a route does once its commands succeeded, given them and their results in order. A save
// that may restart the station gives whether it does: its answer carries that as "restart" (true
// or false) beside "msg".
using AfterCommands =
    std::function<std::optional<bool>(const std::vector<std::unique_ptr<api::ApiCommand>>& commands,
                                      const std::vector<toolbox::Json>& results)>;

// The view of an action route that sends several commands on one command API, each once the one
// before it was answered. A failing command answers 500 (400 when it refused its input) and the
// commands after it are not sent; what the ones before it changed stays, so a route's schema
// refuses, before the first is sent, what its store would refuse in a later one. `after_commands`,
// when given, runs once every command succeeded; its failures are the framework's.
framework::View actions_view(CommandsFactory make_commands, std::string success_text,
                             const api::ChargeboxApi* api, AfterCommands after_commands = {},
                             FieldNames field_names = {});

// Makes a route's command from its body as `schema` loaded it, and the request's path.
using BodyCommandFactory = std::function<std::unique_ptr<api::ApiCommand>(
    const toolbox::Json& valid, framework::Request& request)>;

// The view of an action route whose JSON body is loaded with `schema` (declared once, static).
framework::View body_action_view(const config::schema::Schema& schema,
                                 BodyCommandFactory make_command, std::string success_text,
                                 const api::ChargeboxApi* api, FieldNames field_names = {});

// The station's connector count: the application's "N_CONNECTORS"; dcf::TypeError when that is
// not a whole number.
std::int64_t connector_count(const framework::Request& request);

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
