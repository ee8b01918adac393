#include "src/evse/meter/software_meter.hpp"

#include <algorithm>

#include "toolbox/text.hpp"

namespace dcf::evse {

namespace {

// The register in the persistent hash, the feeder's running count in the volatile one.
constexpr std::string_view ENERGY_FIELD = SoftwareMeter::COUNT_FIELD;
constexpr std::string_view CHARGE_START_FIELD = "charge_start_energy";
// A count above the register by less than this is the same figure written twice.
constexpr double SAME_FIGURE_WH = 1e-6;

}  // namespace

SoftwareMeter::SoftwareMeter(int conn_id)
    : BaseMeter("SoftwareMeter", conn_id),
      _meter_update_channel(with_conn_id(METER_UPDATE_CHANNEL, conn_id)) {}

double SoftwareMeter::read_number(const redis_utils::RedisInterface& ri, std::string_view field) {
  const toolbox::Json text = ri.hget(hash_key(), field, {.conversion = false});
  if (text.is_null()) {
    return 0.0;
  }
  return toolbox::parse_float(text.get_ref<const std::string&>());
}

double SoftwareMeter::power() {
  return voltage() * amperage();
}

double SoftwareMeter::voltage() {
  return read_number(_ri_volatile, "voltage");
}

double SoftwareMeter::amperage() {
  return read_number(_ri_volatile, "amperage");
}

double SoftwareMeter::energy() {
  const double counted = read_number(_ri_volatile, ENERGY_FIELD);
  return std::max(register_energy(), counted);
}

double SoftwareMeter::register_energy() {
  return read_number(_ri_persistent, ENERGY_FIELD);
}

void SoftwareMeter::register_delta_energy(double delta) {
  std::lock_guard hold(_delta_mutex);
  _unregisterd_delta += delta;  // first: whatever fails below, the amount stays pending
  take_over();
  if (_unregisterd_delta > _DELTA_THRESHOLD) {
    increment_register(_unregisterd_delta);
  }
  write_count();
}

void SoftwareMeter::flush() {
  std::lock_guard hold(_delta_mutex);
  take_over();
  if (_unregisterd_delta != 0.0) {
    increment_register(_unregisterd_delta);
  }
  write_count();
}

double SoftwareMeter::pending_energy() const {
  std::lock_guard hold(_delta_mutex);
  return _unregisterd_delta;
}

void SoftwareMeter::mark_charge_start() {
  std::lock_guard hold(_delta_mutex);
  take_over();
  _ri_volatile.hset(hash_key(), CHARGE_START_FIELD, *_register + _unregisterd_delta);
}

std::optional<double> SoftwareMeter::charge_start_energy() {
  const toolbox::Json text =
      _ri_volatile.hget(hash_key(), CHARGE_START_FIELD, {.conversion = false});
  if (text.is_null()) {
    return std::nullopt;
  }
  return toolbox::parse_float(text.get_ref<const std::string&>());
}

void SoftwareMeter::increment_register(double amount) {
  const double registered = _ri_persistent.hincrbyfloat(hash_key(), ENERGY_FIELD, amount);
  _unregisterd_delta -= amount;
  _register = registered;
}

void SoftwareMeter::take_over() {
  if (_register) {
    return;
  }
  const double registered = register_energy();
  const double counted = read_number(_ri_volatile, ENERGY_FIELD);
  if (counted - registered > SAME_FIGURE_WH) {
    // Counted by a feeder that ended before its pending energy reached the register.
    _register = _ri_persistent.hincrbyfloat(hash_key(), ENERGY_FIELD, counted - registered);
  } else {
    _register = registered;
  }
}

void SoftwareMeter::write_count() {
  if (_register) {
    _ri_volatile.hset(hash_key(), ENERGY_FIELD, *_register + _unregisterd_delta);
  }
}

void SoftwareMeter::update_measures(double amperage, double voltage) {
  const toolbox::Json record{
      {"amperage", amperage}, {"voltage", voltage}, {"power", amperage * voltage}};
  _ri_volatile.hset(hash_key(), record);
  _ri_volatile.publish(_meter_update_channel, record);
}

PhaseValues SoftwareMeter::get_intensity() {
  const double per_phase = amperage() / 3;
  return {per_phase, per_phase, per_phase};
}

PhaseValues SoftwareMeter::get_power() {
  const double p = power();
  return {p, p, p};
}

toolbox::Json SoftwareMeter::get_power(PowerView view) {
  double p = power();
  if (view.kw) {
    p /= 1000;
  }
  if (view.total) {
    return p;
  }
  return PhaseValues{p, p, p};
}

PhaseValues SoftwareMeter::get_voltage() {
  const double l1 = voltage();
  const double l2 = voltage();
  const double l3 = voltage();
  return {l1, l2, l3};
}

double SoftwareMeter::get_total_imported() {
  return energy();
}

double SoftwareMeter::get_total_exported() {
  return 0.0;
}

}  // namespace dcf::evse
