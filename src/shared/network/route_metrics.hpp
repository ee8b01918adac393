#pragma once

// The route metrics of the station's connections: the lowest metric wins the default route, so
// traffic leaves over Ethernet when it is up, else over Wi-Fi, else over 4G; the set-up hotspot
// never carries it.
namespace dcf::network::route_metric {

inline constexpr int ETHERNET = 100;
inline constexpr int WIFI = 300;
inline constexpr int MOBILE = 600;
inline constexpr int HOTSPOT = 700;

}  // namespace dcf::network::route_metric
