#pragma once

#include <array>
#include <string_view>

#include "src/utils/installation_settings.hpp"
#include "toolbox/json.hpp"

// The charger's properties: section -> property -> definition entry {"default", "reported",
// "common"[, "publish"]}, in the order every consumer walks them. Static entries carry no
// "reported". Structured defaults marked as JSON text in the tables are held as that text.
namespace dcf::morlan::config {

using toolbox::Json;

// Default host of the reverse-tunnel server; each deployment sets its own through the property.
inline constexpr std::string_view DEFAULT_AUTOSSH_DOMAIN = "tunnel.dcfaxon.example";

// User settings (persistent server). The password defaults come from the installation
// settings; no password property is reported.
Json make_cfg(const utils::InstallationSettings& settings);
// Factory and board data, read from the static configuration file.
Json make_static_cfg();
// Run-time values shared between processes, reset at every start.
Json make_dynamic_pty();

// The station's tables, made once per process; CFG takes its password defaults from the
// installation settings file of the environment in force.
const Json& CFG();
const Json& STATIC_CFG();
const Json& DYNAMIC_PTY();

// Names the Bluetooth LE app asks for on its home and configuration screens.
inline constexpr std::array<std::string_view, 17> BLE_REPORTED_HOME = {
    "locked",       "pause",         "max_power_fb", "min_power_fb", "power",
    "dynamic",      "programed",     "hourstart_00", "hourend_00",   "minutestart_00",
    "minuteend_00", "daysofweek_00", "hourstart_01", "hourend_01",   "minutestart_01",
    "minuteend_01", "daysofweek_01"};
inline constexpr std::array<std::string_view, 17> BLE_REPORTED_CONFIG = {
    "inst_type",    "slave_type",   "max_power", "min_power",
    "max_power_fb", "min_power_fb", "dynamic",   "powerbytram",
    "language",     "dynamic_fb",   "ocpp",      "ocpp_addr",
    "ocpp_id",      "slave_config", "rfid_fb",   "local_load_balancing",
    "rfid_enable"};

}  // namespace dcf::morlan::config
