#include "src/evse/meter/software_meter.hpp"

#include <algorithm>
#include <exception>

#include "toolbox/text.hpp"

namespace dcf::evse {

namespace {

// The register in the persistent hash, the feeder's running count in the volatile one.
constexpr std::string_view ENERGY_FIELD = SoftwareMeter::COUNT_FIELD;
constexpr std::string_view CHARGE_START_FIELD = "charge_start_energy";
constexpr std::string_view CHARGE_END_FIELD = "charge_end";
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
  count(delta);
  write();
}

void SoftwareMeter::count(double delta) {
  std::lock_guard hold(_count_mutex);
  _counted += delta;
}

void SoftwareMeter::write(double ahead) {
  std::lock_guard writing(_write_mutex);
  write_locked(_DELTA_THRESHOLD, ahead);
}

void SoftwareMeter::flush() {
  std::lock_guard writing(_write_mutex);
  write_locked(0.0, 0.0);
}

double SoftwareMeter::pending_energy() const {
  std::lock_guard writing(_write_mutex);
  std::lock_guard hold(_count_mutex);
  return _counted - _registered;
}

void SoftwareMeter::mark_charge_start() {
  std::lock_guard writing(_write_mutex);
  take_over();
  double pending = 0.0;
  {
    std::lock_guard hold(_count_mutex);
    pending = _counted - _registered;
  }
  _ri_volatile.hset(hash_key(), CHARGE_START_FIELD, *_register + pending);
}

std::optional<double> SoftwareMeter::charge_start_energy() {
  const toolbox::Json text =
      _ri_volatile.hget(hash_key(), CHARGE_START_FIELD, {.conversion = false});
  if (text.is_null()) {
    return std::nullopt;
  }
  return toolbox::parse_float(text.get_ref<const std::string&>());
}

void SoftwareMeter::mark_charge_end(double epoch_seconds) {
  _ri_persistent.hset(hash_key(), CHARGE_END_FIELD, epoch_seconds);
}

std::optional<double> SoftwareMeter::charge_end() {
  const toolbox::Json text =
      _ri_persistent.hget(hash_key(), CHARGE_END_FIELD, {.conversion = false});
  if (text.is_null()) {
    return std::nullopt;
  }
  return toolbox::parse_float(text.get_ref<const std::string&>());
}

void SoftwareMeter::write_locked(double threshold, double ahead) {
  take_over();
  double pending = 0.0;
  {
    std::lock_guard hold(_count_mutex);
    pending = _counted - _registered;
  }
  std::exception_ptr failure;
  // Strictly above: exactly the threshold stays in memory; a flush moves any amount.
  if (pending > threshold || (threshold == 0.0 && pending != 0.0)) {
    try {
      _register = _ri_persistent.hincrbyfloat(hash_key(), ENERGY_FIELD, pending);
      _registered += pending;
      pending = 0.0;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The running count whatever became of the increment: the register as known plus what is
  // pending is the whole count.
  try {
    _ri_volatile.hset(hash_key(), ENERGY_FIELD, *_register + pending + ahead);
  } catch (...) {
    if (!failure) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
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
