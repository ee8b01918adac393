#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace dcf::ocpp16 {

class ChargePoint;

// The LocalAuthListManagement profile. Stand-in until the profile lands; it answers no request
// yet.
class LocalAuthListManagement {
 public:
  explicit LocalAuthListManagement(ChargePoint& chargepoint) : _cp(chargepoint) {}
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "LocalAuthListManagement"; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
