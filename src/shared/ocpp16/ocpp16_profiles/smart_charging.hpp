#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "ocpp/v16/enums.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The SmartCharging profile. Stand-in until the profile lands; it answers no request yet.
class SmartCharging {
 public:
  explicit SmartCharging(ChargePoint& chargepoint) : _cp(chargepoint) {}
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "SmartCharging"; }

  // The limits in force now, one per OCPP connector id from 0, or none: none yet.
  std::optional<std::vector<std::optional<double>>> get_smart_charging_limits(
      ocpp::v16::UnitOfMeasure /*unit*/) const {
    return std::nullopt;
  }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
