#pragma once

#include <map>
#include <string>
#include <vector>

#include "webserver/types.hpp"

namespace dcf::morlan::ui_resources {

// Set-up tab key -> the fields of that tab, in display order.
using UiFields = std::map<std::string, std::vector<webserver::UiField>, std::less<>>;

// The station's set-up tabs, built once: "home", "live" (getters per connector), "network",
// "rfid", "ocpp", "system".
const UiFields& UI_FIELDS();

}  // namespace dcf::morlan::ui_resources
