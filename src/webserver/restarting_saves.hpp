#pragma once

#include <array>
#include <string_view>

namespace dcf::morlan::webserver {

// A save of the set-up page that restarts the station. Its route answers "restart": true or
// false beside its text (whether this save asked for the restart); the page shows `notice` beside
// the save button before any save, and says so again after one that restarts.
struct RestartingSave {
  std::string_view route;   // under "/api/setup"
  std::string_view button;  // the id of the field that saves it
  std::string_view notice;
};

// Every save of this charger's page that restarts the station. The Ethernet, Wi-Fi and mobile
// saves apply their settings without a restart.
inline constexpr std::array<RestartingSave, 3> RESTARTING_SAVES{{
    {"/system/credentials", "credential_button",
     "Saving restarts the station; log in again with the new name and password once it is "
     "back."},
    {"/ocpp/general", "ocpp_subtab_button",
     "Saving restarts the station when OCPP is switched on or off, or when its address or "
     "identity changes while it is on."},
    {"/system/timezone", "timezone_button",
     "Saving restarts the station when its time zone changes."},
}};

}  // namespace dcf::morlan::webserver
