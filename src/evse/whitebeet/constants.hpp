#pragma once

#include <string_view>

namespace dcf::evse::whitebeet {

// The module firmware version this program expects; also part of the firmware file's name.
inline constexpr std::string_view FW_VERSION = "V02_01_01";

}  // namespace dcf::evse::whitebeet
