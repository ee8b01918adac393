#include "webserver/blueprints/setup_tabs/system.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/command_registry.hpp"
#include "config/configschema.hpp"
#include "config/schema/messages.hpp"
#include "system/reboot.hpp"
#include "system/timezone.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/response.hpp"
#include "webserver/own_password.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

namespace configschema = config::configschema;
namespace schema = config::schema;
using toolbox::Json;

// A route that writes the member `pty` of its validated body to `section` `pty`.
void add_setting_route(framework::Blueprint& bp, const char* pty, const char* view_name,
                       const schema::Schema& body_schema, const char* section,
                       const char* success_text, const api::ChargeboxApi* api) {
  const std::string property = pty;
  const std::string section_name = section;
  add_action_route(bp, "/system/" + property, view_name,
                   body_action_view(
                       body_schema,
                       [property, section_name](const Json& valid, framework::Request&) {
                         return std::make_unique<api::SetConfigCommand>(section_name, property,
                                                                        valid.at(property));
                       },
                       success_text, api));
}

// The time-zone body loaded with the store's schema, which leaves the member optional (the store
// loads its own stored zone through it); the route needs the member itself, null included.
Json load_timezone_body(framework::Request& request, const schema::Schema& timezone_schema) {
  const Json& body = request.get_json();
  if (!body.is_object() || body.contains("timezone")) {
    return timezone_schema.load(body);
  }
  Json errors = Json::object();
  errors["timezone"] = Json::array({schema::messages::REQUIRED});
  try {
    timezone_schema.load(body);
  } catch (const schema::ValidationError& e) {
    for (const auto& [key, messages] : e.messages().items()) {
      errors[key] = messages;
    }
  }
  throw schema::ValidationError(errors);
}

// The view, and after an answer of success every other logged-in session ended; this one owes
// no password of its own any more.
framework::View ending_other_logins(framework::View view) {
  return [view = std::move(view)](framework::Request& request) {
    framework::Response response = view(request);
    if (response.status == 200) {
      request.app().sessions().end_logged_in_except(request.session());
      own_password_stored(request);
    }
    return response;
  };
}

}  // namespace

void register_shared_system_routes(framework::Blueprint& bp, bool is_morlan,
                                   const api::ChargeboxApi* api) {
  if (!is_morlan) {
    add_setting_route(bp, "access_point_pass", "update_access_point_pass",
                      configschema::access_point_password_schema(), "NETWORK",
                      "Network access point password successfully changed!", api);
  }
  add_setting_route(bp, "language", "update_language", configschema::language_schema(), "BASIC",
                    "Language settings changed successfully!", api);
  add_setting_route(bp, "phase_map", "update_phase_map", configschema::phase_map_schema(), "BASIC",
                    "Phase Map configuration set properly!", api);

  // Built here, before any request: the zones are listed afresh at each check.
  auto timezone_schema = std::make_shared<const schema::Schema>(configschema::timezone_schema(
      [](const std::string& name) { return system::TimezoneSetter::timezone_exists(name); }));
  // The answer says whether the supervisor restarts the station for the zone: it applies a name
  // other than the zone in force to the system and restarts (a zone it looks up by itself, for
  // none, may restart it too, which is not known here). Judged before the zone is stored, so
  // that the supervisor's own run cannot change the zone in force first.
  add_action_route(
      bp, "/system/timezone", "update_timezone",
      [timezone_schema, api](framework::Request& request) {
        bool restarts = false;
        const framework::View save = actions_view(
            [&](framework::Request& r) {
              const Json valid = load_timezone_body(r, *timezone_schema);
              restarts = system::TimezoneSetter::restarts_for(valid.at("timezone"));
              std::vector<std::unique_ptr<api::ApiCommand>> commands;
              commands.push_back(std::make_unique<api::SetConfigCommand>("BASIC", "timezone",
                                                                         valid.at("timezone")));
              return commands;
            },
            "Timezone settings changed successfully!", api,
            [&restarts](const std::vector<std::unique_ptr<api::ApiCommand>>&,
                        const std::vector<Json>&) -> std::optional<bool> { return restarts; });
        return save(request);
      });

  // The password goes as it came: the store keeps only its hash, and commands never log values.
  // Once the new credentials are stored, no other browser stays logged in with the old ones
  // (and no live log stays open for it); the one that changed them keeps its session.
  add_action_route(bp, "/system/credentials", "update_credentials",
                   ending_other_logins(actions_view(
                       [](framework::Request& request) {
                         const Json valid = load_body(request, configschema::user_schema());
                         std::vector<std::unique_ptr<api::ApiCommand>> commands;
                         commands.push_back(std::make_unique<api::SetConfigCommand>(
                             "NETWORK", "user_id", valid.at("credential_user")));
                         commands.push_back(std::make_unique<api::SetConfigCommand>(
                             "NETWORK", "user_pass", valid.at("credential_password")));
                         return commands;
                       },
                       "Admin user settings changed successfully!", api,
                       [](const std::vector<std::unique_ptr<api::ApiCommand>>&,
                          const std::vector<Json>&) -> std::optional<bool> {
                         system::Reboot::instance().schedule_reboot({.reason = "network"});
                         return true;
                       },
                       {{"user_id", "credential_user"}, {"user_pass", "credential_password"}})));
}

}  // namespace dcf::webserver::blueprints::setup_tabs
