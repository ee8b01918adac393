#pragma once

#include <cstdint>
#include <optional>
#include <thread>

#include "redis_utils/listener_thread.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/power_output.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::evse::threads {

// Updates between two info lines of timing statistics.
inline constexpr std::int64_t ITER_PRINT = 100;
// Running mean of the iteration periods above which an iteration warns, seconds.
inline constexpr double MEAN_WARNING_THRESHOLD = 0.1;
// Single iteration period above which the iteration warns, seconds.
inline constexpr double ELAPSED_WARNING_THRESHOLD = 0.2;

// The timing statistics of the send loop since its last reset.
struct TimeTrack {
  double start = 0.0;  // monotonic seconds at which the previous update returned
  std::int64_t count = 0;
  double mean_time = 0.0;
  double max_time = 0.0;
  double elapsed = 0.0;  // the latest period

  void reset() { *this = TimeTrack{}; }
};

// Streams the charger's present values and limits to the communication module while the car
// charges: one update after the other, without a pause, for as long as the connector's session
// flags enable it (schedules sent, session not stopped). Each update carries the limits of that
// moment (Charge::output_limits at the present voltage: the lowest of the derated power, the
// OCPP smart-charging limit and the station's maximum, and the current that power allows). No
// error of an update leaves the thread: a module refusal, a connection error, an unanswered
// update and any other error are logged and the next update follows at once. Each answered
// update is noted on the record, whose age the emergency thread watches.
//
// Before each update the stream holds the output to its bounds (PowerOutput::watch): a stop the
// station decided that the car has not followed within its grace, or a car silent in current
// demand, brings the output to 0 A; the silent car is then told to stop as well, so that it ends
// its charge should it speak again.
//
// One of the worker threads of a connector's charging process: it waits on the process's shared
// stop event and has no stop of its own. Its flag sets come from its own connector's flag set
// only (subscribe_to_changes of the driver's flags), so another connector's session never
// switches this stream.
class SendDCParametersThread : public toolbox::StopEventThread {
 public:
  SendDCParametersThread(int conn_id, comm_module::CommModule& whitebeet, Charge& charge,
                         PowerOutput& output, toolbox::Event& stop_event);
  // Sets the shared stop event and joins, if the owner has not done so.
  ~SendDCParametersThread() override;

  // One published flag set (flag name to value): switches sending on or off.
  void _flag_change_callback(const toolbox::Json& msg);
  // The record of one update, every value read now.
  comm_module::DcChargingUpdate _get_charging_parameters() const;
  // Builds and sends one update; logs any error and returns.
  void _send_dc_charging_parameters_update();
  // The output's bounds at `now` (monotonic seconds), before an update. A silent car is told to
  // stop on a thread of its own (any error logged there), so that the session flags' notice,
  // which a stalled store holds, never holds the updates back.
  void _watch_output(double now);
  // Counts one update that returned at `now` (monotonic seconds) and logs the statistics.
  void _count_iteration(double now);
  // The statistics line every ITER_PRINT updates, and the two warnings.
  void _log_stats();

  bool sending() const { return _send_parameters_event.is_set(); }
  // The statistics; read only while the thread does not run.
  const TimeTrack& time_track() const { return _tt; }

 protected:
  void run() override;

 private:
  const int _conn_id;
  comm_module::CommModule& _wb;
  Charge& _charge;
  PowerOutput& _output;
  // Set while sending is enabled; written by the flag subscription only.
  toolbox::Event _send_parameters_event;
  TimeTrack _tt;  // the loop's own
  std::optional<redis_utils::ListenerThread> _flag_subscription;
  // Telling a silent car to stop; joined before the next and when the loop ends.
  std::thread _telling_car;
};

}  // namespace dcf::evse::threads
