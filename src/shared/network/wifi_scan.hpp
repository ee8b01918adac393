#pragma once

#include <string_view>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::network {

// The largest printed form, in characters, of a scan result.
inline constexpr size_t SCAN_TEXT_LIMIT = 500;

// The signal level (0 to 3) of a Wi-Fi signal in percent.
int scan_signal_level(int64_t percent);

// The networks of nmcli's terse, escaped Wi-Fi list of the fields SSID and SIGNAL
// ("-t -e yes -f SSID,SIGNAL"), in the order of its lines: {"ssid_0": <SSID>, "signal_0":
// <level>, "ssid_1": ...}. Hidden networks (an empty SSID) are skipped, and so are lines that
// are not two fields or whose signal is no whole number, the latter with an error line on `log`;
// the listing stops at the first network whose pair would make the printed form of the result
// pass SCAN_TEXT_LIMIT.
toolbox::Json parse_wifi_scan(std::string_view listing, log::Logger& log);

}  // namespace dcf::network
