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
  add_action_route(
      bp, "/network/ethernet", "set_ethernet_config",
      action_view(
          [](framework::Request& request) {
            // Sent as its JSON text, members in the schema's order: the manager stores it as is.
            const Json valid = load_body(request, configschema::wifi_static_properties_schema());
            return std::make_unique<api::SetIfaceStaticCfgCommand>(
                static_cast<int>(network::NetworkIfaceType::ETHERNET), toolbox::dump_json(valid));
          },
          "Network adapter configuration set successfully!", api));
  add_action_route(bp, "/network/wifi", "set_wifi_config",
                   action_view(
                       [](framework::Request& request) {
                         const Json valid = load_body(request, configschema::wifi_schema());
                         return std::make_unique<api::SetWpaConfigCommand>(
                             valid.at("ssid").get<std::string>(),
                             valid.at("wifisecret").get<std::string>());
                       },
                       "New WPA config set successfully!", api));
  add_action_route(bp, "/network/mobile", "set_mobile_config",
                   action_view(
                       [](framework::Request& request) {
                         const Json valid = load_body(request, configschema::manual_apn_schema());
                         return std::make_unique<api::SetMobileApnCommand>(
                             valid.at("manual_apn").get<std::string>());
                       },
                       "Mobile APN successfully changed!", api));
}

}  // namespace dcf::webserver::blueprints::setup_tabs
