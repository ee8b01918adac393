#pragma once

#include <array>
#include <string_view>

namespace dcf::morlan::bluetooth {

// The properties that the app sets by name, beside those of its two screens (BLE_REPORTED_HOME,
// BLE_REPORTED_CONFIG): the schedules, the phase map and the Wi-Fi settings.
inline constexpr std::array<std::string_view, 6> BLE_SETTABLE_EXTRA = {
    "phase_map", "powerweekday", "powerweekend", "ssid", "wifisecret", "wifi_static"};

// Whether a setting that names no set command may be written as a property: only the names the
// app needs, never the others of the store (tunnel, login, log levels, cards).
bool is_app_settable(std::string_view pty);

}  // namespace dcf::morlan::bluetooth
