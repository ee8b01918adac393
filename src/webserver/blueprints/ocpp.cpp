/*
 * Registers two setup routes, one for the general OCPP settings and one for free mode. Each
 * request body is loaded against a schema that combines field rules with a validator over the
 * whole body. The valid data then becomes a list of setting commands, which the shared actions
 * view receives together with the success text and the API object.
 */
#include "src/webserver/blueprints/ocpp.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/validators.hpp"
#include "ocpp16/managers/central_system_websocket.hpp"
#include "src/api/ocpp_setting_command.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"

namespace dcf::morlan::webserver::blueprints {

namespace framework = dcf::webserver::framework;
namespace schema = config::schema;
namespace setup_tabs = dcf::webserver::blueprints::setup_tabs;
using morlan::api::SetOcppSettingCommand;
using toolbox::Json;

namespace {

using Commands = std::vector<std::unique_ptr<dcf::api::ApiCommand>>;

// Limiting the switch to 0 and 1 lets the code below treat anything other than 1 as off.
schema::Field switch_field(const char* name) {
  return schema::integer(name).required().validate(schema::one_of({0, 1}));
}

}  // namespace

// Relies on both fields being present and the address being a text, as the schema's required
// fields demand. An empty address passes only with the switch at 0; a non-empty one is parsed even
// then.
void validate_ocpp_address(const Json& data, const schema::Context&) {
  const std::string& address = data.at("ocpp_addr").get_ref<const std::string&>();
  // No address is no central system: the station tries none while OCPP is off.
  if (address.empty() && data.at("ocpp") == 0) {
    return;
  }
  // Only whether parsing throws matters, so the result is dropped. The parser's error becomes a
  // validation error tied to the ocpp_addr field.
  try {
    (void)ocpp16::parse_websocket_uri(address);
  } catch (const ocpp16::InvalidURI&) {
    throw schema::ValidationError(std::string(OCPP_ADDRESS_REFUSED), "ocpp_addr");
  }
}

void validate_ocpp_freemode_rfid(const Json& data, const schema::Context&) {
  const auto tag = data.find("ocpp_freemode_rfid");
  // With free mode on, a missing tag and an empty one are refused alike. The end test must come
  // first, since the iterator may not be dereferenced there.
  if (data.at("ocpp_freemode") == 1 && (tag == data.end() || *tag == "")) {
    throw schema::ValidationError(std::string(FREE_MODE_TAG_MISSING), "ocpp_freemode_rfid");
  }
}

const schema::Schema& action_ocpp_general_schema() {
  static const schema::Schema s({switch_field("ocpp"), schema::string("ocpp_addr").required(),
                                 schema::string("ocpp_id").required()},
                                {.schema_validators = {validate_ocpp_address}});
  return s;
}

// The tag is not marked required, because the need for it depends on the switch; the validator
// decides that.
const schema::Schema& action_ocpp_freemode_schema() {
  static const schema::Schema s(
      {switch_field("ocpp_freemode"), schema::string("ocpp_freemode_rfid")},
      {.schema_validators = {validate_ocpp_freemode_rfid}});
  return s;
}

framework::Blueprint& register_project_ocpp_routes(framework::Blueprint& bp,
                                                   const dcf::api::ChargeboxApi* api) {
  // The view functions keep references to these schemas after this function has returned. That
  // works because both are function-local statics; a local copy would leave the references
  // dangling.
  const schema::Schema& general = action_ocpp_general_schema();
  const schema::Schema& freemode = action_ocpp_freemode_schema();
  // The last function reduces the command results to one flag: false, true, false gives true, and
  // no true at all gives false, not an empty optional.
  setup_tabs::add_action_route(
      bp, "/ocpp/general", "action_ocpp_general",
      setup_tabs::actions_view(
          [&general](framework::Request& request) {
            const Json valid = setup_tabs::load_body(request, general);
            Commands commands;
            for (const char* name : {"ocpp_addr", "ocpp_id"}) {
              commands.push_back(
                  std::make_unique<SetOcppSettingCommand>(name, valid.at(name).get<std::string>()));
            }
            // The switch is stored as 0 or 1; its cloud write takes the text.
            commands.push_back(std::make_unique<SetOcppSettingCommand>(
                "ocpp", std::to_string(valid.at("ocpp").get<int>())));
            return commands;
          },
          "General OCPP settings changed successfully!", api,
          [](const Commands&, const std::vector<Json>& results) -> std::optional<bool> {
            // Each write answers whether it asked for a restart.
            return std::any_of(results.begin(), results.end(),
                               [](const Json& asked) { return asked == Json(true); });
          }));
  setup_tabs::add_action_route(
      bp, "/ocpp/freemode", "action_ocpp_freemode",
      setup_tabs::actions_view(
          [&freemode](framework::Request& request) {
            const Json valid = setup_tabs::load_body(request, freemode);
            Commands commands;
            // This switch is passed on as "true" or "false", unlike "ocpp" above, which is sent as
            // "0" or "1".
            commands.push_back(std::make_unique<SetOcppSettingCommand>(
                "ocpp_freemode", valid.at("ocpp_freemode") == 1 ? "true" : "false"));
            // Free mode off may come without a tag: the stored one stays.
            if (const auto tag = valid.find("ocpp_freemode_rfid"); tag != valid.end()) {
              // The setting's name ends in _0 while the form field's does not; the pair in the
              // route's last argument links the two. A tag that is present but empty is still
              // queued, as an empty text.
              commands.push_back(std::make_unique<SetOcppSettingCommand>("ocpp_freemode_rfid_0",
                                                                         tag->get<std::string>()));
            }
            return commands;
          },
          "Freemode OCPP settings successfully changed!", api, {},
          {{"ocpp_freemode_rfid_0", "ocpp_freemode_rfid"}}));
  return bp;
}

}  // namespace dcf::morlan::webserver::blueprints
