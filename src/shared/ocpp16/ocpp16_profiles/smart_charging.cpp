#include "ocpp16/ocpp16_profiles/smart_charging.hpp"

#include <chrono>
#include <string>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/text_enums.hpp"
#include "toolbox/misc/safe_values.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::Action;

template <class T>
std::string text_or_none(const std::optional<T>& value) {
  if (!value) {
    return "None";
  }
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(*value);
  } else {
    return std::string(value->text());
  }
}

// The seconds a remote start waits for its car: the key ConnectionTimeOut, else its default.
std::chrono::seconds connection_timeout(log::Logger& log) {
  try {
    return std::chrono::seconds(
        toolbox::to_int(OCPPConfigHandler::instance().get_ocpp_configuration("ConnectionTimeOut")));
  } catch (const std::exception&) {
    log.error("add_tx_profile| ConnectionTimeOut unreadable, its default applies: " +
              log::describe_current_exception());
    return std::chrono::seconds(
        toolbox::to_int(toolbox::Json(std::string(*key_default("ConnectionTimeOut")))));
  }
}

}  // namespace

SmartCharging::SmartCharging(ChargePoint& chargepoint)
    : _log(log::get_logger("OCPP_SmartCharging")),
      _cp(chargepoint),
      _num_connectors(chargepoint.num_connectors()),
      _scph(std::make_unique<SmartChargingProfilesHandler>(*chargepoint.tc, _num_connectors,
                                                           chargepoint.rdis_sock)) {}

ocpp::RouteTable<SmartCharging> SmartCharging::routes() {
  ocpp::RouteTable<SmartCharging> table;
  table.on(Action::ClearChargingProfile, &SmartCharging::on_clear_charging_profile);
  table.on(Action::SetChargingProfile, &SmartCharging::on_set_charging_profile);
  return table;
}

call_result::ClearChargingProfilePayload SmartCharging::on_clear_charging_profile(
    const call::ClearChargingProfilePayload& request) {
  _log.info("on_clear_charging_profile| profile_id: " + text_or_none(request.id) +
            " - connector_id: " + text_or_none(request.connector_id) +
            " - charging_profile_purpose: " + text_or_none(request.charging_profile_purpose) +
            " - stack_level: " + text_or_none(request.stack_level));
  std::optional<std::string> purpose;
  if (request.charging_profile_purpose) {
    purpose = std::string(request.charging_profile_purpose->text());
  }
  const ClearChargingProfileStatus status = _scph->clear_smart_charging_profiles(
      request.id, request.connector_id, purpose, request.stack_level);
  return call_result::ClearChargingProfilePayload(status);
}

call_result::SetChargingProfilePayload SmartCharging::on_set_charging_profile(
    const call::SetChargingProfilePayload& request) {
  _log.info("on_set_charging_profile| connector_id: " + std::to_string(request.connector_id) +
            " - cs_charging_profiles: " + toolbox::py_str(request.cs_charging_profiles));
  const ChargingProfile profile =
      SmartChargingProfilesHandler::deserialize_charging_profile(request.cs_charging_profiles);
  const ChargingProfileStatus status = _scph->set_charging_profile(request.connector_id, profile);
  return call_result::SetChargingProfilePayload(status);
}

ChargingProfileStatus SmartCharging::add_tx_profile(std::int64_t conn_id,
                                                    const ChargingProfile& charging_profile) {
  const ChargingProfileStatus status = _scph->set_charging_profile(conn_id, charging_profile);
  _log.info("add_tx_profile| profile: " + charging_profile.repr() +
            " - res: " + std::string(wire_text(status)));
  if (status == ChargingProfileStatus::accepted &&
      charging_profile.charging_profile_purpose == ChargingProfilePurposeType::tx_profile &&
      !_cp.tc->get_cached_transaction(conn_id)) {
    _scph->hold_tx_profile(conn_id, charging_profile.charging_profile_id, connection_timeout(_log));
  }
  return status;
}

}  // namespace dcf::ocpp16
