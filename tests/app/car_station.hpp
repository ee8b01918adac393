// The whole program with one connector and the simulated car: the device simulator runs the
// module with the car and the reader, and in the development environment the power-stage
// board; the car's card is registered and the reader keeps its gain. The car's scenario is
// loaded once the connector is idle, so that the station's start takes none of its time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "toolbox/json.hpp"

namespace dcf::testing::station {

inline constexpr const char* CAR_CARD = "04a23b1c";
inline constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";

class CarStation {
 public:
  struct Options {
    bool board = false;  // development environment: the real power-stage link to the board
    // Further user settings and hash fields in the persistent store, before the start.
    std::vector<std::pair<std::string, std::string>> stored = {};
    std::vector<StoredField> stored_fields = {};
    // The scripted central system in the station's namespace.
    std::optional<StationCentralSystem> central_system = {};
    // The cloud link: the hub simulator with each connector's device, the test CA's files in
    // this folder.
    std::optional<std::string> hub_ca_dir = {};
    // Two connectors, the car at connector 1's module; connector 0's module has none.
    bool two_connectors = false;
    // The persistent server's folder as a file system of this size (StationSetup).
    std::size_t persistent_folder_bytes = 0;
    // The private bus with the fake BlueZ (StationSetup).
    bool bluez = false;
    // The station's data folder on that same file system (StationSetup).
    bool data_folder_on_persistent_card = false;
  };
  explicit CarStation(Options options);
  CarStation() : CarStation(Options{}) {}

  // Why the station could not be brought to idle; empty when it was.
  const std::string& error() const { return _error; }
  Station& program() { return *_station; }
  DeviceSimulator& devices() { return _devices; }

  // Puts the car of `name` (as car_scenario takes it) on the cable.
  void load(const std::string& name);
  // The device simulator's model that carries the car.
  const std::string& car_module() const { return _car_module; }
  // The car's finished sessions; waits until there are n (false when not within the patience).
  std::vector<toolbox::Json> summaries();
  // Those of the car on another module ("comm_module" is connector 0's with two connectors).
  std::vector<toolbox::Json> summaries(const std::string& module);
  bool wait_summaries(std::size_t n, std::chrono::seconds patience = std::chrono::seconds(60));
  // Waits for `done` with the patience, reading the program's output meanwhile (a full pipe
  // would stop it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience);
  // Reads the program's output until `logger` wrote a line holding `text`.
  bool line(const std::string& logger, const std::string& text,
            std::chrono::seconds patience = std::chrono::seconds(30));

  // The stamps (CLOCK_MONOTONIC s) of the device simulator's trace lines whose text after the
  // stamp begins with `text`: "< 27 8c ff" a frame to the host, "> 27 6d" one from the host,
  // "car card 04a23b1c presented", "car {" the car's summary of a session.
  std::vector<double> traced(const std::string& text) const;

  // What the board was written since the start, oldest first.
  struct BoardWrite {
    double stamp;  // CLOCK_MONOTONIC s
    std::string reg;
    int value;
  };
  std::vector<BoardWrite> board_writes();

 private:
  std::string _car_module;
  DeviceSimulator _devices;
  std::unique_ptr<Station> _station;
  std::string _error;
};

// The scenario file of a car: a name of sim/cars (the cars that scripts/run and the README use),
// a path under the sources without ".json" ("tests/app/cars/<name>": the tests' own cars, with
// the shortest times that still show what a test checks), or an absolute path.
std::string car_scenario(const std::string& name);
// The same for a scene script of the central system: a name of sim/central_system/scripts, a
// path under the sources ("tests/app/cs_scripts/<name>") or an absolute path.
std::string central_system_script(const std::string& name);

// The text of a bulk reply ("$3\r\nabc\r\n"); "" for none.
std::string bulk_text(const std::string& reply);

// Positions of the lines in the output, in the order given; npos for a line not found after the
// one before it.
std::vector<std::size_t> positions(const std::string& output,
                                   const std::vector<std::string>& lines);

// The charging process's state changes from T<first> to T<last>, in order.
std::vector<std::string> state_walk(int first, int last);

}  // namespace dcf::testing::station
