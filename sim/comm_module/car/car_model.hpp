#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/comm_module/car/scenario.hpp"
#include "sim/comm_module/car/session_log.hpp"
#include "sim/comm_module/car/update_watchdog.hpp"
#include "sim/comm_module/comm_module_model.hpp"
#include "sim/comm_module/station_services.hpp"

// The simulated car on the module model: it plugs in, lets the module match it, runs its DC
// sessions through the module's notifications in the standard's order and reacts to what the
// station sends the module. Every call runs as a call into the module model.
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
  void request_authorization();
  void tick();
  void take_update(const StationUpdate& update);
  void request_stop(const std::string& why);
  void stopped_by_station();
  void finish(const std::string& how);
  void send(std::uint8_t sub_id, std::vector<std::uint8_t> payload);
  std::vector<std::uint8_t> payload_of(std::uint8_t sub_id) const;

  Scenario _s;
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
  bool _start_requested = false;
  bool _negative_target = false;
  std::optional<std::uint8_t> _malformed;
  double _soc = 0;
  std::vector<std::uint8_t> _session_id;
  std::string _stop_reason;
  std::uint16_t _schedule_tuple_id = 1;
  Clock::time_point _charge_started{};
  std::optional<SessionLog> _log;
  UpdateWatchdog _watchdog;
  std::vector<std::string> _summaries;
};

}  // namespace dcf::sim::car
