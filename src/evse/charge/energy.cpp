#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

void Charge::register_measures(double voltage, double current) {
  count_sample(voltage, current);
  write_counts();
}

void Charge::count_sample(double voltage, double current) {
  // One sample at a time, the main loop's included: a charge's last sample may come beside the
  // measuring thread's.
  std::lock_guard sampling(_sample_mutex);
  const double now = platform::clock().monotonic();
  double delta = 0.0;
  {
    std::lock_guard hold(_mutex);
    const double previous_power = _evse_present_voltage * _evse_present_current;
    _evse_present_current = current;
    _evse_present_voltage = voltage;
    ++_samples;
    if (!_last_calc) {  // the first sample after a reset only sets the reference
      _last_calc = now;
      _counts_due.set();
      return;
    }
    const double interval = now - *_last_calc;
    _last_calc = now;
    // The output a sample reports holds until the next one: each interval counts the power of
    // the sample that opened it, as the car counts the present values it is sent. A stop that
    // takes voltage and current to 0 together is so counted in full up to the sample that shows
    // it.
    delta = previous_power * (interval / 3600);
    _register_delta(delta);
  }
  _meter->count(delta);
  _counts_due.set();
}

void Charge::hold_sample() {
  double voltage = 0.0;
  double current = 0.0;
  {
    std::lock_guard hold(_mutex);
    voltage = _evse_present_voltage;
    current = _evse_present_current;
  }
  count_sample(voltage, current);
}

void Charge::write_counts() {
  std::lock_guard writing(_write_mutex);
  const double now = platform::clock().monotonic();
  std::uint64_t sample = 0;
  double voltage = 0.0;
  double current = 0.0;
  bool started = false;
  bool running = false;
  double ahead = 0.0;
  double energy = 0.0;
  {
    std::lock_guard hold(_mutex);
    sample = _samples;
    voltage = _evse_present_voltage;
    current = _evse_present_current;
    started = _charge_start.has_value();
    running = started && !_charge_end;
    if (running && _last_calc) {
      ahead = std::max(0.0, voltage * current * ((now - *_last_calc) / 3600));
    }
    energy = _energy + ahead;
  }
  std::exception_ptr failure;
  const auto attempt = [&failure](const auto& write) {
    try {
      write();
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  };
  const bool new_sample = sample != _written_sample;
  if (new_sample) {
    attempt([&] {
      _meter->update_measures(current, voltage);
      _written_sample = sample;
    });
  }
  // Once the charge has ended, a count written ahead is written again as it stands.
  if (new_sample || (running && ahead - _written_meter_ahead >= COUNT_WRITE_STEP_WH) ||
      (!running && _written_meter_ahead != 0.0)) {
    attempt([&] {
      _meter->write(ahead);
      _written_meter_ahead = ahead;
    });
  }
  if (started && (new_sample || (running && energy - _written_energy >= COUNT_WRITE_STEP_WH) ||
                  (!running && _written_energy >= 0.0 && energy != _written_energy))) {
    attempt([&] {
      write_live("energy", energy);
      _written_energy = energy;
    });
  }
  // At a sample, so that the kept count holds nothing ahead of what was counted. A store that
  // refuses it is logged once while it goes on refusing: the next sample tries again, and the
  // register's figure is owed to the journal at the charge's end.
  if (running && new_sample && (!_kept_at || now - *_kept_at >= KEEP_INTERVAL_S)) {
    try {
      keep_locked(now);
      if (std::exchange(_keep_failing, false)) {
        _logger.info("The charge is kept in the persistent server again");
      }
    } catch (const std::exception& e) {
      const std::string text =
          std::string("Could not keep the charge in the persistent server: ") + e.what();
      if (std::exchange(_keep_failing, true)) {
        _logger.debug(text);
      } else {
        _logger.error(text);
      }
    }
  }
  _write_failed = failure != nullptr;
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Charge::keep_locked(double now_monotonic) {
  const double wall = std::chrono::duration<double>(utc_now().time_since_epoch()).count();
  _meter->keep(wall, _redis_kept_key_text, kept_record(wall));
  _kept_at = now_monotonic;
}

bool Charge::counts_due() const {
  std::lock_guard writing(_write_mutex);
  std::lock_guard hold(_mutex);
  const bool started = _charge_start.has_value();
  const bool running = started && !_charge_end;
  return running || _write_failed || _samples != _written_sample ||
         (!running && _written_meter_ahead != 0.0) ||
         (started && _written_energy >= 0.0 && _energy != _written_energy);
}

void Charge::_register_delta(double delta) {
  using std::chrono::floor;
  using std::chrono::hours;
  if (!_charge_start) {
    return;
  }
  const UtcTime now = utc_now();
  const double monotonic = platform::clock().monotonic();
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
