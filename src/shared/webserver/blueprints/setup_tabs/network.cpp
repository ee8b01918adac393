#include "webserver/blueprints/setup_tabs/network.hpp"

#include <memory>

#include "api/command_registry.hpp"
#include "config/configschema.hpp"
#include "network/iface_type.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

namespace configschema = config::configschema;
using toolbox::Json;

void register_shared_network_routes(framework::Blueprint& bp, const api::ChargeboxApi* api) {
  add_action_route(bp, "/network/ethernet", "set_ethernet_config",
                   body_action_view(configschema::wifi_static_properties_schema(),
                                    [](const Json& valid, framework::Request&) {
                                      // Sent as its JSON text, members in the schema's order: the
                                      // manager stores it as it comes.
                                      return std::make_unique<api::SetIfaceStaticCfgCommand>(
                                          static_cast<int>(network::NetworkIfaceType::ETHERNET),
                                          toolbox::dump_json(valid));
                                    },
                                    "Network adapter configuration set successfully!", api,
                                    // The store refuses the record's members, the body's own.
                                    {{"wifi_static", ""}}));
  add_action_route(bp, "/network/wifi", "set_wifi_config",
                   body_action_view(
                       configschema::wifi_schema(),
                       [](const Json& valid, framework::Request&) {
                         return std::make_unique<api::SetWpaConfigCommand>(
                             valid.at("ssid").get<std::string>(),
                             valid.at("wifisecret").get<std::string>());
                       },
                       "New WPA config set successfully!", api));
  add_action_route(bp, "/network/mobile", "set_mobile_config",
                   body_action_view(
                       configschema::manual_apn_schema(),
                       [](const Json& valid, framework::Request&) {
                         return std::make_unique<api::SetMobileApnCommand>(
                             valid.at("manual_apn").get<std::string>());
                       },
                       "Mobile APN successfully changed!", api));
}

}  // namespace dcf::webserver::blueprints::setup_tabs
