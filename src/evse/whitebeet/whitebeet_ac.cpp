// The AC charging parameters (set once for a session, refreshed while charging) and the
// charging schedules answer.
#include "src/evse/whitebeet/whitebeet.hpp"

namespace dcf::evse::whitebeet {

void Whitebeet::v2gEvseSetAcChargingParameters(const AcParameters& parameters) {
  Bytes payload{static_cast<std::uint8_t>(parameters.rcd_status ? 0x01 : 0x00)};
  append_exponential(payload, parameters.nominal_voltage);
  append_exponential(payload, parameters.max_current);
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_ac_charging_parameters, payload);
}

void Whitebeet::v2gEvseUpdateAcChargingParameters(const AcUpdate& parameters) {
  Bytes payload{static_cast<std::uint8_t>(parameters.rcd_status ? 0x01 : 0x00),
                static_cast<std::uint8_t>(parameters.max_current ? 0x01 : 0x00)};
  if (parameters.max_current) {
    if (const auto* integer = std::get_if<std::int64_t>(&*parameters.max_current)) {
      append_exponential(payload, *integer);
    } else {
      append_exponential(payload,
                         std::get<std::pair<std::int64_t, std::int64_t>>(*parameters.max_current));
    }
  }
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_update_ac_charging_parameters, payload);
}

void Whitebeet::v2g_evse_set_schedules(const Schedules& schedules) {
  if (_logger.is_enabled_for(log::INFO)) {
    _logger.info("V2G evse setting schedules: " + schedules_text(schedules));
  }
  const Bytes payload = encode_schedules(schedules);
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_schedules, payload);
}

}  // namespace dcf::evse::whitebeet
