#include <string>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

namespace {

double bound(const toolbox::Json& range, const char* name) {
  const auto it = range.find(name);
  if (it == range.end()) {
    throw dcf::KeyError(name);
  }
  if (!it->is_number()) {
    throw dcf::TypeError(std::string("'") + name + "' of a control pilot range must be a number");
  }
  return it->get<double>();
}

std::optional<double> age_of(const std::optional<double>& stamp) {
  if (!stamp) {
    return std::nullopt;
  }
  return platform::clock().monotonic() - *stamp;
}

}  // namespace

utils::ControlPilotState Charge::_get_from_voltage(double cp_voltage) const {
  const toolbox::Json ranges = _pty.cp_range.value();
  if (!ranges.is_object()) {
    throw dcf::TypeError("The control pilot ranges must be a map, not " + toolbox::py_repr(ranges));
  }
  // The stored order decides where ranges share a bound or overlap.
  for (const auto& [name, range] : ranges.items()) {
    if (bound(range, "min") <= cp_voltage && cp_voltage <= bound(range, "max")) {
      return utils::enum_from_name<utils::ControlPilotState>(name);
    }
  }
  throw dcf::ValueError("Invalid control pilot voltage " + toolbox::format_float(cp_voltage));
}

void Charge::set_control_pilot(double cp_voltage) {
  const utils::ControlPilotState state = _get_from_voltage(cp_voltage);
  const double now = platform::clock().monotonic();
  {
    std::lock_guard hold(_mutex);
    _cp_voltage = cp_voltage;
    _cp_state = state;
    _cp_read_at = now;
  }
  _ri_volatile.hset(_redis_current_key_text,
                    toolbox::Json{{"cp_voltage", cp_voltage}, {"cp_state", state}});
}

double Charge::get_cp_voltage() const {
  return guarded(_cp_voltage);
}

std::optional<utils::ControlPilotState> Charge::get_cp_state() const {
  return guarded(_cp_state);
}

std::optional<double> Charge::cp_reading_age() const {
  return age_of(guarded(_cp_read_at));
}

void Charge::dc_stream_answered() {
  const double now = platform::clock().monotonic();
  std::lock_guard hold(_mutex);
  _dc_stream_alive_at = now;
}

std::optional<double> Charge::dc_stream_age() const {
  return age_of(guarded(_dc_stream_alive_at));
}

}  // namespace dcf::evse
