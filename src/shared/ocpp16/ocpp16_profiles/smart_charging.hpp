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
#include "ocpp16/ocpp16_profiles/charge_limits.hpp"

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

  // Accepted once stored; Rejected when the store refuses it, a TxProfile for a connector
  // without a transaction among them.
  ocpp::v16::call_result::SetChargingProfilePayload on_set_charging_profile(
      const ocpp::v16::call::SetChargingProfilePayload& request);
  // Accepted when a profile was removed, Unknown when none matched.
  ocpp::v16::call_result::ClearChargingProfilePayload on_clear_charging_profile(
      const ocpp::v16::call::ClearChargingProfilePayload& request);

  // Installs the charging profile of a remote start on `conn_id`. When it is stored while the
  // connector has no cached transaction yet, the store keeps it through its sweeps until the
  // transaction is cached or the key ConnectionTimeOut has passed.
  ChargingProfileStatus add_tx_profile(std::int64_t conn_id,
                                       const ChargingProfile& charging_profile);

  // The limits of the profiles over the window from now, one period per change; the schedule
  // ends where they first stop (its duration shortened), and without a limit at the start the
  // answer is Rejected.
  ocpp::v16::call_result::GetCompositeSchedulePayload on_get_composite_schedule(
      const ocpp::v16::call::GetCompositeSchedulePayload& request);

  // The limits in force now, one per OCPP connector id from 0 (the station's own, not merged
  // into the connectors'), in watts for "W" and in amperes per phase otherwise, cut toward zero;
  // none where nothing limits. Runs the store's sweep once.
  std::optional<std::vector<std::optional<double>>> get_smart_charging_limits(
      ocpp::v16::UnitOfMeasure unit = ocpp::v16::UnitOfMeasure::a);

  // The limiting periods of the connector's stored profiles, recurrences up to `duration`
  // seconds after `now`. A profile whose periods cannot be computed is left out with an error
  // line; one whose schedule has no start yet gives none.
  LimitingPeriods _get_limiting_periods(std::int64_t connector_id, std::int64_t duration,
                                        Instant now);
  // Starts and ends of the periods inside start..end (both included), ascending, repeats kept.
  std::vector<Instant> _get_breakpoints(const LimitingPeriods& limiting_periods, Instant start,
                                        Instant end);
  // The TxProfile limit (else the TxDefaultProfile one), capped by the ChargePointMaxProfile
  // limit, which wins equal currents.
  std::optional<ChargeLimit> _get_limit_at(const LimitingPeriods& limiting_periods,
                                           Instant check_time);
  // The limit of the highest stack among the purpose's periods in force (from the start up to,
  // not including, the end); the first listed among equals.
  static std::optional<ChargeLimit> _get_purpose_limit_at(const LimitingPeriods& limits,
                                                          ChargingProfilePurposeType purpose,
                                                          Instant check_time);

  SmartChargingProfilesHandler& profiles() { return *_scph; }

 private:
  log::Logger& _log;
  ChargePoint& _cp;
  std::int64_t _num_connectors;
  std::unique_ptr<SmartChargingProfilesHandler> _scph;
};

}  // namespace dcf::ocpp16
