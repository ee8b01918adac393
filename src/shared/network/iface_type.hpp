#pragma once

#include <optional>
#include <string_view>

namespace dcf::network {

// The kinds of network interface, by the numbers that cross processes (the Wi-Fi information
// record, the command API's interface argument).
enum class NetworkIfaceType : int {
  OFFLINE = 0,
  WLAN = 1,
  MOBILE = 2,
  ETHERNET = 3,
  USB = 4,
};

// The member's name: "ETHERNET".
std::string_view iface_type_name(NetworkIfaceType type);
// The member a plain integer names; none for any other number.
std::optional<NetworkIfaceType> iface_type_from(long long value);

}  // namespace dcf::network
