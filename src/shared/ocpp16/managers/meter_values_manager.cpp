/*
 * Turns the charger's readings into OCPP MeterValue data: periodic samples, clock-aligned values,
 * values at a transaction's end and triggered ones. Three worker threads do the timed part: one
 * samples open transactions, one reports at aligned instants, one stores readings at a fixed
 * pause. The aligned worker, the storing worker and the stop-transaction path share one store of
 * timestamped readings under `_store_mutex`. The configuration is an immutable snapshot behind
 * `_config_mutex`; a key change builds a new one, then stops, joins and restarts the workers whose
 * settings differ. A worker's sleeps watch its own stop event, which is cleared before its thread
 * starts.
 */
#include "ocpp16/managers/meter_values_manager.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

namespace {

using ocpp::v16::MeterValue;
using ocpp::v16::Nested;
using ocpp::v16::Phase;
using ocpp::v16::ReadingContext;
using ocpp::v16::SampledValue;
using std::chrono::system_clock;

// The longest slice of a worker's sleep: a stop is tested at least this often.
constexpr double kLongestSlice = 10.0;
// How long a periodic sample waits for the charging process to tell that the charge had ended
// before it: the station's own state machine closes a charge within a few tenths of a second of
// its energy's end.
constexpr std::chrono::seconds SAMPLE_SETTLE{1};
// The order matters: number i of a phase reading is reported under entry i here. The array's size
// is also the count of phases that an aligned three-phase reading must have.
constexpr std::array<Phase, 3> kPhases{Phase::l1, Phase::l2, Phase::l3};

// The number as the station writes numbers: 12 stays 12, 12.0 stays 12.0.
std::string number_text(const Number& number) {
  if (const auto* whole = std::get_if<std::int64_t>(&number)) {
    return std::to_string(*whole);
  }
  return toolbox::format_float(std::get<double>(number));
}

// For the log. A length of 1 means that just the bracket is written, so the first number gets no
// comma: 1, 2, 3 becomes "[1, 2, 3]".
std::string phase_values_text(const PhaseValues& values) {
  std::string out = "[";
  for (const Number& n : values) {
    out += (out.size() == 1 ? "" : ", ") + number_text(n);
  }
  return out + "]";
}

// An interval key's value: an integer as it is, a text as the integer it denotes.
std::int64_t interval_of(std::string_view key, const toolbox::Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_string()) {
    return toolbox::parse_int(value.get<std::string>());
  }
  // Reached by a value that is neither a whole number nor a text. In the constructor this ends the
  // construction; in `refresh` it leaves before the new configuration is put in place, so the
  // previous one stays in force and no worker is restarted.
  throw ValueError(std::string(key) + " holds no whole number: " + value.dump());
}

// A list key's value as the text that the parser takes; none when the key is missing.
std::optional<std::string> list_text(const toolbox::Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  return value.is_string() ? value.get<std::string>() : toolbox::py_str(value);
}

// The enumerator's numeric value is its slot in the getter table, so the table must be large
// enough for the highest value used with it.
std::size_t index_of(Measurand measurand) {
  return static_cast<std::size_t>(measurand);
}

// The result holds a reference to the adapter and asks it afresh at each call; the adapter must
// outlive the getter table.
MeasurandGetter bind(MeasurerAdapter& ma, ReadingMap (MeasurerAdapter::*getter)(std::int64_t)) {
  return [&ma, getter](std::int64_t connector_id) { return (ma.*getter)(connector_id); };
}

// An integer getter seen as a reading getter: each whole number is a reading of its own.
MeasurandGetter bind(MeasurerAdapter& ma, IntegerMap (MeasurerAdapter::*getter)(std::int64_t)) {
  // The overload is picked by the return type of the adapter's method, so `populate_measurands`
  // can list both kinds alike. Keeping the value whole here keeps its text whole too: 80 is
  // reported as "80".
  return [&ma, getter](std::int64_t connector_id) {
    ReadingMap readings;
    for (const auto& [location, value] : (ma.*getter)(connector_id)) {
      readings.emplace_back(location, Reading(value));
    }
    return readings;
  };
}

}  // namespace

// With clock-aligned reporting off, the storing worker follows the stop-transaction sampled list
// instead. Otherwise it stores both aligned lists, joined without removing repeats: [A, B] and [B,
// C] give [A, B, B, C]. The users cope with that: the store is built with one entry per measurand,
// and a second reading with the same timestamp replaces the first.
std::vector<Measurand> MeterConfig::meter_values_aligned_storing() const {
  if (clock_aligned_data_interval == 0) {
    return stop_txn_sampled_data;
  }
  std::vector<Measurand> storing = meter_values_aligned_data;
  storing.insert(storing.end(), stop_txn_aligned_data.begin(), stop_txn_aligned_data.end());
  return storing;
}

std::string MeterConfig::repr() const {
  return "MeterConfig(clock_aligned_data_interval=" + std::to_string(clock_aligned_data_interval) +
         ", meter_values_sample_interval=" + std::to_string(meter_values_sample_interval) +
         ", meter_values_aligned_data=" + measurands_text(meter_values_aligned_data) +
         ", meter_values_sampled_data=" + measurands_text(meter_values_sampled_data) +
         ", stop_txn_aligned_data=" + measurands_text(stop_txn_aligned_data) +
         ", stop_txn_sampled_data=" + measurands_text(stop_txn_sampled_data) + ")";
}

std::string measurands_text(const std::vector<Measurand>& measurands) {
  std::string out = "[";
  for (const Measurand m : measurands) {
    out += out.size() == 1 ? "" : ", ";
    out += to_string(m);
  }
  return out + "]";
}

std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands) {
  return parse_measurands(measurands, log::get_logger("MeterValuesManager"));
}

std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands,
                                        log::Logger& log) {
  log.info("parse_measurands| measurands: " +
           (measurands ? std::string(*measurands) : std::string("None")));
  // The default stands for a missing or empty list. A list that has text but no recognised name is
  // a different case: it gives an empty result, and with it no measurands at all.
  if (!measurands || measurands->empty()) {
    log.info("parse_measurands| no measurands, returning default");
    return {Measurand::energy_active_import_register};
  }
  std::vector<Measurand> kept;
  std::string_view rest = *measurands;
  // Cuts the list at its commas. The last item has no comma after it, so `substr` with npos takes
  // the whole rest and the loop ends there. Items are handed on as they stand, spaces included,
  // and an item that matches no measurand is dropped without failing the others.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::optional<Measurand> measurand = safe_measurand_cast(item);
    if (log.is_enabled_for(log::DEBUG)) {
      log.debug("parse_measurands| measurand: " +
                std::string(measurand ? wire_text(*measurand) : "None"));
    }
    if (measurand) {
      kept.push_back(*measurand);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  log.info("parse_measurands| parsed_measurands: " + measurands_text(kept));
  // Repeats are removed with the first occurrence kept, so the configured order, which is also the
  // order of the reported values, survives: [A, B, A] becomes [A, B]. The log line above still
  // shows the repeats.
  std::vector<Measurand> unique;
  for (const Measurand m : kept) {
    if (std::find(unique.begin(), unique.end(), m) == unique.end()) {
      unique.push_back(m);
    }
  }
  return unique;
}

std::optional<Measurand> safe_measurand_cast(std::string_view measurand_raw) {
  std::string candidate;
  std::string_view rest = measurand_raw;
  // Grows a prefix word by word and returns the first that names a measurand, so a suffix after a
  // full name is ignored: "Voltage.L1" is found at "Voltage". "Power.Active.Import" is tried as
  // "Power", then "Power.Active", then whole. The shortest match wins, so a measurand whose name
  // continues another's after a point could not be reached here.
  for (;;) {
    const std::size_t point = rest.find('.');
    const std::string_view word = rest.substr(0, point);
    if (candidate.empty()) {
      candidate = word;
    } else {
      candidate += '.';
      candidate += word;
    }
    if (const auto measurand = find_by_text<Measurand>(candidate)) {
      return measurand;
    }
    if (point == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(point + 1);
  }
}

MeasurandGetters populate_measurands(MeasurerAdapter& ma) {
  // A measurand that is not assigned below keeps an empty getter, which `find_getter` reports as
  // null and the readers log and pass over. A new adapter method takes part in the reports once it
  // has its line here.
  MeasurandGetters getters;
  using M = Measurand;
  using A = MeasurerAdapter;
  getters[index_of(M::current_import)] = bind(ma, &A::get_current_import);
  getters[index_of(M::current_offered)] = bind(ma, &A::get_current_offered);
  getters[index_of(M::energy_active_import_register)] = bind(ma, &A::get_energy_active_import);
  getters[index_of(M::energy_reactive_import_register)] = bind(ma, &A::get_energy_reactive_import);
  getters[index_of(M::energy_active_import_interval)] =
      bind(ma, &A::get_energy_active_import_interval);
  getters[index_of(M::energy_reactive_import_interval)] =
      bind(ma, &A::get_energy_reactive_import_interval);
  getters[index_of(M::frequency)] = bind(ma, &A::get_frequency);
  getters[index_of(M::power_active_import)] = bind(ma, &A::get_power_active_import);
  getters[index_of(M::power_factor)] = bind(ma, &A::get_power_factor);
  getters[index_of(M::power_offered)] = bind(ma, &A::get_power_offered);
  getters[index_of(M::power_reactive_import)] = bind(ma, &A::get_power_reactive_import);
  getters[index_of(M::soc)] = bind(ma, &A::get_soc);
  getters[index_of(M::voltage)] = bind(ma, &A::get_voltage);
  return getters;
}

// Null means that the adapter has no method for this measurand. A non-null result points into the
// table itself, so it is valid as long as the table is; a value beyond the table's end throws.
const MeasurandGetter* find_getter(const MeasurandGetters& getters, Measurand measurand) {
  const MeasurandGetter& getter = getters.at(index_of(measurand));
  return getter ? &getter : nullptr;
}

// --- the manager ------------------------------------------------------------------------

MeterValuesManager::MeterValuesManager(ChargePoint& chargepoint)
    : _log(log::get_logger("MeterValuesManager")),
      _cp(chargepoint),
      _ma(chargepoint.ma),
      _meter_config(std::make_shared<const MeterConfig>(_get_meter_config())),
      _workers{
          {{SAMPLED_KW, &MeterValuesManager::_sampled_loop, {}, {}},
           {CLOCK_ALIGNED_KW, &MeterValuesManager::_clock_aligned_loop, {}, {}},
           {CLOCK_ALIGNED_STORING_KW, &MeterValuesManager::_clock_aligned_storing_loop, {}, {}}}} {
  _log.info("MeterValuesManager| meter_config: " + _meter_config->repr());
  // Must come before the first thread starts: the workers read this table without a lock, which
  // holds because it is not changed after this.
  _measurands_functions = populate_measurands(_ma);
  // The subscription comes last, so no key change can stop and restart workers that are still
  // being started here.
  try {
    _start_thread(SAMPLED_KW);
    _start_thread(CLOCK_ALIGNED_KW);
    _start_thread(CLOCK_ALIGNED_STORING_KW);
    _subscribe_to_key_changes();
  } catch (...) {
    // The destructor does not run when a constructor throws, so this does its work. Callbacks that
    // were already registered still hold `this` and must find the flag down, and a `std::thread`
    // destroyed while joinable would end the process.
    _subscription->alive = false;
    for (Worker& worker : _workers) {
      worker.stop.set();
      if (worker.thread.joinable()) {
        worker.thread.join();
      }
    }
    throw;
  }
}

MeterValuesManager::~MeterValuesManager() {
  {
    // Waits for a refresh in progress; none starts afterwards.
    std::lock_guard lock(_subscription->mutex);
    _subscription->alive = false;
  }
  // All stop events are set before the first join, so the workers wind down side by side and the
  // wait is about that of the slowest one, not the sum of the three.
  for (Worker& worker : _workers) {
    worker.stop.set();
  }
  for (Worker& worker : _workers) {
    if (worker.thread.joinable()) {
      worker.thread.join();
    }
  }
}

std::shared_ptr<const MeterConfig> MeterValuesManager::meter_config() const {
  // The lock covers just the copy of the pointer. The caller's snapshot stays whole and alive even
  // if a refresh replaces it meanwhile, but two calls in a row may return different snapshots, so
  // code that needs matching values should take one and keep it.
  std::lock_guard lock(_config_mutex);
  return _meter_config;
}

void MeterValuesManager::_set_meter_config(MeterConfig config) {
  // The new snapshot is allocated before the lock is taken, so readers wait for no more than the
  // exchange of the pointer.
  auto fresh = std::make_shared<const MeterConfig>(std::move(config));
  std::lock_guard lock(_config_mutex);
  _meter_config = std::move(fresh);
}

MeterConfig MeterValuesManager::_get_meter_config() {
  OCPPConfigHandler& keys = *_cp.ocpp_ch;
  // All six keys are read before the first value is converted, and the result is handed over as a
  // whole, so a value that cannot be converted leaves no half-updated configuration behind.
  const toolbox::Json clock_aligned = keys.get_ocpp_configuration("ClockAlignedDataInterval");
  const toolbox::Json sample = keys.get_ocpp_configuration("MeterValueSampleInterval");
  const toolbox::Json aligned = keys.get_ocpp_configuration("MeterValuesAlignedData");
  const toolbox::Json sampled = keys.get_ocpp_configuration("MeterValuesSampledData");
  const toolbox::Json stop_aligned = keys.get_ocpp_configuration("StopTxnAlignedData");
  const toolbox::Json stop_sampled = keys.get_ocpp_configuration("StopTxnSampledData");
  MeterConfig config{
      .clock_aligned_data_interval = interval_of("ClockAlignedDataInterval", clock_aligned),
      .meter_values_sample_interval = interval_of("MeterValueSampleInterval", sample),
      .meter_values_aligned_data = parse_measurands(list_text(aligned), _log),
      .meter_values_sampled_data = parse_measurands(list_text(sampled), _log),
      .stop_txn_aligned_data = parse_measurands(list_text(stop_aligned), _log),
      .stop_txn_sampled_data = parse_measurands(list_text(stop_sampled), _log),
  };
  _log.info("_get_meter_config| meter_config: " + config.repr());
  return config;
}

void MeterValuesManager::_subscribe_to_key_changes() {
  static constexpr std::array<std::string_view, 6> kKeys{
      "MeterValuesAlignedData", "MeterValuesSampledData",   "StopTxnAlignedData",
      "StopTxnSampledData",     "ClockAlignedDataInterval", "MeterValueSampleInterval"};
  for (const std::string_view key : kKeys) {
    // The callback owns a share of the subscription, so the mutex and the flag outlive the manager
    // even if the callback does too. `alive` is tested with the mutex held and `refresh` runs
    // under it: key changes are handled one after another, and the destructor cannot go on while
    // one is in progress. The changed key and value are ignored, as `refresh` reads all six keys
    // again.
    _cp.ocpp_ch->add_key_change_callback(
        key, {"MeterValuesManager.refresh",
              [this, subscription = _subscription](std::string_view, const toolbox::Json&) {
                std::lock_guard lock(subscription->mutex);
                if (subscription->alive) {
                  refresh();
                }
              }});
  }
}

void MeterValuesManager::refresh() {
  _log.info("refresh| refreshing MeterConfig");
  MeterConfig new_cfg = _get_meter_config();
  const std::shared_ptr<const MeterConfig> old_cfg = meter_config();
  // The interval alone decides here. The aligned worker reads its measurand list anew for each
  // report, so a change of the list needs no restart, while a changed interval must break a sleep
  // that may run to the old interval's end.
  const bool reset_clock_aligned =
      new_cfg.clock_aligned_data_interval != old_cfg->clock_aligned_data_interval;
  const bool reset_sampled =
      new_cfg.meter_values_sample_interval != old_cfg->meter_values_sample_interval ||
      new_cfg.meter_values_sampled_data != old_cfg->meter_values_sampled_data ||
      new_cfg.stop_txn_sampled_data != old_cfg->stop_txn_sampled_data;
  // When there is something to store, the restarted worker begins with `_init_clock_aligned_dict`,
  // so the samples collected so far are discarded. A change of the interval does not force this,
  // because each storing pass reads the list that applies at that moment.
  const bool reset_clock_aligned_storing =
      new_cfg.meter_values_aligned_data != old_cfg->meter_values_aligned_data ||
      new_cfg.stop_txn_aligned_data != old_cfg->stop_txn_aligned_data;
  // Must precede the restarts: a worker reads the configuration as it starts. If the sample
  // interval went from 0 to 60 and the thread started first, it could still read 0 and end at
  // once.
  _set_meter_config(std::move(new_cfg));

  const std::array<std::pair<bool, std::string_view>, 3> restarts{{
      {reset_clock_aligned, CLOCK_ALIGNED_KW},
      {reset_clock_aligned_storing, CLOCK_ALIGNED_STORING_KW},
      {reset_sampled, SAMPLED_KW},
  }};
  // A worker is joined before its successor starts, so two threads of one keyword do not run
  // together. Changing the sample interval from 60 to 30 restarts the sampling worker alone;
  // several changed settings are handled in the order of the table.
  for (const auto& [reset, keyword] : restarts) {
    if (reset) {
      _log.info("refresh| resetting " + std::string(keyword));
      _stop_thread(keyword);
      _start_thread(keyword);
    }
  }
}

// The keyword must be one of the three given in the constructor; another one throws. The reference
// stays good for the manager's life, and the running thread relies on that.
MeterValuesManager::Worker& MeterValuesManager::_worker(std::string_view thread_kw) {
  for (Worker& worker : _workers) {
    if (worker.keyword == thread_kw) {
      return worker;
    }
  }
  throw KeyError(std::string(thread_kw));
}

void MeterValuesManager::_start_thread(std::string_view thread_kw) {
  Worker& worker = _worker(thread_kw);
  const std::string keyword(thread_kw);
  _log.info("_start_thread| starting thread " + keyword);
  // The event is still set from the stop before a restart. Without this the new thread would find
  // it set and leave its loop at once.
  worker.stop.clear();
  _log.info("_start_thread| stop event cleared " + keyword);
  try {
    // The previous thread must have been joined by now: assigning to a `std::thread` that is still
    // joinable ends the process. The lambda keeps references to the manager and the worker entry,
    // so both must stay in place until the thread is joined.
    worker.thread = std::thread([this, &worker] {
      platform::name_this_thread(worker.keyword);
      try {
        (this->*worker.target)();
      } catch (...) {
        // As an uncaught error ends a thread: logged, and the keyword stays without a thread
        // until a refresh restarts it.
        _log.exception("Exception in thread " + std::string(worker.keyword) + ":");
      }
    });
  } catch (const std::exception& error) {
    // A thread that cannot be created is logged and not raised, so the other workers still start.
    // The entry is then not joinable, and a later stop passes over the join.
    _log.exception("_start_thread| thread " + keyword + " failed to start: " + error.what());
  }
}

void MeterValuesManager::_stop_thread(std::string_view thread_kw) {
  Worker& worker = _worker(thread_kw);
  const std::string keyword(thread_kw);
  _log.info("_stop_clock_aligned| stopping thread " + keyword);
  worker.stop.set();
  _log.info("_stop_clock_aligned| stop event set " + keyword);
  // A worker that returned by itself, as the sampling one does for interval 0, is still joinable
  // and is joined here at once. False means that no thread was started or that it was joined
  // before. The call must come from another thread than the worker's own, since a thread cannot
  // join itself, and it waits for a cycle in progress.
  if (worker.thread.joinable()) {
    worker.thread.join();
  }
  _log.info("_stop_clock_aligned| joined thread " + keyword);
}

bool MeterValuesManager::_sleep_or_stop(std::string_view stop_event,
                                        std::optional<std::int64_t> interval,
                                        std::optional<system_clock::time_point> timestamp) {
  Worker& worker = _worker(stop_event);
  // True means "stop", false means "the time has come". With no time to wait for, the answer is
  // just the present state of the stop event. A given timestamp counts even when the interval is 0
  // or missing.
  if ((!interval || *interval == 0) && !timestamp) {
    return worker.stop.is_set();
  }
  // The clock is asked for afresh at each reading: a test may put its own in place meanwhile.
  const auto now_utc = [] { return platform::clock().system_now(); };
  // A timestamp takes precedence over the interval as the end of the sleep.
  const system_clock::time_point end_of_sleep =
      timestamp
          ? *timestamp
          : now_utc() +
                std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(*interval));
  // The time left is worked out again for each slice, so an interval of 25 seconds is slept as
  // about 10, 10 and 5, and a clock set forward past the end is noticed at the next turn. An end
  // that already lies in the past returns false without a look at the stop event; the workers' own
  // loops test it.
  for (system_clock::time_point now = now_utc(); now < end_of_sleep; now = now_utc()) {
    if (worker.stop.is_set()) {
      _log.info("_stop_clock_aligned| stopping thread " + std::string(stop_event));
      return true;
    }
    // The last fraction of a second is slept too, rather than spun away.
    double slice =
        std::min(kLongestSlice, std::chrono::duration<double>(end_of_sleep - now).count());
    if (interval && *interval > 0) {
      slice = std::min(slice, static_cast<double>(*interval));
    }
    // The result is not needed: a stop during the wait wakes the thread before the end of the
    // sleep, and the test at the top of the loop then returns true.
    worker.stop.wait_on_clock(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(slice)));
  }
  return false;
}

void MeterValuesManager::_append_reading(std::vector<Nested<SampledValue>>& values,
                                         Measurand measurand, Location location,
                                         const Reading& reading, ReadingContext context) {
  const auto add = [&](const Number& number, std::optional<Phase> phase) {
    values.emplace_back(SampledValue({
        .value = number_text(number),
        .context = context,
        .measurand = measurand,
        .phase = phase ? std::optional<ocpp::v16::EnumValue<Phase>>(*phase) : std::nullopt,
        .location = location,
        .unit = unit_of_measure(measurand),
    }));
  };
  // A reading by phase becomes one value for each number: 10, 11, 12 give L1, L2 and L3. Two
  // numbers give L1 and L2 alone. Numbers beyond the third have no phase to be reported under, so
  // they are logged and left out while the first three are kept.
  if (const auto* phases = std::get_if<PhaseValues>(&reading)) {
    for (std::size_t i = 0; i < phases->size() && i < kPhases.size(); ++i) {
      add((*phases)[i], kPhases[i]);
    }
    if (phases->size() > kPhases.size()) {
      _log.error("get_meter_values| more numbers than phases for " +
                 std::string(wire_text(measurand)) + " - " + std::string(wire_text(location)) +
                 ", left out beyond L3: " + phase_values_text(*phases));
    }
    return;
  }
  // A single number has no phase. The whole or real kind is carried over as it is, because it
  // decides the text that is sent.
  add(std::holds_alternative<std::int64_t>(reading) ? Number(std::get<std::int64_t>(reading))
                                                    : Number(std::get<double>(reading)),
      std::nullopt);
}

MeterValue MeterValuesManager::_get_meter_value_sampled(
    std::int64_t connector_id, ReadingContext context, const std::vector<Measurand>& measurands,
    std::optional<system_clock::time_point> at) {
  std::vector<Nested<SampledValue>> values;
  for (const Measurand measurand : measurands) {
    const MeasurandGetter* getter = find_getter(_measurands_functions, measurand);
    if (getter == nullptr) {
      _log.error("get_meter_values| function not defined for " + std::string(wire_text(measurand)));
      continue;
    }
    // An exception from the adapter is not caught here and costs the whole MeterValue; the callers
    // decide what that means. `_store_connector_values` differs in this, as it gives up just the
    // failing measurand.
    for (const auto& [location, reading] : (*getter)(connector_id)) {
      _append_reading(values, measurand, location, reading, context);
    }
  }
  // `at` sets the timestamp alone: the readings are those of the moment of this call, whatever
  // time is given.
  return MeterValue(at ? format_time(*at) : utc_now_text(), std::move(values));
}

MeterValue MeterValuesManager::get_meter_values_sampled_data(std::int64_t connector_id) {
  return _get_meter_value_sampled(connector_id, ReadingContext::sample_periodic,
                                  meter_config()->meter_values_sampled_data);
}

MeterValue MeterValuesManager::get_meter_values_stop_txn_sampled(std::int64_t connector_id,
                                                                 system_clock::time_point at) {
  // The stop's time may be earlier than the readings, but not ahead of the clock: a later one is
  // brought back to now.
  return _get_meter_value_sampled(connector_id, ReadingContext::transaction_end,
                                  meter_config()->stop_txn_sampled_data,
                                  std::min(at, platform::clock().system_now()));
}

std::optional<MeterValue> MeterValuesManager::get_meter_values_stop_txn_aligned(
    std::int64_t connector_id, system_clock::time_point at) {
  const std::int64_t interval = meter_config()->clock_aligned_data_interval;
  // An interval of 0 means that there are no aligned values, and `interval_bounds` would throw for
  // it.
  if (interval == 0) {
    return std::nullopt;
  }
  // With an interval of 900 seconds and a stop at 10:20:00, the window is 10:15:00 to 10:20:00.
  // Storing a reading stamped with the window's very end gives the window a last sample even if
  // the storing worker has not run since 10:15. A stop exactly on 10:15:00 has a window of that
  // one instant, which this reading still falls into.
  const system_clock::time_point end = std::min(at, platform::clock().system_now());
  // The readings of the stop's instant end the window.
  _store_connector_values(connector_id, end);
  return _get_meter_value_aligned(connector_id, ReadingContext::transaction_end,
                                  interval_bounds(end, interval).first, end,
                                  meter_config()->stop_txn_aligned_data);
}

MeterValue MeterValuesManager::get_meter_values_aligned_data(
    std::int64_t connector_id, system_clock::time_point interval_start,
    system_clock::time_point interval_end) {
  return _get_meter_value_aligned(connector_id, ReadingContext::sample_clock, interval_start,
                                  interval_end, meter_config()->meter_values_aligned_data);
}

boost::asio::awaitable<void> MeterValuesManager::send_meter_values(std::int64_t connector_id) {
  // Runs after the TriggerMessage was answered: a failure is the loop's to log, not to raise.
  try {
    toolbox::Json meter_value = toolbox::Json::array();
    meter_value.push_back(_get_meter_value_sampled(connector_id, ReadingContext::trigger,
                                                   meter_config()->meter_values_sampled_data)
                              .to_field_dict());
    // The id is passed on as an optional, so a trigger outside a transaction is answered with
    // values that belong to none.
    const std::optional<std::int64_t> transaction_id = _cp.tc->get_transaction_id(connector_id);
    call::MeterValuesPayload request(connector_id, std::move(meter_value), transaction_id);
    // The broker tells which way a triggered message goes at this moment. The direct way ends the
    // coroutine, so the same request is not queued as well.
    if (_cp.message_broker->sends_triggered_directly()) {
      auto sending = _cp.message_broker->send_triggered_directly(std::move(request));
      co_await std::move(sending);
      co_return;
    }
    // Queued without waiting for the answer; made apart from the co_await on purpose.
    boost::asio::awaitable<std::optional<CMSResult>> queued =
        _cp.message_broker->process_call(outbound_payload(std::move(request)), connector_id, true);
    co_await std::move(queued);
  } catch (...) {
    _log.exception("send_meter_values| connector " + std::to_string(connector_id) + " not sent:");
  }
}

// --- clock-aligned values ----------------------------------------------------------------

TimeBounds MeterValuesManager::interval_bounds(system_clock::time_point now,
                                               std::int64_t interval) {
  // Zero would divide by zero below, and a negative interval has no slices. Callers that can meet
  // a 0 test for it first or must expect this error.
  if (interval <= 0) {
    throw ValueError("no clock-aligned interval: " + std::to_string(interval));
  }
  // Midnight here is midnight UTC, since `system_clock` counts from it; local time plays no part
  // in the alignment.
  const system_clock::time_point day_start = std::chrono::floor<std::chrono::days>(now);
  const auto slice =
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(interval));
  // The division drops the remainder: at 10:20:00 with 900 seconds, 37200 / 900 gives 41 whole
  // slices, so the slice starts at 36900 seconds, 10:15:00, and ends at 10:30:00. An instant
  // exactly on a boundary belongs to the slice that it opens. If the interval does not divide a
  // day, the last slice runs past midnight while the new day counts from 0 again.
  const auto whole_slices = (now - day_start) / slice;
  const system_clock::time_point start = day_start + whole_slices * slice;
  return {start, start + slice};
}

TimeBounds MeterValuesManager::current_interval_bounds() {
  return interval_bounds(platform::clock().system_now(),
                         meter_config()->clock_aligned_data_interval);
}

void MeterValuesManager::_init_clock_aligned_dict() {
  const std::vector<Measurand> storing = meter_config()->meter_values_aligned_storing();
  // The new store is built aside and swapped in under the lock. As `fresh` is declared before the
  // lock, the old samples it holds after the swap are freed once the lock is released. Connectors
  // count from 1; connector 0 gets no entry.
  ClockAlignedValues fresh;
  const std::int64_t num_connectors = _cp.num_connectors();
  for (std::int64_t connector_id = 1; connector_id <= num_connectors; ++connector_id) {
    ConnectorSamples& connector = fresh.emplace_back(ConnectorSamples{connector_id, {}});
    for (const Measurand m : storing) {
      // The storing list may name a measurand twice, once from each aligned key; the store holds
      // it once.
      if (std::none_of(connector.measurands.begin(), connector.measurands.end(),
                       [m](const MeasurandSamples& e) { return e.measurand == m; })) {
        connector.measurands.push_back({m, {}});
      }
    }
  }
  std::lock_guard lock(_store_mutex);
  _clock_aligned_values.swap(fresh);
}

namespace {

// The entry of `key` in `entries`, added at the end when missing.
template <class Entry, class Key, class Make>
Entry& entry_of(std::vector<Entry>& entries, Key key, Key Entry::*member, Make make) {
  // The reference lasts until the same vector grows again. Nested calls are fine, because the
  // connectors, their measurands and the locations are separate vectors. The caller must hold
  // `_store_mutex` when the entries are part of the shared store.
  for (Entry& entry : entries) {
    if (entry.*member == key) {
      return entry;
    }
  }
  return entries.emplace_back(make());
}

}  // namespace

void MeterValuesManager::store_clock_aligned_values(system_clock::time_point timestamp) {
  const std::int64_t num_connectors = _cp.num_connectors();
  // All connectors get the same timestamp, however long the readings take, so that the samples
  // match the bounds of the windows they are later picked for.
  for (std::int64_t connector_id = 1; connector_id <= num_connectors; ++connector_id) {
    _store_connector_values(connector_id, timestamp);
  }
}

void MeterValuesManager::_store_connector_values(std::int64_t connector_id,
                                                 system_clock::time_point timestamp) {
  const std::vector<Measurand> storing = meter_config()->meter_values_aligned_storing();
  for (const Measurand m : storing) {
    const MeasurandGetter* getter = find_getter(_measurands_functions, m);
    if (getter == nullptr) {
      _log.error("store_clock_aligned_values| function not defined for " +
                 std::string(wire_text(m)));
      continue;
    }
    ReadingMap readings;
    try {
      // Read without `_store_mutex`, so a slow adapter does not block those who read the store. A
      // failure costs this measurand its sample at this time; the others are still stored.
      readings = (*getter)(connector_id);
    } catch (...) {
      _log.exception("store_clock_aligned_values| reading " + std::string(wire_text(m)) +
                     " of connector " + std::to_string(connector_id) + " failed:");
      continue;
    }
    for (auto& [location, value] : readings) {
      std::lock_guard lock(_store_mutex);
      // A connector or measurand that the store was not built for gets its map now.
      ConnectorSamples& connector =
          entry_of(_clock_aligned_values, connector_id, &ConnectorSamples::connector_id, [&] {
            return ConnectorSamples{connector_id, {}};
          });
      MeasurandSamples& measurand =
          entry_of(connector.measurands, m, &MeasurandSamples::measurand, [&] {
            return MeasurandSamples{m, {}};
          });
      LocationSamples& at =
          entry_of(measurand.locations, location, &LocationSamples::location, [&] {
            return LocationSamples{location, {}};
          });
      // A time occurs once per location: when the aligned and the storing worker, or a repeated
      // measurand, store the same instant, the later reading replaces the earlier one. The search
      // starts at the back, where the newest samples usually are. A new sample is appended even if
      // its time is older than the last, as with a stop dated in the past, so the vector is not
      // guaranteed to be in time order.
      const auto same_time =
          std::find_if(at.samples.rbegin(), at.samples.rend(),
                       [&](const ClockAlignedSample& s) { return s.time == timestamp; });
      if (same_time != at.samples.rend()) {
        same_time->value = std::move(value);
      } else {
        at.samples.push_back({timestamp, std::move(value)});
      }
    }
  }
}

void MeterValuesManager::_drop_old_samples(system_clock::time_point now) {
  const std::int64_t interval = meter_config()->clock_aligned_data_interval;
  std::optional<system_clock::time_point> oldest_kept;
  if (interval > 0) {
    // Keeps the running interval and the one before it: at 10:20:00 with 900 seconds, samples from
    // 10:00:00 on stay. The earlier interval is still needed because the aligned worker reports it
    // after it has ended, and this pass may come in between.
    oldest_kept = interval_bounds(now, interval).first - std::chrono::seconds(interval);
  }
  std::lock_guard lock(_store_mutex);
  for (ConnectorSamples& connector : _clock_aligned_values) {
    for (MeasurandSamples& measurand : connector.measurands) {
      for (LocationSamples& location : measurand.locations) {
        std::vector<ClockAlignedSample>& samples = location.samples;
        if (oldest_kept) {
          std::erase_if(samples,
                        [&](const ClockAlignedSample& s) { return s.time < *oldest_kept; });
        } else if (samples.size() > 1) {
          // With no interval there is no window to keep samples for, so just the last one added to
          // each location remains and the store does not grow with time.
          samples.erase(samples.begin(), samples.end() - 1);
        }
      }
    }
  }
}

ClockAlignedValues MeterValuesManager::clock_aligned_values() const {
  std::lock_guard lock(_store_mutex);
  return _clock_aligned_values;
}

std::size_t MeterValuesManager::clock_aligned_sample_count() const {
  std::lock_guard lock(_store_mutex);
  std::size_t count = 0;
  for (const ConnectorSamples& connector : _clock_aligned_values) {
    for (const MeasurandSamples& measurand : connector.measurands) {
      for (const LocationSamples& location : measurand.locations) {
        count += location.samples.size();
      }
    }
  }
  return count;
}

// An empty list counts as both three-phase and single-phase, so the caller must rule it out first.
// A list that mixes phase readings and single numbers is neither.
bool MeterValuesManager::_is_triphase_data(const std::vector<Reading>& values) {
  return std::all_of(values.begin(), values.end(),
                     [](const Reading& r) { return std::holds_alternative<PhaseValues>(r); });
}

bool MeterValuesManager::_is_monophase_data(const std::vector<Reading>& values) {
  return std::none_of(values.begin(), values.end(),
                      [](const Reading& r) { return std::holds_alternative<PhaseValues>(r); });
}

namespace {

// The caller must match the index to the kind of reading: an index with a single number, a phase
// reading without an index, or an index beyond the reading's numbers throws.
Number number_of(const Reading& reading, std::optional<std::size_t> phase_idx) {
  if (phase_idx) {
    return std::get<PhaseValues>(reading).at(*phase_idx);
  }
  if (const auto* whole = std::get_if<std::int64_t>(&reading)) {
    return *whole;
  }
  return std::get<double>(reading);
}

double real_of(const Number& number) {
  return std::visit([](auto n) { return static_cast<double>(n); }, number);
}

bool is_in(Measurand m, const auto& table) {
  return std::find(table.begin(), table.end(), m) != table.end();
}

}  // namespace

std::optional<Number> MeterValuesManager::_calculate_value(const std::vector<Reading>& values,
                                                           Measurand measurand,
                                                           std::optional<std::size_t> phase_idx) {
  if (values.empty()) {
    return std::nullopt;
  }
  const Number last = number_of(values.back(), phase_idx);
  // `values` must be in time order, as the first and the last entry are taken for the window's two
  // ends. For a measurand outside the table of interval measurands, the last reading is the answer
  // and the earlier ones do not matter.
  if (!is_in(measurand, INTERVAL_MEASURANDS)) {
    return last;  // the reading at the window's end, as the measurer gave it
  }
  const Number first = number_of(values.front(), phase_idx);
  // An interval measurand is reported as the distance between its first and last reading: 1200 and
  // 1350 give 150, and a fall from 50 to 20 gives 30. A single sample gives 0. Two whole numbers
  // give a whole result, written "150"; as soon as one of them is real, the result is real.
  if (std::holds_alternative<std::int64_t>(first) && std::holds_alternative<std::int64_t>(last)) {
    const std::int64_t difference = std::get<std::int64_t>(last) - std::get<std::int64_t>(first);
    return difference < 0 ? -difference : difference;
  }
  return std::fabs(real_of(last) - real_of(first));
}

std::vector<SampledValue> MeterValuesManager::_process_triphase_values(
    const std::vector<Reading>& valid_values, Measurand measurand, Location location,
    ReadingContext context) {
  std::vector<SampledValue> out;
  // Each phase is worked out by itself across the samples, so the readings must have at least
  // three numbers; the caller checks that. Numbers beyond the third are not looked at.
  for (std::size_t phase = 0; phase < kPhases.size(); ++phase) {
    if (const std::optional<Number> value = _calculate_value(valid_values, measurand, phase)) {
      out.push_back(SampledValue({.value = number_text(*value),
                                  .context = context,
                                  .format = ocpp::v16::ValueFormat::raw,
                                  .measurand = measurand,
                                  .phase = kPhases[phase],
                                  .location = location,
                                  .unit = unit_of_measure(measurand)}));
    }
  }
  return out;
}

std::optional<SampledValue> MeterValuesManager::_process_monophase_values(
    const std::vector<Reading>& valid_values, Measurand measurand, Location location,
    ReadingContext context) {
  const std::optional<Number> value = _calculate_value(valid_values, measurand);
  if (!value) {
    return std::nullopt;
  }
  return SampledValue({.value = number_text(*value),
                       .context = context,
                       .format = ocpp::v16::ValueFormat::raw,
                       .measurand = measurand,
                       .location = location,
                       .unit = unit_of_measure(measurand)});
}

MeterValue MeterValuesManager::_get_meter_value_aligned(std::int64_t connector_id,
                                                        ReadingContext context,
                                                        system_clock::time_point interval_start,
                                                        system_clock::time_point interval_end,
                                                        const std::vector<Measurand>& listed) {
  // A copy of the connector's samples of the listed measurands, in the list's order; the
  // arithmetic runs on it, outside the lock. The store holds both keys' lists.
  std::vector<MeasurandSamples> measurands;
  {
    // The lock lasts for the copy alone, so storing can go on while the values are sorted and
    // computed. Working on copies is also what allows the samples to be moved out further down.
    std::lock_guard lock(_store_mutex);
    for (const ConnectorSamples& connector : _clock_aligned_values) {
      if (connector.connector_id != connector_id) {
        continue;
      }
      // A listed measurand without an entry in the store is passed over here without a message;
      // one that has an entry but no sample in the window is logged below.
      for (const Measurand m : listed) {
        const auto stored =
            std::find_if(connector.measurands.begin(), connector.measurands.end(),
                         [m](const MeasurandSamples& samples) { return samples.measurand == m; });
        const bool taken = std::any_of(measurands.begin(), measurands.end(),
                                       [m](const MeasurandSamples& s) { return s.measurand == m; });
        if (stored != connector.measurands.end() && !taken) {
          measurands.push_back(*stored);
        }
      }
      break;
    }
  }
  std::vector<Nested<SampledValue>> values;
  for (MeasurandSamples& measurand : measurands) {
    const Measurand m = measurand.measurand;
    for (LocationSamples& location : measurand.locations) {
      // Samples can be stored out of time order, and `_calculate_value` takes the first and last
      // as the window's ends, so they are sorted before the window is cut out.
      std::stable_sort(
          location.samples.begin(), location.samples.end(),
          [](const ClockAlignedSample& a, const ClockAlignedSample& b) { return a.time < b.time; });
      std::vector<Reading> valid;
      for (ClockAlignedSample& sample : location.samples) {
        // Both ends belong to the window, so the reading at a boundary closes one interval and
        // opens the next. Readings of 100 at 10:15, 130 at 10:30 and 170 at 10:45 give 30 and 40
        // for an interval measurand, together the full 70.
        if (interval_start <= sample.time && sample.time <= interval_end) {
          valid.push_back(std::move(sample.value));
        }
      }
      const std::string names =
          std::string(wire_text(m)) + " - " + std::string(wire_text(location.location));
      if (valid.empty()) {
        _log.error("_get_meter_value_aligned| no valid values for " + names);
        continue;
      }
      // The emptiness test above must come first, as an empty list would pass for three-phase. If
      // a location's readings in the window are partly by phase and partly single numbers, neither
      // branch applies and it adds no value.
      if (_is_triphase_data(valid)) {
        // One reading with too few phases drops this location from the report; going on would
        // throw on the missing phase and lose the whole MeterValue.
        if (std::any_of(valid.begin(), valid.end(), [](const Reading& r) {
              return std::get<PhaseValues>(r).size() < kPhases.size();
            })) {
          _log.error("_get_meter_value_aligned| fewer than three phases for " + names);
          continue;
        }
        for (SampledValue& v : _process_triphase_values(valid, m, location.location, context)) {
          values.emplace_back(std::move(v));
        }
      } else if (_is_monophase_data(valid)) {
        if (auto v = _process_monophase_values(valid, m, location.location, context)) {
          values.emplace_back(std::move(*v));
        }
      }
    }
  }
  // Stamped with the window's end and not with the present moment, even when no value was found
  // and the list is empty.
  return MeterValue(format_time(interval_end), std::move(values));
}

void MeterValuesManager::_sampled_cycle() {
  if (_log.is_enabled_for(log::DEBUG)) {
    _log.debug("_sampled_loop| at " + toolbox::format_float(platform::clock().monotonic()));
  }
  struct Taken {
    std::int64_t connector_id;
    std::string started;  // the transaction's start, which tells it from a later one
    MeterValue meters;
  };
  // The cycle has two halves: readings are taken first for all connectors, then held for one
  // common pause and checked again before they are queued. The pause is therefore spent once per
  // cycle, not once per connector.
  std::vector<Taken> taken;
  const std::int64_t num_connectors = _cp.num_connectors();
  for (std::int64_t connector_id = 1; connector_id <= num_connectors; ++connector_id) {
    // A failing reading or cache costs this connector its cycle, not the loop.
    try {
      // A charge whose end its charging process announced samples nothing more: its stop is
      // stamped there, however late it is queued.
      const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(connector_id);
      std::optional<MeterValue> meters;
      if (record && (!record->end || record->end->empty())) {
        meters = get_meter_values_sampled_data(connector_id);
      }
      if (_log.is_enabled_for(log::DEBUG)) {
        _log.debug("_sampled_loop| meters: " + (meters ? meters->repr() : std::string("None")));
      }
      if (meters) {
        taken.push_back({connector_id, record->start, std::move(*meters)});
      }
    } catch (...) {
      _log.exception("_sampled_loop| connector " + std::to_string(connector_id) +
                     " skipped for this cycle:");
    }
  }
  // The charging process tells the end of a charge a moment after its energy ended, where the
  // stop is stamped: readings taken in that moment are no samples of the transaction. They are
  // held that long, then left out when the end came before them or the stop is queued.
  if (taken.empty() || _worker(SAMPLED_KW).stop.wait_on_clock(SAMPLE_SETTLE)) {
    // With nothing taken there is no pause. A worker told to stop during the pause leaves the held
    // samples unsent.
    return;
  }
  for (Taken& sample : taken) {
    const std::int64_t connector_id = sample.connector_id;
    try {
      // Read again, as the transaction may have ended or been replaced during the pause. The
      // transaction id is also taken from this newer record, so one that arrived meanwhile is
      // used.
      const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(connector_id);
      // This compares texts, so it gives the order in time as long as both are written in the same
      // fixed form: "10:00:05" is before "10:00:06". A sample of the very instant of the end is
      // kept.
      const bool ended =
          record && record->end && !record->end->empty() && *record->end < sample.meters.timestamp;
      // Three cases drop the sample: the record is gone, a new transaction with another start has
      // taken its place, or the end lies before the sample. With an end at 10:00:05 a sample of
      // 10:00:06 is left out, while one of 10:00:04 is still sent.
      if (!record || record->start != sample.started || ended) {
        _log.info("_sampled_loop| connector " + std::to_string(connector_id) + ": the sample of " +
                  sample.meters.timestamp + " is left out, its charge had ended");
        continue;
      }
      // 0 while the start is unanswered: the sender puts in the id the answer gives.
      const std::int64_t transaction_id = record->transaction_id.value_or(0);
      toolbox::Json meter_value = toolbox::Json::array();
      meter_value.push_back(sample.meters.to_field_dict());
      call::MeterValuesPayload request(connector_id, std::move(meter_value), transaction_id);
      if (_log.is_enabled_for(log::DEBUG)) {
        _log.debug("_sampled_loop| request: " + request.repr());
      }
      _cp.message_broker->process_call_oneshot(request, connector_id);
    } catch (...) {
      _log.exception("_sampled_loop| connector " + std::to_string(connector_id) +
                     " skipped for this cycle:");
    }
  }
}

void MeterValuesManager::_sampled_loop() {
  _log.info("_sampled_loop| starting");
  // The thread ends and does not wait for a better value: a change of the interval makes `refresh`
  // start a new one.
  if (meter_config()->meter_values_sample_interval == 0) {
    _log.info("_sampled_loop| meter_values_sample_interval == 0, stopping");
    return;
  }
  Worker& worker = _worker(SAMPLED_KW);
  while (!worker.stop.is_set()) {
    // One cycle each interval, however long the cycle took.
    const system_clock::time_point next =
        platform::clock().system_now() +
        std::chrono::seconds(meter_config()->meter_values_sample_interval);
    // The first cycle runs right at the start, not one interval later. The next start was fixed
    // beforehand, so with an interval of 60 seconds and a cycle of 2 the sleep lasts about 58. If
    // a cycle outlasts the interval, the next one begins at once.
    _sampled_cycle();
    if (_sleep_or_stop(SAMPLED_KW, std::nullopt, next)) {
      return;
    }
  }
}

void MeterValuesManager::_clock_aligned_loop() {
  Worker& worker = _worker(CLOCK_ALIGNED_KW);
  while (!worker.stop.is_set()) {
    // Read at each cycle; a refresh to 0 stops this thread right after.
    const std::int64_t interval = meter_config()->clock_aligned_data_interval;
    // Tested before the bounds are worked out, since `interval_bounds` throws on 0 and that would
    // end the thread with a logged error.
    if (interval == 0) {
      return;
    }
    // Worked out from the clock in each round and not from the previous end, so intervals that
    // passed during a long round are skipped rather than made up. The readings below are stamped
    // with `end` although they are taken slightly later; that keeps them inside the window that is
    // reported.
    const auto [start, end] = interval_bounds(platform::clock().system_now(), interval);
    if (_sleep_or_stop(CLOCK_ALIGNED_KW, std::nullopt, end)) {
      return;
    }
    // The readings of the aligned instant end this interval and open the next one.
    store_clock_aligned_values(end);
    const std::int64_t num_connectors = _cp.num_connectors();
    for (std::int64_t connector_id = 1; connector_id <= num_connectors; ++connector_id) {
      // A failure costs this connector its interval, not the others nor the loop.
      try {
        toolbox::Json meter_value = toolbox::Json::array();
        meter_value.push_back(
            get_meter_values_aligned_data(connector_id, start, end).to_field_dict());
        // Made without a transaction id, whether or not a transaction is open on the connector.
        const call::MeterValuesPayload request(connector_id, std::move(meter_value));
        _cp.message_broker->process_call_oneshot(request, connector_id);
      } catch (...) {
        _log.exception("_clock_aligned_loop| connector " + std::to_string(connector_id) +
                       " skipped for this interval:");
      }
    }
  }
}

void MeterValuesManager::_clock_aligned_storing_loop() {
  if (meter_config()->meter_values_aligned_storing().empty()) {
    return;
  }
  // Must come before the first storing pass: it replaces the whole store, so samples stored
  // earlier would be lost.
  _init_clock_aligned_dict();
  Worker& worker = _worker(CLOCK_ALIGNED_STORING_KW);
  while (!worker.stop.is_set()) {
    const system_clock::time_point now = platform::clock().system_now();
    // The first pass runs at once, so a window begins to fill without waiting for the first pause.
    // The same `now` stamps the samples and sets the limit for the old ones, so a pass does not
    // drop what it has just stored.
    store_clock_aligned_values(now);
    _drop_old_samples(now);
    // The pause follows the work, so the passes are slightly further apart than the granularity.
    // Nothing depends on an exact step, as samples are picked by their timestamps.
    if (_sleep_or_stop(CLOCK_ALIGNED_STORING_KW, CLOCK_ALIGNED_GRANULARITY)) {
      return;
    }
  }
}

}  // namespace dcf::ocpp16
