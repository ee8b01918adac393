#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The SmartCharging feature profile: installs and clears the central system's charging profiles
// in the profile store, and the transaction profile of a remote start.
class SmartCharging {
 public:
  explicit SmartCharging(ChargePoint& chargepoint);

  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "SmartCharging"; }
  static ocpp::RouteTable<SmartCharging> routes();

  ocpp::v16::call_result::SetChargingProfilePayload on_set_charging_profile(
      const ocpp::v16::call::SetChargingProfilePayload& request);
  ocpp::v16::call_result::ClearChargingProfilePayload on_clear_charging_profile(
      const ocpp::v16::call::ClearChargingProfilePayload& request);

  // Installs the charging profile of a remote start on `conn_id`. When it is stored while the
  // connector has no cached transaction yet, the store keeps it through its sweeps until the
  // transaction is cached or the key ConnectionTimeOut has passed.
  ChargingProfileStatus add_tx_profile(std::int64_t conn_id,
                                       const ChargingProfile& charging_profile);

  // The limits in force now, one per OCPP connector id from 0, or none: none yet.
  std::optional<std::vector<std::optional<double>>> get_smart_charging_limits(
      ocpp::v16::UnitOfMeasure /*unit*/) const {
    return std::nullopt;
  }

  SmartChargingProfilesHandler& profiles() { return *_scph; }

 private:
  log::Logger& _log;
  ChargePoint& _cp;
  std::int64_t _num_connectors;
  std::unique_ptr<SmartChargingProfilesHandler> _scph;
};

}  // namespace dcf::ocpp16
