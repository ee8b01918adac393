#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/comm_module/station_services.hpp"
#include "tests/fixtures/hex_bytes.hpp"
#include "tests/sim/manual_host.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::testing {

using Bytes = std::vector<std::uint8_t>;

// Bytes from spaced hex text ("c0 27 80").
inline constexpr auto hex = dcf::testing::hex_bytes;

// A short ISO session: 400 V battery of 20 Wh from 50 to 80 %, 100 A asked, 450 V, 125 A and
// 50 kW at most; plugged in at once, unplugged 0.2 s after its end.
toolbox::Json base_scenario();

// One frame the module handed the host.
struct ModuleFrame {
  double at;  // seconds on the rig's clock
  std::uint8_t mod_id;
  std::uint8_t sub_id;
  std::uint8_t req_id;
  Bytes payload;
};

// What the rig's station does: by default everything, promptly, like a station that keeps every
// limit; each part can be withheld.
struct StationPart {
  bool listens = true;
  bool grants = true;
  bool schedules = true;
  bool ends_cable_check = true;
  bool starts = true;
  bool stops = true;
  bool updates = true;  // DC updates every 50 ms once the schedules went out
  // The maxima of its limits and of every update.
  double max_voltage = 1000;
  double max_current = 133;
  double max_power = 16000;
  int status = 0;  // the station status of its updates
  // The present voltage and current it reports, from the car's last targets; by default the
  // targets, the current bounded by its offer.
  std::function<std::pair<double, double>(double target_voltage, double target_current)> deliver;
};

// The module model with the station's services and a scenario car, on a clock that only the
// test moves; the station's side is played with frames written as the host writes them.
class CarRig : public ::testing::Test {
 public:
  CarRig();

  // Loads the scenario as "car scenario <file>" would, after the module's knobs.
  void load(const toolbox::Json& scenario);
  std::string control(const std::vector<std::string>& args) { return module.command(args); }

  // Sends one request as the host does (size transfer, then the frame in the data transfer)
  // and takes what the module hands back, its answer included.
  void request(std::uint8_t mod_id, std::uint8_t sub_id, const Bytes& payload);
  // Takes every frame the module has for the host now.
  void take();

  // Plays the station's part for `seconds` in steps of 10 ms.
  void play(double seconds);
  // Plays until `done` holds after a step (true), or `seconds` passed (false).
  bool play_until(const std::function<bool()>& done, double seconds = 120);
  // The clock, in seconds.
  double now() const;

  // The car's notifications taken so far ("80", "85", ...), and their frames of a sub id.
  std::vector<std::string> notified() const;
  std::vector<ModuleFrame> notifications(std::uint8_t sub_id) const;
  // The pilot states the module reported, in order.
  std::vector<int> pilot_states() const;
  // The car's finished sessions' summaries.
  std::vector<toolbox::Json> summaries();
  // The car's last targets: voltage and current of its latest DC parameters.
  std::pair<double, double> targets() const;

  ManualHost host;
  StationModuleModel module;
  StationPart station;
  std::vector<ModuleFrame> received;  // every frame taken, in order
  std::vector<ModuleFrame> answers;   // the module's answers to the rig's requests

 private:
  // Takes the module's frame out of a data transfer's reply, if it holds one.
  void collect(const Bytes& in);
  void react(const ModuleFrame& frame);
  void send_update();

  std::uint8_t _req_id = 0;
  bool _matching = false;
  bool _feeding = false;
  bool _granted = false;  // this session's authorisation went out
  double _next_update = 0;
};

}  // namespace dcf::sim::testing
