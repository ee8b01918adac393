#include "src/cloudiot/direct_methods/charge_status.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/api/evse_api.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

namespace {

// The record's member, or the integer 0 when it has none.
Json member_or_zero(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it == record.end() ? Json(0) : *it;
}

// A number of the record; anything else cannot be converted.
double number(const Json& value, const char* name) {
  if (!value.is_number()) {
    throw TypeError(std::string("charge data '") + name +
                    "' is not a number: " + toolbox::py_repr(value));
  }
  return value.get<double>();
}

// Seconds with the fraction dropped toward zero.
std::int64_t whole_seconds(const Json& elapsed) {
  const double value = std::trunc(number(elapsed, "elapsed"));
  if (!(std::fabs(value) < 9.2e18)) {
    throw ValueError("charge data 'elapsed' is out of range: " + toolbox::py_repr(elapsed));
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

CurrentChargeMethodHandler::CurrentChargeMethodHandler()
    : DirectMethod("CurrentChargeMethodHandler") {}

Json CurrentChargeMethodHandler::charge_values(const Json& charge_data, const Json& measures) {
  if (!charge_data.is_object()) {
    throw TypeError("charge data is not a record: " + toolbox::py_repr(charge_data));
  }
  const Json elapsed = member_or_zero(charge_data, "elapsed");
  const Json seconds = elapsed.is_number_integer() ? elapsed : Json(whole_seconds(elapsed));
  const Json cp_state = member_or_zero(charge_data, "cp_state");
  const Json power = measures.at("power");

  Json values = Json::object();
  values["seconds"] = seconds;
  values["energy"] = number(member_or_zero(charge_data, "energy"), "energy") / 1000;
  values["charge_state"] =
      cp_state.is_string() ? cp_state.get<std::string>() : toolbox::py_str(cp_state);
  values["power"] = power;
  values["house_power"] = power;
  values["photovoltaic_on"] = 0;
  values["time_to_full_soc"] = member_or_zero(charge_data, "ev_remaining_time_to_full_soc");
  values["time_to_bulk_soc"] = member_or_zero(charge_data, "ev_remaining_time_to_bulk_soc");
  values["soc"] = member_or_zero(charge_data, "current_soc");
  values["protocol"] = member_or_zero(charge_data, "protocol");
  return values;
}

Json CurrentChargeMethodHandler::_execute(const Json& /*payload*/, int connector_id) {
  const evse::api::EvseApi api;
  const Json charge_data = api.get_current_charge_data(connector_id);
  const Json measures = api.get_measures(connector_id, /*kw=*/true, /*total_power=*/true);
  return answer_record(charge_values(charge_data, measures), 200);
}

CurrentOCPPStateMethodHandler::CurrentOCPPStateMethodHandler()
    : DirectMethod("CurrentOCPPStateMethodHandler") {}

Json CurrentOCPPStateMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  if (!authorization::switched_on(_ch.get_config("BASIC", "ocpp"))) {
    return answer_record("OCPP mode not active", 400);
  }
  if (ocpp16::OCPPAdapter::instance().get_central_station_connectivity().value_or(false)) {
    return answer_record("Connected", 200);
  }
  return answer_record("Not connected", 201);
}

}  // namespace dcf::morlan::cloudiot
