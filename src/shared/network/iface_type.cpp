#include "network/iface_type.hpp"

#include <array>
#include <utility>

namespace dcf::network {
namespace {

constexpr std::array<std::pair<NetworkIfaceType, std::string_view>, 5> NAMES{{
    {NetworkIfaceType::OFFLINE, "OFFLINE"},
    {NetworkIfaceType::WLAN, "WLAN"},
    {NetworkIfaceType::MOBILE, "MOBILE"},
    {NetworkIfaceType::ETHERNET, "ETHERNET"},
    {NetworkIfaceType::USB, "USB"},
}};

}  // namespace

std::string_view iface_type_name(NetworkIfaceType type) {
  for (const auto& [member, name] : NAMES) {
    if (member == type) {
      return name;
    }
  }
  return "?";
}

std::optional<NetworkIfaceType> iface_type_from(long long value) {
  for (const auto& [member, name] : NAMES) {
    if (static_cast<long long>(member) == value) {
      return member;
    }
  }
  return std::nullopt;
}

}  // namespace dcf::network
