#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/comm_module/module_services.hpp"
#include "sim/comm_module/station_requests.hpp"

// The module's services as the station uses them: control pilot, SLAC, system, timer and
// network configuration, with a car on the cable.
namespace dcf::sim {

// The car's side, as the module sees it: its pilot state and how its matching ends.
struct SimCar {
  int pilot_state = 0;  // 0 to 5: A to F
  bool matching_succeeds = true;
  std::chrono::milliseconds matching_time{500};
  // Told when the module's matching with the car ends, and how.
  std::function<void(bool matched)> matching_ended;
  // Holds (true) or takes away (false) a card of that UID at the station's reader; the
  // simulator wires it when it runs a reader, else the car's cards reach no reader.
  std::function<void(const std::string& uid, bool present)> card_reader;
  bool plugged() const { return pilot_state >= 1 && pilot_state <= 3; }
};

class SlacService;

// Module id 0x29. While it runs, the AD value is the fixed raw count of the car's pilot state;
// each change of that state sends the state-change notification (sub id 0x81).
class ControlPilotService final : public ModuleService {
 public:
  // The raw converter counts of the states A to F (12, 9, 6, 3, 0 and -12 V).
  static constexpr std::uint32_t AD_COUNTS[6] = {3742, 3324, 2906, 2487, 2069, 396};

  ControlPilotService(SimCar& car, SlacService& slac) : _car(car), _slac(slac) {}
  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  void reset(CommModuleModel& module) override;
  // "car <A-F>": the car's pilot state; "state": mode, duty, resistor, running.
  std::string command(const std::vector<std::string>& args) override;
  void set_car_state(int state, CommModuleModel& module);

  int duty_permill() const { return _duty_permill; }
  bool running() const { return _running; }

 private:
  SimCar& _car;
  SlacService& _slac;
  int _mode = 255;
  int _duty_permill = 1000;
  int _resistor = 0;
  bool _running = false;
};

// Module id 0x28. Start answers at once and reports STARTING, then STARTED_BUT_NOT_RUNNING a
// second later; matching runs once started and, with 5 % duty cycle and a car plugged in, ends
// after the car's matching time in READY (notification 0x80) or FAILURE (0x81).
class SlacService final : public ModuleService {
 public:
  explicit SlacService(SimCar& car) : _car(car) {}
  void attach(ControlPilotService& pilot) { _pilot = &pilot; }
  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  void reset(CommModuleModel& module) override;
  // "car ok|fail <seconds>": how the car's matching ends; "state": the state and validation.
  std::string command(const std::vector<std::string>& args) override;
  // Starts the car's matching when everything it needs is there.
  void check_matching(CommModuleModel& module);

 private:
  SimCar& _car;
  ControlPilotService* _pilot = nullptr;
  int _state = 1;  // IDLE
  int _validation = 0;
  bool _matching_scheduled = false;
};

// Module ids 0x10 (version), 0x12 (clock) and 0x05 (port mirror, interface information).
class SystemService final : public ModuleService {
 public:
  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  // "version <text>"; "clock": the time last set, as "2024-05-01T12:34:56".
  std::string command(const std::vector<std::string>& args) override;

 private:
  std::string _version = "V02_01_01";
  std::vector<std::uint8_t> _clock;
  int _port_mirror = 0;
};

// Module id 0x27, the charger side of the V2G service: mode (2 until set), started, listening;
// it records the session commands for the car and decodes the certificate answer, the metering
// receipt request, the notification, the session time-out and the schedules answer, answering
// MALFORMED_DATA (4) for a payload that does not fit its layout.
class V2gService final : public ModuleService {
 public:
  struct Record {
    std::uint8_t sub_id;
    std::vector<std::uint8_t> payload;
  };
  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  void reset(CommModuleModel& module) override;
  // "state": mode, started, listening; "records": the recorded commands, "<sub> <hex>" a line.
  std::string command(const std::vector<std::string>& args) override;
  const std::vector<Record>& records() const { return _records; }
  // Told of every request the service accepted, after its own handling.
  void set_observer(std::function<void(const HostFrame&)> observer) {
    _observer = std::move(observer);
  }

 private:
  std::function<void(const HostFrame&)> _observer;
  int _mode = 2;
  bool _started = false;
  bool _listening = false;
  std::vector<Record> _records;
  // The configuration last set, in the request's layout; empty until then.
  std::vector<std::uint8_t> _configuration;
  // The DC limits and the last update; nothing until set.
  std::optional<DcLimits> _dc_limits;
  std::optional<DcUpdate> _dc_update;
};

namespace car {
class CarModel;
struct Scenario;
}  // namespace car

// The dispatcher with the services above and the car they share. Beside the dispatcher's
// commands, the car's knob:
//   car pilot <A-F>              the pilot state the car presents
//   car matching ok|fail <s>     how and after how many seconds the car's matching ends
//   car scenario <path>          the scenario car of that file, in place of the one before;
//                                refused naming the file and the field
//   car summary                  the summaries of the scenario car's finished sessions, one
//                                JSON line each
//   car state                    "session <n> phase <name> plugged <0|1>", or "none"
class StationServices {
 public:
  StationServices();
  ~StationServices();
  void install(CommModuleModel& module);
  ServiceDispatcher& dispatcher() { return _dispatcher; }
  SimCar& car() { return _car; }
  // Puts the scenario's car on the cable, with its module knobs; it starts at once when the
  // module serves, else with start_car. car::ScenarioError for knobs the module refuses.
  void load_car(car::Scenario scenario, CommModuleModel& module);
  void start_car(CommModuleModel& module);
  car::CarModel* car_model() { return _car_model.get(); }

 private:
  std::string car_command(const std::vector<std::string>& args, CommModuleModel& module);

  SimCar _car;
  std::unique_ptr<car::CarModel> _car_model;
  bool _serving = false;
  ServiceDispatcher _dispatcher;
  ControlPilotService* _pilot = nullptr;
  SlacService* _slac = nullptr;
  V2gService* _v2g = nullptr;
};

}  // namespace dcf::sim

namespace dcf::sim {

// The module model with the station's services installed: what the device simulator runs for
// the station ("comm_module", with the options of CommModuleModel and
// - pib_file: a PIB file of the station whose block the module holds from the start, as a module
//   delivered for the station does; std::invalid_argument when it cannot be read;
// - dc_update_ms: the time the module takes to answer a DC update (default 45; 0: at once), a
//   module's own pace, which sets how often the station's DC parameter thread sends).
class StationModuleModel final : public CommModuleModel {
 public:
  static constexpr std::uint8_t V2G_MOD_ID = 0x27;
  static constexpr std::uint8_t DC_UPDATE_SUB_ID = 0x63;
  static constexpr long long DEFAULT_DC_UPDATE_MS = 45;

  explicit StationModuleModel(const ModelOptions& options = {});
  StationServices& services() { return _services; }
  void attach(ModelHost& host) override {
    CommModuleModel::attach(host);
    _services.start_car(*this);
  }

 private:
  StationServices _services;
};

}  // namespace dcf::sim
