#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

void Charge::register_measures(double voltage, double current) {
  // One sample at a time, the meter's calls included: the main loop's last sample of a charge
  // may come beside the measuring thread's.
  std::lock_guard sampling(_sample_mutex);
  const double now = platform::clock().monotonic();
  double previous_power = 0.0;
  {
    std::lock_guard hold(_mutex);
    previous_power = _evse_present_voltage * _evse_present_current;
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
  // The output a sample reports holds until the next one: each interval counts the power of the
  // sample that opened it, as the car counts the present values it is sent. A stop that takes
  // voltage and current to 0 together is so counted in full up to the sample that shows it.
  const double delta = previous_power * (interval / 3600);
  _meter->register_delta_energy(delta);
  _register_delta(delta);
}

void Charge::_register_delta(double delta) {
  using std::chrono::floor;
  using std::chrono::hours;
  const UtcTime now = utc_now();
  const double monotonic = platform::clock().monotonic();
  double energy = 0.0;
  {
    std::lock_guard hold(_mutex);
    if (!_charge_start) {
      return;
    }
    // Whole clock hours from the start's hour to this one; the count goes on across midnight.
    auto index = (floor<hours>(now) - floor<hours>(*_charge_start)).count();
    if (index >= 0) {
      // No more hours than the charge has really run, on the monotonic clock: a wall clock set
      // forward (by years) cannot add hours that never passed.
      const double into_first_hour =
          std::chrono::duration<double>(*_charge_start - floor<hours>(*_charge_start)).count();
      const double ran = std::max(0.0, monotonic - _charge_start_monotonic.value_or(monotonic));
      const auto passed = static_cast<decltype(index)>(std::floor((into_first_hour + ran) / 3600));
      index = std::min(index, passed);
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
