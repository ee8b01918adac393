#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge/number.hpp"
#include "src/stm32/power_stage.hpp"
#include "src/stm32/rest.hpp"

namespace dcf::evse {

// The one way of a connector's charging process to its power stage's set-points. The car's
// targets go out lowered to what the station offers at that moment; a stop is latched before
// anything is sent, and from then on only zero leaves until the connector has been reset and
// rearm() called, whatever fails meanwhile.
//
// The car's targets count only while its charge's record is open (started, not ended) and the
// connector is in the car's demand, from its pre-charge to the end of energy transfer, as the
// main loop tells: whatever else asks for power, a late or stray notification among them, gets
// 0 A.
//
// It also keeps two bounds without the car's help: a stop the station decided reaches 0 A within
// CAR_STOP_GRACE whether the car stops drawing or not, and during current demand a car whose last
// demand is older than DEMAND_SILENCE gets 0 A. watch() enforces both; the DC stream calls it
// before each of its updates, which follow each other within milliseconds.
//
// Shared by the message thread (the car's targets and stop), the emergency thread, the DC stream
// and the main loop (emergency states, device resets, the end of the process). The latch is one
// atomic flag; one mutex keeps a stop's zeros behind a set of targets already being sent; the
// bounds' stamps have a mutex of their own, so that watch() never waits for a send.
class PowerOutput {
 public:
  // Attempts of each zero set-point before it is given up as unacknowledged.
  static constexpr int ZERO_ATTEMPTS = morlan::stm32::REST_ATTEMPTS;
  // How long a car is given to stop drawing once the station has told it to stop, s. A car in
  // current demand sends its next request within its own 0.25 s message time-out, so it has seen
  // the stop in an answer and had its turn to end its demand well within this; the rest of the
  // 1 s from the decision to 0 A is left to the stop-condition thread's 0.2 s cycle and to the
  // zero set-points' exchange.
  static constexpr double CAR_STOP_GRACE = 0.5;
  // The longest gap between two current demands of a car that still asks for current, s: twice
  // its 0.25 s message time-out, so a car that only answers late is not cut, and 0.4 s beyond the
  // 0.1 s at which a car repeats its demand.
  static constexpr double DEMAND_SILENCE = 0.5;

  // What watch() found and acted on.
  enum class Lapse { none, stop_overdue, demand_silent };

  // What one follow() sent, and the limits it was lowered to.
  struct Sent {
    double voltage;          // V
    double current;          // A
    double present_voltage;  // V, the measured output the limits were taken at (0: none yet)
    Charge::OutputLimits limits;
  };

  PowerOutput(morlan::stm32::PowerStage& spi_stm32, Charge& charge);
  PowerOutput(const PowerOutput&) = delete;
  PowerOutput& operator=(const PowerOutput&) = delete;

  // Keeps the car's targets in the record (each no higher than the station's maximum), then
  // sends the voltage and the current lowered to the station's present limits: its maximum
  // current and its power limit divided by the present voltage, or by the target voltage while
  // no voltage has been measured. Nothing is kept or sent once stopped (nothing returned), and
  // nothing is sent when the stop comes while the set-points wait for their turn on the link.
  // Outside the car's demand or without an open record nothing is kept, the set-points go to 0
  // (nothing returned) and the output stays free to follow once the demand comes. Errors of the
  // record and of the link reach the caller; the limits are read before anything is sent.
  std::optional<Sent> follow(Number target_voltage, Number target_current);
  // Whether the connector is now in the car's demand (pre-charge to energy transfer); the main
  // loop tells it at every switch of state.
  void demand_phase(bool in_demand);

  // Latches the stop, then sends current 0 and voltage 0, each tried up to ZERO_ATTEMPTS times.
  // Logs what stays unacknowledged and never throws; true when both were acknowledged, which the
  // record is told (Charge::output_zeroed). `why` names the stop in those lines.
  bool stop(std::string_view why) noexcept;
  // Latches the stop, then brings the power stage to rest: the zeros of stop(), then its idle
  // state. For the end of the charging process; never throws, true when all was acknowledged.
  bool rest(std::string_view why) noexcept;
  // How long the stop of the charging process waits for the power stage to take its zeros, s,
  // counted from the stop signal's arrival: a stage silent at the stop that answers within it has
  // its energy end, and its charge's end, at the zero it took; one still silent is held in reset
  // there (it drives no output then), and the stop goes on, within the station's 2 s.
  static constexpr double STOP_ZERO_PATIENCE = 1.2;
  // Latches the stop and sends the zeros, the current first, again and again while the stage
  // does not take them, up to `patience` seconds; then the stage is held in reset. True once
  // both zeros are taken or the stage is held (the record is told, as by stop()); false when
  // neither came, the zero owed. Never throws.
  bool stop_within(std::string_view why, double patience) noexcept;

  // A stop the station decided at `now` (monotonic s): the output goes to 0 A at now +
  // CAR_STOP_GRACE unless it is stopped before. The first call of a session sets the deadline;
  // later ones keep it.
  void stop_due(double now);
  // The car's start-charging request was answered at `now`: from here on its current demands
  // must keep coming, each within DEMAND_SILENCE of the one before (the first of the start).
  void demand_expected(double now);
  // Brings the output to 0 A (stop()) when, at `now`, a stop is overdue or the car's demand has
  // lapsed; the lapse found, `none` while the output is stopped or within both bounds. Never
  // throws.
  Lapse watch(double now) noexcept;

  // After a reset of the connector: the car's targets may go out again, and no bound is armed.
  void rearm();
  bool stopped() const { return _stopped.load(std::memory_order_acquire); }
  // The output went to 0 A because the car's demand lapsed (watch() found Lapse::demand_silent)
  // since the last rearm().
  bool car_fell_silent() const { return _car_silent.load(std::memory_order_acquire); }

 private:
  log::Logger& _logger;
  morlan::stm32::PowerStage& _spi_stm32;
  Charge& _charge;
  std::atomic<bool> _stopped{false};
  std::atomic<bool> _in_demand{false};
  std::atomic<bool> _car_silent{false};
  // A target refused outside the demand was logged since the phase last changed.
  std::atomic<bool> _refusal_logged{false};
  std::mutex _send_mutex;              // one follow() or stop() sends at a time; guards below
  double _sent_current = 0.0;          // A: the current set-point last taken from follow()
  std::mutex _bounds_mutex;            // guards the two stamps below
  std::optional<double> _stop_due;     // monotonic s; none: no stop decided
  std::optional<double> _demand_seen;  // monotonic s of the latest demand; none: none expected
};

}  // namespace dcf::evse
