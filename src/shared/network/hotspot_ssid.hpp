#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dcf::network {

// Wi-Fi carries at most 32 bytes of SSID.
inline constexpr std::size_t MAX_SSID_BYTES = 32;

struct HotspotSsid {
  std::string ssid;  // within MAX_SSID_BYTES
  std::string full;  // before the cut; equal to `ssid` when nothing was cut
  bool cut() const { return ssid != full; }
};

// The set-up hotspot's SSID: "Kastel", the model with its first character as it is and the rest
// in lower case, and the connectors' device ids as stored, joined by "_". An empty element is
// left out. An SSID over 32 bytes is cut at the last character boundary within them.
HotspotSsid hotspot_ssid(const std::string& model, const std::vector<std::string>& device_ids);

}  // namespace dcf::network
