#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/datatypes.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "toolbox/event.hpp"

namespace dcf::ocpp16 {

// Reads one measurand of one connector from the measurer adapter.
using MeasurandGetter = std::function<ReadingMap(std::int64_t connector_id)>;
// The getter of each of the 22 measurands, indexed by the measurand; an empty function where the
// adapter offers none (every export measurand, RPM and Temperature).
using MeasurandGetters = std::array<MeasurandGetter, 22>;

// The list of a measurand configuration key: each comma-separated item cast on its own (blanks
// are part of an item), unrecognised items left out, each measurand once in the order of its
// first occurrence. An empty or absent text gives [Energy.Active.Import.Register]; a text none of
// whose items is recognised gives an empty list. Lines go to `log` ("MeterValuesManager" unless
// given); never fails on a bad item.
std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands);
std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands,
                                        log::Logger& log);

// The printed form of a list of measurands: "[Measurand.voltage, Measurand.soc]".
std::string measurands_text(const std::vector<Measurand>& measurands);

// One item cast word by word: the shortest point-separated prefix that is a measurand's exact
// text ("Current.Import.L1" gives Current.Import; a leading point is skipped), or none.
std::optional<Measurand> safe_measurand_cast(std::string_view measurand_raw);

// The getter table bound to `ma`, which must outlive it.
MeasurandGetters populate_measurands(MeasurerAdapter& ma);

// The getter of `measurand` in `getters`, or nullptr where there is none.
const MeasurandGetter* find_getter(const MeasurandGetters& getters, Measurand measurand);

class ChargePoint;

// The keywords of the manager's three worker threads.
inline constexpr std::string_view SAMPLED_KW = "sampled";
inline constexpr std::string_view CLOCK_ALIGNED_KW = "clock_aligned";
inline constexpr std::string_view CLOCK_ALIGNED_STORING_KW = "clock_aligned_storing";

// The meter values configuration: the six keys as read at one moment. Built whole and never
// changed; a new configuration replaces the old one as a whole.
struct MeterConfig {
  std::int64_t clock_aligned_data_interval;   // seconds; 0: no clock-aligned values
  std::int64_t meter_values_sample_interval;  // seconds; 0: no sampled values
  std::vector<Measurand> meter_values_aligned_data;
  std::vector<Measurand> meter_values_sampled_data;
  std::vector<Measurand> stop_txn_aligned_data;
  std::vector<Measurand> stop_txn_sampled_data;

  // What the clock-aligned storing thread records: with no clock-aligned interval the
  // stop-transaction sampled list, else the aligned list followed by the stop-transaction aligned
  // list, repeats kept.
  std::vector<Measurand> meter_values_aligned_storing() const;
  // "MeterConfig(clock_aligned_data_interval=0, ..., stop_txn_sampled_data=[Measurand.soc])".
  std::string repr() const;
  bool operator==(const MeterConfig&) const = default;
};

// The clock-aligned sample store: connector, then measurand, then location, then sample time to
// the reading as the measurer gave it. Every level keeps its entries in insertion order.
struct ClockAlignedSample {
  std::chrono::system_clock::time_point time;
  Reading value;
};
struct LocationSamples {
  Location location;
  std::vector<ClockAlignedSample> samples;  // in the order of the passes
};
struct MeasurandSamples {
  Measurand measurand;
  std::vector<LocationSamples> locations;
};
struct ConnectorSamples {
  std::int64_t connector_id;
  std::vector<MeasurandSamples> measurands;
};
using ClockAlignedValues = std::vector<ConnectorSamples>;

// A window of time, start and end.
using TimeBounds =
    std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>;

// The charge point's meter values: MeterValues sampled during transactions, the meter data of
// StopTransaction, and the three worker threads that the six meter values keys drive.
//
// Threads: the workers run beside the OCPP loop and never wait on it. The controlling side (the
// constructor, `refresh`, the destructor) starts and stops them; `refresh` runs under the key
// store's callback lock in the thread that changed a key. The configuration is swapped whole
// under `_config_mutex`; readers take it once per use.
class MeterValuesManager {
 public:
  // Reads the configuration, builds the getter table, starts the three workers and subscribes to
  // the six keys. Errors (Redis, a bad list) propagate and leave no manager.
  explicit MeterValuesManager(ChargePoint& chargepoint);
  // Stops and joins the workers; a later change of a key reaches nothing.
  ~MeterValuesManager();
  MeterValuesManager(const MeterValuesManager&) = delete;
  MeterValuesManager& operator=(const MeterValuesManager&) = delete;

  // The callback of the six keys: reads them again and restarts exactly the threads whose
  // settings changed, in the order clock-aligned, storing, sampled.
  void refresh();

  // The configuration in force.
  std::shared_ptr<const MeterConfig> meter_config() const;

  // Live readings of the sampled list, context Sample.Periodic.
  ocpp::v16::MeterValue get_meter_values_sampled_data(std::int64_t connector_id);
  // The readings of a stop's transactionData, taken once the charge's energy has ended and so
  // the readings of its end: stamped `at`, the stop's instant, never later than now.
  //
  // Live readings of the stop-transaction sampled list, context Transaction.End.
  ocpp::v16::MeterValue get_meter_values_stop_txn_sampled(std::int64_t connector_id,
                                                          std::chrono::system_clock::time_point at);
  // The clock-aligned values of the interval that holds `at`, up to `at` (the readings of now
  // stored there first), context Transaction.End; none while the clock-aligned interval is 0.
  std::optional<ocpp::v16::MeterValue> get_meter_values_stop_txn_aligned(
      std::int64_t connector_id, std::chrono::system_clock::time_point at);

  // The clock-aligned values of the connector over the window, both bounds included, context
  // Sample.Clock, stamped with the window's end.
  ocpp::v16::MeterValue get_meter_values_aligned_data(
      std::int64_t connector_id, std::chrono::system_clock::time_point interval_start,
      std::chrono::system_clock::time_point interval_end);
  // The TriggerMessage target: queues the connector's sampled data, context Trigger, with its
  // cached transaction id and returns without waiting for the answer (sent at once while the
  // registration is pending). A failure is logged, not raised.
  boost::asio::awaitable<void> send_meter_values(std::int64_t connector_id);

  // The clock-aligned interval in progress: slices of "ClockAlignedDataInterval" seconds counted
  // from UTC midnight; an instant on a boundary starts the next interval. dcf::ValueError while
  // the interval is 0.
  TimeBounds current_interval_bounds();
  // The same for a given instant and interval (seconds, above 0).
  static TimeBounds interval_bounds(std::chrono::system_clock::time_point now,
                                    std::int64_t interval);

  // One storing pass: the storing list read for every connector, stamped `timestamp`. The
  // clock-aligned worker makes one at each interval end, so that the interval's values are the
  // readings of that instant.
  void store_clock_aligned_values(std::chrono::system_clock::time_point timestamp);
  // The same for one connector.
  void _store_connector_values(std::int64_t connector_id,
                               std::chrono::system_clock::time_point timestamp);
  // A copy of the store, and the number of samples it holds.
  ClockAlignedValues clock_aligned_values() const;
  std::size_t clock_aligned_sample_count() const;

  // --- the machinery, open to the tests ------------------------------------------------------

  // The six keys read afresh.
  MeterConfig _get_meter_config();
  void _subscribe_to_key_changes();
  // Starts a new thread of the keyword, whose previous thread must have been stopped (or never
  // started); a failure to start is logged, not raised.
  void _start_thread(std::string_view thread_kw);
  // Sets the keyword's stop event and joins its thread (at once when it has ended or never
  // started).
  void _stop_thread(std::string_view thread_kw);
  // Waits on the wall clock until `timestamp`, or for `interval` seconds, in slices of at most
  // 10 s; true as soon as the keyword's stop event is set. Without either, the state of the
  // event.
  bool _sleep_or_stop(std::string_view stop_event, std::optional<std::int64_t> interval = {},
                      std::optional<std::chrono::system_clock::time_point> timestamp = {});
  // One MeterValue from the readings of `measurands` for the connector, stamped `at` (now when
  // none).
  ocpp::v16::MeterValue _get_meter_value_sampled(
      std::int64_t connector_id, ocpp::v16::ReadingContext context,
      const std::vector<Measurand>& measurands,
      std::optional<std::chrono::system_clock::time_point> at = std::nullopt);

  // A new, empty store for the storing list.
  void _init_clock_aligned_dict();
  // Drops the samples that no reader will ask for again: older than the start of the previous
  // interval, or, without clock-aligned interval, all but the newest of each location.
  void _drop_old_samples(std::chrono::system_clock::time_point now);
  // One MeterValue of the connector's stored samples of the `listed` measurands within the
  // window.
  ocpp::v16::MeterValue _get_meter_value_aligned(
      std::int64_t connector_id, ocpp::v16::ReadingContext context,
      std::chrono::system_clock::time_point interval_start,
      std::chrono::system_clock::time_point interval_end, const std::vector<Measurand>& listed);
  // Every sample a list (true for none) / every sample a number (true for none).
  static bool _is_triphase_data(const std::vector<Reading>& values);
  static bool _is_monophase_data(const std::vector<Reading>& values);
  // Over the samples of a window, in time order: the difference of first and last sample for an
  // interval measurand (integers kept integral), the last sample as it is for any other (a
  // register's reading, an instant value); of element `phase_idx` of each sample when given;
  // none for no samples.
  static std::optional<Number> _calculate_value(const std::vector<Reading>& values,
                                                Measurand measurand,
                                                std::optional<std::size_t> phase_idx = {});
  std::vector<ocpp::v16::SampledValue> _process_triphase_values(
      const std::vector<Reading>& valid_values, Measurand measurand, Location location,
      ocpp::v16::ReadingContext context);
  std::optional<ocpp::v16::SampledValue> _process_monophase_values(
      const std::vector<Reading>& valid_values, Measurand measurand, Location location,
      ocpp::v16::ReadingContext context);

  // One cycle of the sampled loop: a MeterValues request queued for each connector in a
  // transaction whose charge has not ended; a connector whose reading fails is logged and
  // skipped. The readings are held for a second first, and left out when the charging process
  // tells meanwhile that the charge had ended before them or the transaction's stop is queued:
  // no sample of a transaction is later than its stop, nor sent after it.
  void _sampled_cycle();
  // The loops of the three workers.
  void _sampled_loop();
  void _clock_aligned_loop();
  void _clock_aligned_storing_loop();

 private:
  struct Worker {
    std::string_view keyword;
    void (MeterValuesManager::*target)();
    toolbox::Event stop;  // set: the thread must end
    std::thread thread;   // the last one started; touched only on the controlling side
  };
  // Whether the manager still takes key changes; guarded by its mutex, which a running `refresh`
  // holds, so the destructor waits for it.
  struct Subscription {
    std::mutex mutex;
    bool alive = true;
  };

  Worker& _worker(std::string_view thread_kw);
  void _set_meter_config(MeterConfig config);
  // The values of one reading: one per number, with its phase for a list.
  void _append_reading(std::vector<ocpp::v16::Nested<ocpp::v16::SampledValue>>& values,
                       Measurand measurand, Location location, const Reading& reading,
                       ocpp::v16::ReadingContext context);

  log::Logger& _log;
  ChargePoint& _cp;
  MeasurerAdapter& _ma;
  mutable std::mutex _config_mutex;  // guards _meter_config (the pointer, not the record)
  std::shared_ptr<const MeterConfig> _meter_config;
  MeasurandGetters _measurands_functions;
  std::array<Worker, 3> _workers;
  mutable std::mutex _store_mutex;  // guards _clock_aligned_values
  ClockAlignedValues _clock_aligned_values;
  std::shared_ptr<Subscription> _subscription = std::make_shared<Subscription>();
};

}  // namespace dcf::ocpp16
