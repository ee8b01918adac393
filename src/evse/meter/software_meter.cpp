#include "src/evse/meter/software_meter.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "redis_utils/reply.hpp"
#include "redis_utils/value_text.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/repr.hpp"

#include "toolbox/text.hpp"

namespace dcf::evse {

namespace {

// The register in the persistent hash, the feeder's running count in the volatile one.
constexpr std::string_view ENERGY_FIELD = SoftwareMeter::COUNT_FIELD;
constexpr std::string_view CHARGE_START_FIELD = "charge_start_energy";
constexpr std::string_view CHARGE_END_FIELD = "charge_end";
constexpr std::string_view KEPT_AT_FIELD = "kept_at";
// The figure on the storage device, published by the feeder in the volatile hash.
constexpr std::string_view SYNCED_FIELD = "synced";
// A count above the register by less than this is the same figure written twice.
constexpr double SAME_FIGURE_WH = 1e-6;

// Raises the register (KEYS[1] "energy") to the figure ARGV[1] when it is below, by the server's
// own increment so that it keeps the increment's text form; a register that is no number fails
// as the increment does. With ARGV[2] not empty, the stamp of the last kept sample goes beside
// it; with KEYS[2], the hash there is replaced by the field and value pairs from ARGV[3] on.
// The register as stored afterwards is the reply (none when there is none).
constexpr std::string_view RAISE_REGISTER = R"(
local stored = redis.call('HGET', KEYS[1], 'energy')
local now = 0
if stored then
  now = tonumber(stored)
  if now == nil then return redis.call('HINCRBYFLOAT', KEYS[1], 'energy', '0') end
end
local want = tonumber(ARGV[1])
if want > now then
  stored = redis.call('HINCRBYFLOAT', KEYS[1], 'energy', string.format('%.17g', want - now))
end
if ARGV[2] ~= '' then redis.call('HSET', KEYS[1], 'kept_at', ARGV[2]) end
if #KEYS > 1 then
  redis.call('DEL', KEYS[2])
  if #ARGV > 2 then redis.call('HSET', KEYS[2], unpack(ARGV, 3)) end
end
return stored
)";

}  // namespace

SoftwareMeter::SoftwareMeter(int conn_id)
    : BaseMeter("SoftwareMeter", conn_id),
      _meter_update_channel(with_conn_id(METER_UPDATE_CHANNEL, conn_id)),
      _synced_keep(SyncedKeep::of_connector(conn_id)) {}

double SoftwareMeter::read_number(const redis_utils::RedisInterface& ri, std::string_view field) {
  return read_optional(ri, field).value_or(0.0);
}

std::optional<double> SoftwareMeter::read_optional(const redis_utils::RedisInterface& ri,
                                                   std::string_view field) {
  const toolbox::Json text = ri.hget(hash_key(), field, {.conversion = false});
  if (text.is_null()) {
    return std::nullopt;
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
  const double figure = std::max(register_energy(), counted);
  if (const std::optional<double> synced = read_optional(_ri_volatile, SYNCED_FIELD)) {
    return std::min(figure, *synced);
  }
  // Nothing published (the volatile server started empty): the synced figure is what the next
  // feeder counts on from.
  if (const std::optional<SyncedKeep::State> kept = _synced_keep.read()) {
    return kept->register_wh;
  }
  return figure;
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

double SoftwareMeter::counted() const {
  std::lock_guard hold(_count_mutex);
  return _counted;
}

void SoftwareMeter::write(double ahead) {
  std::lock_guard writing(_write_mutex);
  write_locked(_DELTA_THRESHOLD, ahead);
}

void SoftwareMeter::flush() {
  std::lock_guard writing(_write_mutex);
  write_locked(0.0, 0.0);
}

void SoftwareMeter::keep(double kept_at, std::string_view kept_key, const toolbox::Json& kept) {
  std::lock_guard writing(_write_mutex);
  take_over();
  write_register(*_origin + counted(), kept_at, kept_key, &kept);
}

double SoftwareMeter::pending_energy() const {
  std::lock_guard writing(_write_mutex);
  if (!_origin) {
    return counted();
  }
  return *_origin + counted() - _register.value_or(0.0);
}

std::optional<double> SoftwareMeter::register_target() const {
  std::lock_guard writing(_write_mutex);
  if (!_origin) {
    return std::nullopt;
  }
  return *_origin + counted();
}

void SoftwareMeter::take_over_at_least(double wh) {
  std::lock_guard writing(_write_mutex);
  _taken_over_floor = std::max(_taken_over_floor, wh);
  if (_origin) {
    _origin = std::max(*_origin, wh);
  }
}

bool SoftwareMeter::registered_at_least(double wh) const {
  std::lock_guard writing(_write_mutex);
  return _register && *_register >= wh - SAME_FIGURE_WH;
}

void SoftwareMeter::mark_charge_start() {
  std::lock_guard writing(_write_mutex);
  take_over();
  const double at_start = *_origin + counted();
  // On the device first: the start's reading is a figure that is sent.
  sync_locked(at_start);
  _ri_volatile.hset(hash_key(), CHARGE_START_FIELD, at_start);
}

std::optional<double> SoftwareMeter::charge_start_energy() {
  const std::optional<double> at_start = read_optional(_ri_volatile, CHARGE_START_FIELD);
  if (!at_start) {
    return std::nullopt;
  }
  if (const std::optional<double> synced = read_optional(_ri_volatile, SYNCED_FIELD)) {
    return std::min(*at_start, *synced);
  }
  if (const std::optional<SyncedKeep::State> kept = _synced_keep.read()) {
    return std::min(*at_start, kept->register_wh);
  }
  return at_start;
}

void SoftwareMeter::mark_charge_end(double epoch_seconds) {
  _ri_persistent.hset(hash_key(), CHARGE_END_FIELD, epoch_seconds);
}

std::optional<double> SoftwareMeter::charge_end() {
  return read_optional(_ri_persistent, CHARGE_END_FIELD);
}

std::optional<double> SoftwareMeter::kept_at() {
  std::optional<double> at = read_optional(_ri_persistent, KEPT_AT_FIELD);
  if (const std::optional<SyncedKeep::State> kept = _synced_keep.read();
      kept && kept->kept_at && (!at || *kept->kept_at > *at)) {
    at = kept->kept_at;
  }
  return at;
}

void SoftwareMeter::drop_kept_record() {
  std::lock_guard writing(_write_mutex);
  try {
    take_over();
  } catch (const std::exception& e) {
    _logger.error(std::string("The charge's record stays in the synced keep: ") + e.what());
    return;
  }
  if (_synced && _synced->record) {
    sync_locked(std::max(_synced->register_wh, *_origin + counted()), std::nullopt, nullptr, true);
  }
}

bool SoftwareMeter::unsynced(double target) const {
  return !_synced || target > _synced->register_wh + SAME_FIGURE_WH;
}

void SoftwareMeter::sync_locked(double target, std::optional<double> kept_at,
                                const toolbox::Json* record, bool drop_record) {
  SyncedKeep::State state = _synced.value_or(SyncedKeep::State{});
  const bool changes = unsynced(target) || record != nullptr || (drop_record && state.record);
  if (changes) {
    state.register_wh = std::max(state.register_wh, target);
    if (kept_at) {
      state.kept_at = kept_at;
    }
    if (record != nullptr) {
      state.record = *record;
    } else if (drop_record) {
      state.record.reset();
    }
    try {
      _synced_keep.write(state);
      _synced = std::move(state);
      _synced_published = false;
      if (std::exchange(_sync_failing, false)) {
        _logger.info("The energy register is kept on the storage device again");
      }
    } catch (const std::exception& e) {
      const std::string text =
          std::string(
              "Could not keep the energy register on the storage device, the figures "
              "sent stay at what it holds: ") +
          e.what();
      if (std::exchange(_sync_failing, true)) {
        _logger.debug(text);
      } else {
        _logger.error(text);
      }
      return;
    }
  }
  if (_synced && !_synced_published) {
    try {
      _ri_volatile.hset(hash_key(), SYNCED_FIELD, _synced->register_wh);
      _synced_published = true;
    } catch (const std::exception& e) {
      _logger.debug(std::string("The synced figure is not published yet: ") + e.what());
    }
  }
}

void SoftwareMeter::write_register(double target, std::optional<double> kept_at,
                                   std::string_view kept_key, const toolbox::Json* kept) {
  // The record as the persistent copy holds it, each field in the store's value form.
  toolbox::Json record;
  if (kept != nullptr && !kept_key.empty()) {
    record = toolbox::Json::object();
    for (const auto& [field, value] : kept->items()) {
      record[field] = toolbox::convert_type_to_str(value);
    }
  }
  sync_locked(target, kept_at, record.is_object() ? &record : nullptr);
  const redis_utils::NumberText figure(target);
  const std::string stamp = kept_at ? toolbox::format_float(*kept_at) : std::string();
  std::vector<std::string_view> args = {"EVAL", RAISE_REGISTER, kept_key.empty() ? "1" : "2",
                                        hash_key()};
  if (!kept_key.empty()) {
    args.push_back(kept_key);
  }
  args.push_back(figure.view());
  args.push_back(stamp);
  if (record.is_object()) {
    for (const auto& [field, value] : record.items()) {
      args.push_back(field);
      args.push_back(value.get_ref<const std::string&>());
    }
  }
  const redis_utils::ReplyPtr reply = _ri_persistent.client().command(args);
  const toolbox::Json stored = redis_utils::reply_to_json(reply.get());
  _register = stored.is_string() ? toolbox::parse_float(stored.get_ref<const std::string&>()) : 0.0;
}

void SoftwareMeter::write_locked(double threshold, double ahead) {
  take_over();
  const double target = *_origin + counted();
  const double pending = target - _register.value_or(0.0);
  std::exception_ptr failure;
  // Strictly above: exactly the threshold stays in memory; a flush moves any amount.
  if (pending > std::max(threshold, SAME_FIGURE_WH)) {
    try {
      write_register(target);
    } catch (...) {
      failure = std::current_exception();
    }
  } else if (threshold == 0.0) {
    sync_locked(target);  // a flush: on the device too
  }
  // The running count whatever became of the write: the register as known plus what is pending
  // is the whole count.
  try {
    _ri_volatile.hset(hash_key(), ENERGY_FIELD, std::max(_register.value_or(0.0), target) + ahead);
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
  if (_origin) {
    return;
  }
  const double registered = register_energy();
  const double counted_before = read_number(_ri_volatile, ENERGY_FIELD);
  // Counted by a feeder that ended before its pending energy reached the register; it is written
  // with this feeder's first write.
  _register = registered;
  // What a power cut left on the device: the persistent server may have lost its last second.
  _synced = _synced_keep.read();
  _synced_published = false;
  const double synced = _synced ? _synced->register_wh : 0.0;
  _origin = std::max({registered, counted_before, _taken_over_floor, synced});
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
