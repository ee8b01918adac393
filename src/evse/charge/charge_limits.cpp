#include "src/evse/charge/charge.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

double Charge::evse_present_voltage() const {
  return guarded(_evse_present_voltage);
}

double Charge::evse_present_current() const {
  return guarded(_evse_present_current);
}

double Charge::evse_user_power() const {
  return _pty.power.get<double>();
}

double Charge::derated_power() const {
  const double user = evse_user_power();
  const double derated = _power_derating.max_power();
  return derated < user ? derated : user;
}

int Charge::max_soc() const {
  return _pty.max_soc.get<int>();
}

Charge::OutputLimits Charge::output_limits(double voltage) const {
  const toolbox::Json ocpp = _pty.ocpp_power.value();
  if (!ocpp.is_number()) {
    throw TypeError("OCPP max_power of connector " + std::to_string(_conn_id) +
                    " is no number: " + toolbox::py_repr(ocpp));
  }
  Number power = derated_power();
  for (const Number lower : {Number::from_json(ocpp), _evse_max_power}) {
    if (lower < power) {
      power = lower;
    }
  }
  Number current = _evse_max_current;
  // No voltage on the output (or a reading just below zero): the station's maximum.
  if (voltage > 0.0) {
    const double allowed = power.value() / voltage;
    if (allowed < current.value()) {
      current = allowed;
    }
  }
  return {power, current};
}

void Charge::setEvMaxCurrent(Number value) {
  std::lock_guard hold(_mutex);
  _ev_max_current = value;
}

void Charge::setEvMinCurrent(Number value) {
  std::lock_guard hold(_mutex);
  _ev_min_current = value;
}

void Charge::setEvMaxVoltage(Number value) {
  std::lock_guard hold(_mutex);
  _ev_max_voltage = value;
}

void Charge::setEvMinVoltage(Number value) {
  std::lock_guard hold(_mutex);
  _ev_min_voltage = value;
}

void Charge::setEvMinPower(Number value) {
  std::lock_guard hold(_mutex);
  _ev_min_power = value;
}

void Charge::setEvMaxPower(Number value) {
  std::lock_guard hold(_mutex);
  _ev_max_power = value;
}

void Charge::set_target(Number Charge::*field, Number limit, Number value) {
  std::lock_guard hold(_mutex);
  this->*field = value < limit ? value : limit;  // the charger's own number on a tie
}

void Charge::setEvTargetVoltage(Number voltage) {
  set_target(&Charge::_ev_target_voltage, _evse_max_voltage, voltage);
}

void Charge::setEvTargetCurrent(Number current) {
  set_target(&Charge::_ev_target_current, _evse_max_current, current);
}

void Charge::set_remaining_time(Number Charge::*field, std::string_view hash_field, Number value) {
  {
    std::lock_guard hold(_mutex);
    if (this->*field == value) {
      return;
    }
    this->*field = value;
  }
  write_live(hash_field, value);
}

void Charge::setEvRemainingTimeToFullSOC(Number time_to_full_soc) {
  set_remaining_time(&Charge::_ev_remaining_time_to_full_soc, "ev_remaining_time_to_full_soc",
                     time_to_full_soc);
}

void Charge::setEvRemainingTimeToBulkSOC(Number time_to_bulk_soc) {
  set_remaining_time(&Charge::_ev_remaining_time_to_bulk_soc, "ev_remaining_time_to_bulk_soc",
                     time_to_bulk_soc);
}

Number Charge::getEvseMinCurrent() const {
  return guarded(_evse_min_current);
}

Number Charge::getEvseMinVoltage() const {
  return guarded(_evse_min_voltage);
}

Number Charge::getEvMaxCurrent() const {
  return guarded(_ev_max_current);
}

Number Charge::getEvMinCurrent() const {
  return guarded(_ev_min_current);
}

Number Charge::getEvMaxVoltage() const {
  return guarded(_ev_max_voltage);
}

Number Charge::getEvMinVoltage() const {
  return guarded(_ev_min_voltage);
}

Number Charge::getEvMinPower() const {
  return guarded(_ev_min_power);
}

Number Charge::getEvMaxPower() const {
  return guarded(_ev_max_power);
}

Number Charge::ev_target_voltage() const {
  return guarded(_ev_target_voltage);
}

Number Charge::ev_target_current() const {
  return guarded(_ev_target_current);
}

Number Charge::ev_remaining_time_to_full_soc() const {
  return guarded(_ev_remaining_time_to_full_soc);
}

Number Charge::ev_remaining_time_to_bulk_soc() const {
  return guarded(_ev_remaining_time_to_bulk_soc);
}

}  // namespace dcf::evse
