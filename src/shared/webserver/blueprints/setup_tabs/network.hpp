#pragma once

#include "webserver/framework/routing.hpp"

namespace dcf::api {
class ChargeboxApi;
}

namespace dcf::webserver::blueprints::setup_tabs {

// POST "/network/ethernet", "/network/wifi" and "/network/mobile" (views set_ethernet_config,
// set_wifi_config, set_mobile_config): the wired interface's static settings, the Wi-Fi network
// and the modem's APN, each on the settings' own schema, to the network manager of the main
// process. `api`: the process's command API unless given.
void register_shared_network_routes(framework::Blueprint& bp,
                                    const api::ChargeboxApi* api = nullptr);

}  // namespace dcf::webserver::blueprints::setup_tabs
