#pragma once

#include <cstdint>

#include "config/schema/schema.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/types.hpp"

namespace dcf::api {
class ChargeboxApi;
}

// The live tab's routes, on one connector each: the power slider, the lock and the pause.
namespace dcf::webserver::blueprints::setup_tabs {

// ActionSliderSchema: {"value": integer, required, min_value..max_value inclusive}.
config::schema::Schema create_slider_action_schema(std::int64_t min_value, std::int64_t max_value);

// POST "/live/<int:connector_id>/<slider id>" (view "action_slider"): the value, within the
// bounds the record holds at that request, into BASIC <slider id> of the connector. The record
// must outlive the group (it is UI_FIELDS' own). `api`: the process's command API unless given.
void register_shared_slider_route(framework::Blueprint& bp, const SliderField& slider_data,
                                  const api::ChargeboxApi* api = nullptr);

// POST "/live/<int:connector_id>/locked" then ".../pause" (views "action_locked",
// "action_pause"): BASIC locked / pause of the connector, 1 or 0.
void register_shared_live_routes(framework::Blueprint& bp, const api::ChargeboxApi* api = nullptr);

}  // namespace dcf::webserver::blueprints::setup_tabs
