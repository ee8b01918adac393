#include "src/evse/power_derating/power_derating.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

namespace {

double entry(const toolbox::Json& cfg, const char* name) {
  const auto it = cfg.find(name);
  if (it == cfg.end()) {
    throw dcf::KeyError(name);
  }
  if (!it->is_number()) {
    throw dcf::TypeError(std::string("'") + name + "' must be a number");
  }
  return it->get<double>();
}

}  // namespace

PowerDerating::PowerDerating()
    : _ch(config::ConfigHandler::instance()),
      _logger(log::LogHandler::instance().get_logger("PowerDerating")) {
  _pd_cfg = _ch.get_config("EVSE", "power_derating");
  // Both reads come before the first subscription: a read that fails leaves no handler behind
  // that would point at an instance never made.
  _cpu_temp = _ch.get_dynamic_pty("SYSTEM", "cpu_temp");
  _calculate_max_power();
  _ch.subscribe_to_config_change(
      "EVSE", "power_derating",
      config::ChangeCallback{"PowerDerating._set_power_derating_cfg",
                             [this](const config::CfgChangeNotice& notice) {
                               _set_power_derating_cfg(notice.require_value());
                             }});
  _ch.subscribe_to_dynamic_pty_change(
      "SYSTEM", "cpu_temp",
      config::ChangeCallback{"PowerDerating._set_cpu_temp",
                             [this](const config::CfgChangeNotice& notice) {
                               _set_cpu_temp(notice.require_value());
                             }});
}

double PowerDerating::max_power() {
  std::unique_lock hold(_lock);
  if (!_temperature_seen) {
    const double now = platform::clock().monotonic();
    if (now >= _next_store_look) {
      _next_store_look = now + STORE_LOOK_INTERVAL;
      hold.unlock();
      _look_at_stored_temperature();
      hold.lock();
    }
  }
  return _max_power;
}

void PowerDerating::_look_at_stored_temperature() {
  toolbox::Json value;
  try {
    value = _ch.get_dynamic_pty("SYSTEM", "cpu_temp");
  } catch (const std::exception& e) {
    _logger.warning(std::string("Could not read the CPU temperature: ") + e.what());
    return;
  }
  if (!value.is_number()) {
    return;
  }
  std::lock_guard hold(_lock);
  if (!_temperature_seen) {
    _cpu_temp = value;
    _calculate_max_power();
  }
}

void PowerDerating::_set_power_derating_cfg(const toolbox::Json& value) {
  _logger.debug("Setting power derating configuration to " + toolbox::py_str(value));
  std::lock_guard hold(_lock);
  _pd_cfg = value;
  _calculate_max_power();
}

void PowerDerating::_set_cpu_temp(const toolbox::Json& value) {
  _logger.debug("Setting cpu temperature to " + toolbox::py_str(value));
  std::lock_guard hold(_lock);
  _cpu_temp = value;
  _calculate_max_power();
}

void PowerDerating::_calculate_max_power() {
  if (!_cpu_temp.is_number()) {
    _logger.warning("CPU temperature must be numeric. Skipping calculation.");
    if (!_temperature_seen) {
      // Nothing known about the temperature yet: the lowest power until a reading comes.
      _max_power = entry(_pd_cfg, "min_power");
    }
    return;
  }
  _temperature_seen = true;
  const double temp = _cpu_temp.get<double>();
  const double min_temp = entry(_pd_cfg, "min_temp");
  if (temp <= min_temp) {
    _logger.debug("Temperature is normal. Not applying derating.");
    _max_power = entry(_pd_cfg, "max_power");
    return;
  }
  const double max_temp = entry(_pd_cfg, "max_temp");
  if (temp >= max_temp) {
    _logger.warning("Temperature exceeding maximum. Power reduced to minimum.");
    _max_power = entry(_pd_cfg, "min_power");
    return;
  }
  const double max_power = entry(_pd_cfg, "max_power");
  const double slope = (max_power - entry(_pd_cfg, "min_power")) / (max_temp - min_temp);
  const auto derated = static_cast<int64_t>(std::trunc(max_power - slope * (temp - min_temp)));
  _max_power = static_cast<double>(derated);
  _logger.warning("Derated max power: " + std::to_string(derated) + "W");
}

}  // namespace dcf::evse
