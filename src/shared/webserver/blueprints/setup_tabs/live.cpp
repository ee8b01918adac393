#include "webserver/blueprints/setup_tabs/live.hpp"

#include <memory>
#include <string>

#include "api/command_registry.hpp"
#include "config/schema/validators.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

namespace schema = config::schema;
using toolbox::Json;

int connector_of(const framework::Request& request) {
  return static_cast<int>(std::get<std::int64_t>(request.view_args().at("connector_id")));
}

const schema::Schema& switch_schema() {
  static const schema::Schema s({schema::boolean("value").required()});
  return s;
}

// The route of a switch of the connector: BASIC <pty> set to 1 or 0.
void add_switch_route(framework::Blueprint& bp, const char* pty, const char* view_name,
                      const char* success_text, const api::ChargeboxApi* api) {
  const std::string property = pty;
  add_action_route(bp, "/live/<int:connector_id>/" + property, view_name,
                   validate_connector_id(
                       body_action_view(switch_schema(),
                                        [property](const Json& valid, framework::Request& request) {
                                          return std::make_unique<api::SetConfigCommand>(
                                              "BASIC", property, as_switch(valid.at("value")),
                                              connector_of(request));
                                        },
                                        success_text, api, {{property, "value"}})));
}

}  // namespace

schema::Schema create_slider_action_schema(std::int64_t min_value, std::int64_t max_value) {
  return schema::Schema(
      {schema::integer("value").required().validate(schema::range(min_value, max_value))});
}

void register_shared_slider_route(framework::Blueprint& bp, const SliderField& slider_data,
                                  const api::ChargeboxApi* api) {
  const SliderField* slider = &slider_data;
  add_action_route(bp, "/live/<int:connector_id>/" + slider_data.id, "action_slider",
                   validate_connector_id(action_view(
                       [slider](framework::Request& request) {
                         const schema::Schema action_slider_schema =
                             create_slider_action_schema(slider->min_val, slider->max_val);
                         const Json valid = load_body(request, action_slider_schema);
                         return std::make_unique<api::SetConfigCommand>(
                             "BASIC", slider->id, valid.at("value"), connector_of(request));
                       },
                       "Changed slider value successfully!", api, {{slider_data.id, "value"}})));
}

void register_shared_live_routes(framework::Blueprint& bp, const api::ChargeboxApi* api) {
  add_switch_route(bp, "locked", "action_locked", "Lock successful!", api);
  add_switch_route(bp, "pause", "action_pause", "Pause successful!", api);
}

}  // namespace dcf::webserver::blueprints::setup_tabs
