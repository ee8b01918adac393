#include <chrono>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

void Charge::register_measures(double voltage, double current) {
  const double now = platform::clock().monotonic();
  double previous_voltage = 0.0;
  double previous_current = 0.0;
  {
    std::lock_guard hold(_mutex);
    previous_voltage = _evse_present_voltage;
    previous_current = _evse_present_current;
    _evse_present_current = current;
    _evse_present_voltage = voltage;
  }
  _meter->update_measures(current, voltage);
  double interval = 0.0;
  {
    std::lock_guard hold(_mutex);
    if (!_last_calc) {  // the first sample after a reset only sets the reference
      _last_calc = now;
      return;
    }
    interval = now - *_last_calc;
    _last_calc = now;
  }
  // Mean voltage times mean current of the interval, not the mean of the two powers.
  const double delta =
      ((previous_voltage + voltage) / 2) * ((previous_current + current) / 2) * (interval / 3600);
  _meter->register_delta_energy(delta);
  _register_delta(delta);
}

void Charge::_register_delta(double delta) {
  using std::chrono::floor;
  using std::chrono::hours;
  const UtcTime now = utc_now();
  double energy = 0.0;
  {
    std::lock_guard hold(_mutex);
    if (!_charge_start) {
      return;
    }
    // Whole clock hours from the start's hour to this one; the count goes on across midnight.
    const auto index = (floor<hours>(now) - floor<hours>(*_charge_start)).count();
    if (index >= 0) {
      if (_energy_by_hour.size() < static_cast<size_t>(index) + 1) {
        _energy_by_hour.resize(static_cast<size_t>(index) + 1, 0.0);
      }
      _energy_by_hour[static_cast<size_t>(index)] += delta;
    } else {
      // The wall clock was set back before the start's hour: the amount stays with the latest
      // hour, so that the list keeps summing to the total.
      if (_energy_by_hour.empty()) {
        _energy_by_hour.push_back(0.0);
      }
      _energy_by_hour.back() += delta;
    }
    _energy += delta;
    energy = _energy;
  }
  write_live("energy", energy);
}

double Charge::get_energy(bool kw) const {
  const double energy = guarded(_energy);
  return kw ? energy / 1000 : energy;
}

std::string Charge::get_energy_by_hour_str(bool kw) const {
  const std::vector<double> hours = guarded(_energy_by_hour);
  std::string out;
  for (size_t i = 0; i < hours.size(); ++i) {
    if (i > 0) {
      out += '|';
    }
    toolbox::append_float(out, kw ? hours[i] / 1000 : hours[i]);
  }
  return out;
}

}  // namespace dcf::evse
