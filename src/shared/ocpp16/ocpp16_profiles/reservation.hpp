#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

namespace dcf::ocpp16 {

class ChargePoint;

// The Reservation profile. Stand-in until the profile lands; it answers no request yet.
class Reservation {
 public:
  explicit Reservation(ChargePoint& chargepoint) : _cp(chargepoint) {}
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "Reservation"; }

  // Whether the connector (0: the station) is reserved; none is until the profile lands.
  bool is_reserved(std::int64_t /*conn_id*/) { return false; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
