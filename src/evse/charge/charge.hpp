#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/handler.hpp"
#include "config/observed_property.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/evse/charge/charge_time.hpp"
#include "src/evse/charge/number.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "src/evse/power_derating/power_derating.hpp"
#include "src/utils/enums.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse {

// The record of the charging session on one connector, built once by the connector's charging
// process and shared by its main loop and worker threads. Fields live in memory; a fixed set of
// them is copied, at each write, into the live charge hash "charge-<conn_id>:current" of the
// volatile server, which is all that other processes see of a running session.
//
// Every field is read and written whole under the record's mutex, which is never held across a
// Redis command. Each operation changes memory first and then writes Redis; a Redis error reaches
// the caller with the memory already changed and the later steps not run.
class Charge {
 public:
  static constexpr std::string_view _redis_base_prefix = "charge";
  // "%Y-%m-%d %H:%M:%S": the form of the date-times in the charge hashes.
  static const std::string& _datetime_fmt();

  // The user settings the record follows as they change.
  struct ObservedProperties {
    config::ObservedProperty power;       // BASIC power of the connector, W
    config::ObservedProperty max_soc;     // BASIC max_soc of the connector, %
    config::ObservedProperty cp_range;    // BASIC cp_range of the station, V
    config::ObservedProperty ocpp_power;  // OCPP max_power of the connector (run-time), W
  };

  // What the station offers the car at one moment.
  struct OutputLimits {
    Number power;    // W
    Number current;  // A
  };

  // Writes nothing to Redis; any error of the steps reaches the caller.
  explicit Charge(int conn_id);
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  int conn_id() const { return _conn_id; }

  // --- the session ---

  // Clears the session, moves the meter's pending energy into its register (a failure of that is
  // logged, the amount staying pending), then deletes the live charge hash.
  void reset();
  // Starts the charge now; a duration in seconds (not 0) schedules its end.
  void start(std::optional<int64_t> duration = std::nullopt);
  // Ends the charge now (an end already set stays), zeroes the car's targets, writes the counts
  // as they stand, moves the meter's pending energy into its register and logs the energy
  // delivered.
  void stop();
  // The output went to 0 A now, its zeros taken by the power stage. The first time while the
  // charge runs, this is where its energy ends: its end is stamped here, however late the
  // charge is stopped.
  void output_zeroed();
  // Marks the session closed (its record stopped, sent and saved by the caller): true the first
  // time since the reset, false once it was closed. Whatever ends a session, it is closed once.
  bool mark_closed();
  bool closed() const;

  std::optional<UtcTime> charge_start() const;
  std::optional<UtcTime> charge_end() const;
  std::optional<UtcTime> scheduled_charge_end() const;
  // Seconds since the epoch: the end of the closed charge when stop() could not mark it at the
  // meter; none otherwise.
  std::optional<double> unmarked_end() const;

  // The latest state of charge, %.
  std::optional<int> soc() const;
  // Keeps the first report of the session as the initial SoC.
  void soc(int value);
  std::optional<std::string> session_id() const;
  void session_id(const std::string& value);
  std::optional<std::string> evcc_id() const;
  void evcc_id(const std::string& value);
  std::optional<std::string> protocol() const;
  void protocol(const std::string& value);

  // The card that authorised the charge, as its end message names it.
  struct Card {
    std::string id;
    std::optional<std::string> name;
  };
  // Kept with the record from the charge's start (set before it), so that a charge closed after
  // a power cut still names its card.
  void card(std::optional<Card> value);
  std::optional<Card> card() const;
  // The card kept with a record taken over from a dead predecessor (take_over_live_record); none
  // for a session of this process.
  std::optional<Card> taken_over_card() const;

  // "charge-<conn_id>:current"
  const std::string& _redis_current_key() const { return _redis_current_key_text; }
  // "live_charge-<conn_id>": the running charge kept in the persistent server, for a power cut.
  const std::string& _redis_kept_key() const { return _redis_kept_key_text; }
  // "charge-<conn_id>:<session_id>", or the live hash's key without (or with an empty) session id.
  static std::string get_redis_key(int conn_id,
                                   std::optional<std::string_view> session_id = std::nullopt);

  // The connector's meter, fed by the energy accounting. The charging process flushes it when it
  // ends in order.
  SoftwareMeter& meter() { return *_meter; }

  // --- limits of car and charger ---

  double evse_present_voltage() const;
  double evse_present_current() const;
  Number evse_max_power() const { return _evse_max_power; }
  // W: the user's power limit of the connector.
  double evse_user_power() const;
  // W: the lower of the user's power limit and the temperature-derated maximum; the user's on a
  // tie. Memory reads only.
  double derated_power() const;
  // %
  int max_soc() const;
  // The station's offer now, at the output voltage `voltage`: the power is the lowest of the
  // derated power, the central system's limit (OCPP max_power) and the station's maximum, the
  // earlier one on a tie; the current is the station's maximum current, lowered to power /
  // voltage when the voltage is above 0. dcf::TypeError when the central system's limit is no
  // number.
  OutputLimits output_limits(double voltage) const;

  void setEvMaxCurrent(Number value);
  void setEvMinCurrent(Number value);
  void setEvMaxVoltage(Number value);
  void setEvMinVoltage(Number value);
  void setEvMinPower(Number value);
  void setEvMaxPower(Number value);
  // Stored no higher than the charger's maximum.
  void setEvTargetVoltage(Number voltage);
  void setEvTargetCurrent(Number current);
  // Stored, and copied to the live charge hash, only when different from the value held.
  void setEvRemainingTimeToFullSOC(Number time_to_full_soc);
  void setEvRemainingTimeToBulkSOC(Number time_to_bulk_soc);

  Number getEvseMaxCurrent() const { return _evse_max_current; }
  Number getEvseMinCurrent() const;
  Number getEvseMaxVoltage() const { return _evse_max_voltage; }
  Number getEvseMinVoltage() const;
  double getEvseDeltaVoltage() const { return _evse_delta_u; }
  double getEvseDeltaCurrent() const { return _evse_delta_i; }
  Number getEvMaxCurrent() const;
  Number getEvMinCurrent() const;
  Number getEvMaxVoltage() const;
  Number getEvMinVoltage() const;
  Number getEvMinPower() const;
  Number getEvMaxPower() const;
  Number ev_target_voltage() const;
  Number ev_target_current() const;
  Number ev_remaining_time_to_full_soc() const;
  Number ev_remaining_time_to_bulk_soc() const;

  // --- control pilot ---

  // Classifies the voltage by the BASIC cp_range entries in their stored order (first range that
  // holds it, bounds included), keeps voltage and state, and writes both to the live charge hash
  // in one HSET. A voltage no range holds raises dcf::ValueError "Invalid control pilot voltage
  // <v>" and changes nothing.
  void set_control_pilot(double cp_voltage);
  utils::ControlPilotState _get_from_voltage(double cp_voltage) const;
  // V
  double get_cp_voltage() const;
  std::optional<utils::ControlPilotState> get_cp_state() const;

  // --- freshness of what the module reports ---

  // Seconds on the monotonic clock since the latest pilot reading was stored; none before the
  // first one since the record's reset.
  std::optional<double> cp_reading_age() const;
  // The module answered an update of the DC stream (or the stream has just been switched on):
  // the stream's age starts again from now.
  void dc_stream_answered();
  // Seconds since then; none before the first since the record's reset.
  std::optional<double> dc_stream_age() const;

  // --- energy ---

  // One sample of the output: count_sample(), then write_counts() (their first store error
  // reaches the caller once everything was tried).
  void register_measures(double voltage, double current);
  // One sample in memory, whatever the stores do: kept as the present values, and its interval
  // since the previous sample (or the start) counted at the previous sample's power, as the car
  // counts the present values it is sent: into the meter's pending amount, and, once the charge
  // has started, into the charge total and the hour list.
  void count_sample(double voltage, double current);
  // The output as last sampled, held until now (no reading: what is known to flow): counted as
  // a sample of the present values.
  void hold_sample();
  // Writes what the stores lack: the latest sample to the meter's instant values, the meter's
  // register and running count, and the live "energy". While the charge runs (started, not
  // ended) both counts are written up to now, the last sample's power held since it, so that
  // a cut of the process between two samples loses no more than what flows in one writer's
  // pass; written again once they have grown by COUNT_WRITE_STEP_WH or a sample came. Errors of
  // the stores reach the caller; what was not written goes with the next call.
  void write_counts();
  // Wh: the growth of the running counts that is written between samples.
  static constexpr double COUNT_WRITE_STEP_WH = 0.05;
  // s: while the charge runs, its record and the register are kept in the persistent server at
  // the first new sample this long after the last keep (every fourth sample at 0.2 s), so that a
  // power cut, which empties the volatile server, loses at most the last second of the charge.
  static constexpr double KEEP_INTERVAL_S = 0.75;
  // Whether write_counts has something to write: a charge runs (started, not ended), or a sample
  // or a count is not written yet. The count writer sleeps while it has not.
  bool counts_due() const;
  // Set whenever counts become due; the count writer waits on it.
  toolbox::Event& counts_due_event() { return _counts_due; }
  // Wh, or kWh with `kw`.
  double get_energy(bool kw = false) const;
  // The hour entries joined by "|": "1500.0|250.25", or "1.5|0.25025" in kWh.
  std::string get_energy_by_hour_str(bool kw = false) const;

  // --- saved record and read-out ---

  // The finished session as its saved record holds it.
  struct SavedRecord {
    std::string session_id;
    toolbox::Json fields;  // "start", "end", "energy", ... in the record's order
  };
  // The session's saved record as the fields are now; none, with a warning, without session id
  // or start. Memory only.
  std::optional<SavedRecord> saved_record() const;
  // Writes the record to the persistent hash "charge-<conn_id>:<session_id>", with its entry in
  // the history's index by start time, in one transaction (system::save_charge_record). A
  // record saved earlier under that key is never overwritten: a repeated session id gets its
  // record beside it, under the key followed by "-2", "-3" ..., with a warning; the same
  // session written again updates its own. The key written; errors of the store reach the
  // caller with nothing written.
  std::string save(const SavedRecord& record);
  // save() of the session as the fields are now; refused (nothing written) without session id or
  // start. The key written, if any.
  std::optional<std::string> save();
  // The live charge hash of a session whose charging process died before closing it: its
  // started session taken into this (reset) record, end and energy as it left them, unless it
  // has no start or session id or its record was saved already. When the volatile server lost
  // it (a power cut), the copy kept in the persistent server is taken instead, its end at its
  // last kept sample. True when one was taken; the caller then closes it as any other.
  bool take_over_live_record();
  // The output that the dead process left on its last sample's `power` (W) flowed from `from`
  // until `until` (monotonic s of this machine): counted into the session taken over (its total
  // and the meter), whose energy then ends at `until`.
  void count_left_output(double power, double from, double until);
  // Why the connector takes no car now, in the live charge hash's field UNAVAILABLE_FIELD, which
  // the OCPP binding reports the connector Unavailable by; none removes it. Store errors reach
  // the caller.
  static constexpr std::string_view UNAVAILABLE_FIELD = "unavailable";
  void show_unavailable(const std::optional<std::string>& reason);
  // Every field of the connector's live charge hash, decoded, plus "elapsed": the seconds the
  // charge has run (end - start, or now - start while running, 0.0 without a start). Needs no
  // record; any process may call it. Logs the result at debug on `logger`.
  static toolbox::Json get_charge_data(log::Logger& logger, int conn_id,
                                       std::optional<std::string> session_id = std::nullopt);

 private:
  ObservedProperties _get_observed_properties() const;
  // One HSET of one field of the live charge hash.
  void write_live(std::string_view field, const toolbox::Json& value) const;
  // The record as the persistent copy keeps it: what a closed session's record and end message
  // need, its last kept sample's stamp (seconds since the epoch) among them. Memory only.
  toolbox::Json kept_record(double kept_at) const;
  // The register and the kept copy, now; called with _write_mutex held.
  void keep_locked(double now_monotonic);
  void set_remaining_time(Number Charge::*field, std::string_view hash_field, Number value);
  void set_target(Number Charge::*field, Number limit, Number value);
  // Adds an amount of a counted sample to the total and the current hour; nothing when the
  // charge has not started. Called with _mutex held.
  void _register_delta(double delta);
  // The key under which the session with this id and start was saved, if it was.
  std::optional<std::string> saved_key(const std::string& session_id,
                                       const std::string& start) const;

  template <class T>
  T guarded(const T& field) const {
    std::lock_guard hold(_mutex);
    return field;
  }

  // Collaborators: set by the constructor, never changed.
  log::Logger& _logger;
  config::ConfigHandler& _ch;
  const int _conn_id;
  redis_utils::RedisInterface _ri_volatile;
  redis_utils::RedisInterface _ri_persistent;
  const std::string _redis_data_prefix;  // "charge-<conn_id>"
  const std::string _redis_current_key_text;
  const std::string _redis_kept_key_text;
  std::unique_ptr<SoftwareMeter> _meter;

  // Charger limits: fixed for the life of the record.
  const double _evse_delta_u;
  const double _evse_delta_i;
  const Number _evse_max_current;
  const Number _evse_max_voltage;
  const Number _evse_max_power;

  PowerDerating& _power_derating;
  const ObservedProperties _pty;

  std::mutex _sample_mutex;  // one sample at a time
  // One writer of the counts at a time, and no write between a reset's clearing and its deletion
  // of the live hash; held across store commands. Guards the three below.
  mutable std::mutex _write_mutex;
  std::uint64_t _written_sample = 0;  // the sample last written to the meter
  double _written_energy = -1.0;      // Wh of the live "energy" last written; -1: none
  double _written_meter_ahead = 0.0;  // Wh the meter's count was last written ahead
  std::optional<double> _kept_at;     // monotonic s of the last keep of the running charge
  bool _write_failed = false;         // the last write_counts left something unwritten
  bool _keep_failing = false;         // the last keep failed (logged once)
  toolbox::Event _counts_due;
  mutable std::mutex _mutex;  // guards every field below

  Number _evse_min_current;
  Number _evse_min_voltage;
  double _evse_present_voltage = 0.0;
  double _evse_present_current = 0.0;
  Number _ev_max_current;
  Number _ev_min_current;
  Number _ev_target_current;
  Number _ev_max_voltage;
  Number _ev_min_voltage;
  Number _ev_target_voltage;
  Number _ev_max_power;
  Number _ev_min_power;
  Number _ev_remaining_time_to_full_soc;
  Number _ev_remaining_time_to_bulk_soc;

  std::optional<UtcTime> _charge_start;
  std::optional<double> _charge_start_monotonic;  // seconds
  bool _closed = false;
  std::optional<UtcTime> _charge_end;
  std::optional<double> _unmarked_end;    // see unmarked_end()
  std::optional<UtcTime> _output_zeroed;  // while the charge ran
  std::optional<UtcTime> _scheduled_charge_end;
  std::optional<int> _initial_soc;
  std::optional<int> _current_soc;
  std::optional<std::string> _session_id;
  std::optional<std::string> _evcc_id;
  std::optional<std::string> _protocol;
  std::optional<Card> _card;
  bool _card_taken_over = false;

  double _cp_voltage = 0.0;
  std::optional<utils::ControlPilotState> _cp_state;
  std::optional<double> _cp_read_at;          // monotonic seconds
  std::optional<double> _dc_stream_alive_at;  // monotonic seconds

  double _energy = 0.0;                 // Wh
  std::vector<double> _energy_by_hour;  // Wh per clock hour of the charge, from its start's hour
  std::optional<double> _last_calc;     // monotonic seconds of the latest sample or start
  std::uint64_t _samples = 0;           // samples counted since the record was built
};

}  // namespace dcf::evse
