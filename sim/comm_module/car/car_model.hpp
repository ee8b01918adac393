#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/comm_module/car/delivery_check.hpp"
#include "sim/comm_module/car/limits.hpp"
#include "sim/comm_module/car/scenario.hpp"
#include "sim/comm_module/car/session_log.hpp"
#include "sim/comm_module/car/update_watchdog.hpp"
#include "sim/comm_module/comm_module_model.hpp"
#include "sim/comm_module/station_services.hpp"
#include "toolbox/json.hpp"

// The simulated car on the module model: it plugs in, lets the module match it, runs its DC
// sessions through the module's notifications in the standard's order and reacts to what the
// station sends the module, keeping the time limits of a real car (limits.hpp) and judging what
// the station delivers (delivery_check.hpp). Every call runs as a call into the module model,
// on the model's clock.
namespace dcf::sim::car {

class CarModel {
 public:
  CarModel(Scenario scenario, CommModuleModel& module, ControlPilotService& pilot, SimCar& car);
  ~CarModel();
  CarModel(const CarModel&) = delete;
  CarModel& operator=(const CarModel&) = delete;

  // Starts the scenario's clock: the first plug-in after its delay.
  void start();
  // A request of the station that the module's V2G service accepted.
  void station_request(const HostFrame& frame);
  // The module's matching with the car ended.
  void matching_ended(bool matched);
  // The module was reset: a running session is lost.
  void module_reset();

  // The finished sessions' summaries, one JSON line each.
  const std::vector<std::string>& summaries() const { return _summaries; }
  // "session <n> phase <name> plugged <0|1>"
  std::string state() const;

 private:
  using Clock = std::chrono::steady_clock;

  void later(double seconds, std::function<void()> action);
  void plug_in();
  void unplug();
  void try_begin();
  void enter(Phase phase);
  void fire(const Fault& fault);
  void present_card(const Card& card);
  bool has_fault(FaultKind kind) const;
  // Runs the step that ends `phase`, after the delay of a slow fault of that phase if any.
  void step(Phase phase, std::function<void()> action);

  // The station's side of a limit: armed when the car starts waiting, disarmed when the station
  // did its part in time; expired, the car gives up.
  void arm(Limit limit);
  void disarm(Limit limit);
  void give_up(Limit limit);
  // The module's sequence limit on the car's own silence.
  void owe_request();
  void module_ends_session();

  void request_authorization();
  void tick();
  void take_update(const StationUpdate& update);
  void overshoot(const DeliveryCheck::Overshoot& found);
  void request_stop(const std::string& why);
  void finish(const std::string& how);
  void send(std::uint8_t sub_id, std::vector<std::uint8_t> payload);
  std::vector<std::uint8_t> payload_of(std::uint8_t sub_id) const;
  // The voltage and current the car asks for now.
  double target_voltage() const;
  double demand() const;

  Scenario _s;
  Limits _limits;
  CommModuleModel& _module;
  ControlPilotService& _pilot;
  SimCar& _car;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);  // guards timers against our end
  std::uint64_t _generation = 0;  // timers of an earlier session step are dropped

  int _number = 0;  // the session's number, from 1
  Phase _phase = Phase::plug_in;
  bool _active = false;  // between the session's start and its end
  bool _plugged = false;
  bool _matched = false;
  bool _listening = false;
  bool _authorised = false;
  bool _voltage_reached = false;
  bool _start_requested = false;
  bool _negative_target = false;
  bool _silent = false;
  std::uint8_t _error_code = 0;  // the car's error in its DC parameters
  std::optional<std::uint8_t> _malformed;
  double _soc = 0;
  std::vector<std::uint8_t> _session_id;
  std::string _stop_reason;
  std::uint16_t _schedule_tuple_id = 1;
  Clock::time_point _charge_started{};
  Clock::time_point _authorization_asked{};
  // What the station offers: its limits, then the maxima of its updates.
  double _offered_voltage;
  double _offered_current;
  double _offered_power;
  std::map<Limit, std::uint64_t> _deadlines;  // the armed limits, by the id of their timer
  std::uint64_t _deadline_ids = 0;
  std::uint64_t _sequence_id = 0;  // the module's sequence timer; 0: not running
  std::optional<SessionLog> _log;
  std::optional<DeliveryCheck> _check;
  UpdateWatchdog _watchdog;
  std::vector<std::string> _summaries;
};

}  // namespace dcf::sim::car
