#include "src/evse/charge/charge.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "src/evse/meter/get_meter.hpp"
#include "src/evse/store_sockets.hpp"
#include "src/utils/constants.hpp"

namespace dcf::evse {

namespace {

toolbox::Json evse_constant(std::string_view key) {
  return utils::get_constant("evse", key);
}

}  // namespace

const std::string& Charge::_datetime_fmt() {
  static const std::string format = utils::get_constant("datetime_fmt").get<std::string>();
  return format;
}

Charge::Charge(int conn_id)
    : _logger(log::LogHandler::instance().get_logger("Charge")),
      _ch(config::ConfigHandler::instance()),
      _conn_id(conn_id),
      _ri_volatile(store_sockets().volatile_sock),
      _ri_persistent(store_sockets().persistent_sock),
      _redis_data_prefix(std::string(_redis_base_prefix) + "-" + std::to_string(conn_id)),
      _redis_current_key_text(_redis_data_prefix + ":current"),
      _redis_kept_key_text("live_charge-" + std::to_string(conn_id)),
      _meter(get_meter(conn_id)),
      _evse_delta_u(evse_constant("DeltaVoltage").get<double>()),
      _evse_delta_i(evse_constant("DeltaCurrent").get<double>()),
      _evse_max_current(Number::from_json(evse_constant("MaxCurrent"))),
      _evse_max_voltage(Number::from_json(evse_constant("MaxVoltage"))),
      _evse_max_power(Number::from_json(_ch.get_static_config("INTERNAL", "max_power_fb"))),
      _power_derating(PowerDerating::instance()),
      _pty(_get_observed_properties()) {
  _datetime_fmt();  // made now, before the process's threads could race to make it
}

Charge::ObservedProperties Charge::_get_observed_properties() const {
  return {config::ObservedProperty(config::PtyType::CFG, "BASIC", "power", _conn_id),
          config::ObservedProperty(config::PtyType::CFG, "BASIC", "max_soc", _conn_id),
          config::ObservedProperty(config::PtyType::CFG, "BASIC", "cp_range"),
          config::ObservedProperty(config::PtyType::DYNAMIC, "OCPP", "max_power", _conn_id)};
}

std::string Charge::get_redis_key(int conn_id, std::optional<std::string_view> session_id) {
  std::string key(_redis_base_prefix);
  key += '-';
  key += std::to_string(conn_id);
  key += ':';
  if (session_id && !session_id->empty()) {
    key += *session_id;
  } else {
    key += "current";
  }
  return key;
}

void Charge::write_live(std::string_view field, const toolbox::Json& value) const {
  _ri_volatile.hset(_redis_current_key_text, field, value);
}

void Charge::reset() {
  // No count of the ended session is written after the live hash is gone.
  std::lock_guard writing(_write_mutex);
  _written_energy = -1.0;
  _written_meter_ahead = 0.0;
  _kept_at.reset();
  _write_failed = false;
  _keep_failing = false;
  {
    std::lock_guard hold(_mutex);
    _evse_min_current = 0;
    _evse_min_voltage = 0;
    for (Number* car_value :
         {&_ev_max_current, &_ev_min_current, &_ev_target_current, &_ev_max_voltage,
          &_ev_min_voltage, &_ev_target_voltage, &_ev_max_power, &_ev_min_power,
          &_ev_remaining_time_to_full_soc, &_ev_remaining_time_to_bulk_soc}) {
      *car_value = 0;
    }
    _evse_present_current = 0.0;
    _evse_present_voltage = 0.0;
    _initial_soc.reset();
    _current_soc.reset();
    _charge_start.reset();
    _charge_start_monotonic.reset();
    _closed = false;
    _charge_end.reset();
    _unmarked_end.reset();
    _output_zeroed.reset();
    _cp_voltage = 0.0;
    _cp_state.reset();
    _cp_read_at.reset();
    _dc_stream_alive_at.reset();
    _session_id.reset();
    _evcc_id.reset();
    _protocol.reset();
    _card.reset();
    _card_taken_over = false;
    _energy = 0.0;
    _energy_by_hour = {};
    _last_calc.reset();
    _scheduled_charge_end.reset();
  }
  // The register first: a reader that finds no live record finds the session's energy in the
  // meter. A failed flush keeps the amount pending for the next one: a full persistent store
  // does not keep the connector from its idle state.
  try {
    _meter->flush();
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not flush the meter's pending energy: ") + e.what());
  }
  _meter->drop_kept_record();
  // The kept copy goes with the session: closed, its record is saved or in the journal. One
  // left behind is only closed again, under its own session, should neither hold it.
  try {
    _ri_persistent.delete_(_redis_kept_key_text);
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not remove the kept copy of the charge: ") + e.what());
  }
  _ri_volatile.delete_(_redis_current_key_text);
  // No energy flows before the next start: should its own mark fail, this one stands for it.
  _meter->mark_charge_start();
}

void Charge::start(std::optional<int64_t> duration) {
  const UtcTime now = utc_now();
  // Before the start is seen: whoever reads the start finds the meter's reading at it.
  try {
    _meter->mark_charge_start();
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not record the meter at the charge's start: ") + e.what());
  }
  {
    std::lock_guard hold(_mutex);
    _charge_start = now;
  }
  write_live("start", format_utc(now, _datetime_fmt()));
  const double monotonic = platform::clock().monotonic();
  std::lock_guard hold(_mutex);
  if (duration && *duration != 0) {
    _scheduled_charge_end = now + std::chrono::seconds(*duration);
  }
  _charge_start_monotonic = monotonic;
  _last_calc = monotonic;
  _counts_due.set();
}

void Charge::stop() {
  UtcTime end = utc_now();
  {
    std::lock_guard hold(_mutex);
    _ev_target_voltage = 0;
    _ev_target_current = 0;
    // A session taken over from a dead process keeps the end it had; a charge whose output went
    // to 0 A before ends there.
    end = _charge_end.value_or(_output_zeroed.value_or(end));
    _charge_end = end;
  }
  // The counts as they stand at the end, then the register: a reader that sees the end finds
  // the session's energy in both. A failed write keeps what was not written for the next one
  // and does not keep the charge open.
  try {
    write_counts();
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not write the charge's counts: ") + e.what());
  }
  const double end_epoch = std::chrono::duration<double>(end.time_since_epoch()).count();
  try {
    // The register and the kept copy, the end with them: the last keep of the charge.
    std::lock_guard writing(_write_mutex);
    _meter->keep(end_epoch, _redis_kept_key_text, kept_record(end_epoch));
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not flush the meter's pending energy: ") + e.what());
  }
  try {
    _meter->mark_charge_end(end_epoch);
  } catch (const std::exception& e) {
    _logger.error(std::string("Could not record the charge's end at the meter: ") + e.what());
    std::lock_guard hold(_mutex);
    _unmarked_end = end_epoch;
  }
  write_live("end", format_utc(end, _datetime_fmt()));
  _logger.info(fmt::format("Charger stopped after delivering: {:.2f}kWh", get_energy(true)));
}

void Charge::card(std::optional<Card> value) {
  std::lock_guard hold(_mutex);
  _card = std::move(value);
  _card_taken_over = false;
}

std::optional<Charge::Card> Charge::card() const {
  return guarded(_card);
}

std::optional<Charge::Card> Charge::taken_over_card() const {
  std::lock_guard hold(_mutex);
  return _card_taken_over ? _card : std::nullopt;
}

toolbox::Json Charge::kept_record(double kept_at) const {
  const std::string hours = get_energy_by_hour_str();
  std::lock_guard hold(_mutex);
  toolbox::Json kept = toolbox::Json::object();
  const auto put = [&kept](const char* field, const auto& value) {
    if (value) {
      kept[field] = *value;
    }
  };
  put("session_id", _session_id);
  put("evcc_id", _evcc_id);
  put("protocol", _protocol);
  if (_charge_start) {
    kept["start"] = format_utc(*_charge_start, _datetime_fmt());
  }
  if (_charge_end) {
    kept["end"] = format_utc(*_charge_end, _datetime_fmt());
  }
  kept["energy"] = _energy;
  kept["energy_by_hour"] = hours;
  put("initial_soc", _initial_soc);
  put("current_soc", _current_soc);
  if (_cp_state) {
    kept["cp_state"] = static_cast<int>(*_cp_state);
  }
  if (_card) {
    kept["rfid_code"] = _card->id;
    put("rfid_name", _card->name);
  }
  kept["kept_at"] = kept_at;
  return kept;
}

bool Charge::mark_closed() {
  std::lock_guard hold(_mutex);
  return !std::exchange(_closed, true);
}

void Charge::output_zeroed() {
  const UtcTime now = utc_now();
  std::lock_guard hold(_mutex);
  if (_charge_start && !_charge_end && !_output_zeroed) {
    _output_zeroed = now;
  }
}

bool Charge::closed() const {
  return guarded(_closed);
}

std::optional<UtcTime> Charge::charge_start() const {
  return guarded(_charge_start);
}

std::optional<double> Charge::unmarked_end() const {
  return guarded(_unmarked_end);
}

std::optional<UtcTime> Charge::charge_end() const {
  return guarded(_charge_end);
}

std::optional<UtcTime> Charge::scheduled_charge_end() const {
  return guarded(_scheduled_charge_end);
}

std::optional<int> Charge::soc() const {
  return guarded(_current_soc);
}

void Charge::soc(int value) {
  bool first = false;
  {
    std::lock_guard hold(_mutex);
    if (!_initial_soc) {
      _initial_soc = value;
      first = true;
    }
  }
  if (first) {
    write_live("initial_soc", value);
  }
  {
    std::lock_guard hold(_mutex);
    _current_soc = value;
  }
  write_live("current_soc", value);
}

std::optional<std::string> Charge::session_id() const {
  return guarded(_session_id);
}

void Charge::session_id(const std::string& value) {
  {
    std::lock_guard hold(_mutex);
    _session_id = value;
  }
  write_live("session_id", value);
}

std::optional<std::string> Charge::evcc_id() const {
  return guarded(_evcc_id);
}

void Charge::evcc_id(const std::string& value) {
  {
    std::lock_guard hold(_mutex);
    _evcc_id = value;
  }
  write_live("evcc_id", value);
}

std::optional<std::string> Charge::protocol() const {
  return guarded(_protocol);
}

void Charge::protocol(const std::string& value) {
  {
    std::lock_guard hold(_mutex);
    _protocol = value;
  }
  write_live("protocol", value);
}

}  // namespace dcf::evse
