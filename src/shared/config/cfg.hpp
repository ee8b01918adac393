#pragma once

#include <string_view>

namespace dcf::config {

// Channel of the change notices; the same name on both Redis servers.
inline constexpr std::string_view CFG_CHANGE_CHANNEL = "cfg_change";
// Key namespaces of the three property types.
inline constexpr std::string_view CFG_NS = "cfg";
inline constexpr std::string_view STATIC_CFG_NS = "static_cfg";
inline constexpr std::string_view DYNAMIC_CFG_NS = "dynamic_cfg";

}  // namespace dcf::config
