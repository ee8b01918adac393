#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/comm_module/car/limits.hpp"

// The simulated car's scenario: who it is, its battery and limits, when it plugs in and out,
// how its sessions end and which faults it shows at which phase of a session.
//
// Its JSON form (times in seconds, energy in Wh, voltages in V, currents in A, power in W):
//   {"protocol": "DIN" | "ISO", "evcc_id": "<hex>", "session_id": "<16 hex digits>",
//    "battery": {"capacity_wh", "voltage", "initial_soc", "target_soc"},
//    "limits": {"max_voltage", "max_current", "max_power"},
//    "current_demand": <A>, "energy_transfer_mode": <0-255>,
//    "plug_in_s": 0, "unplug_s": 1, "sessions": 1, "pause_s": 1,              (optional)
//    "ignores_offer": false,                                                  (optional)
//    "loosen": {"<limit>": <s>, ...},                                         (optional)
//    "stop": {"at": "target_soc"} | {"at": "duration", "seconds": <s>},      (optional)
//    "module": {"firmware_version", "boot_ms", "answers": ["0x27 0x6e silent", ...]},  (optional)
//    "faults": [{"phase", "kind", "after_s", "session", ...}],               (optional)
//    "cards": [{"uid", "phase", "after_s", "hold_s", "session"}]}            (optional)
//
// The car asks for its current demand, bounded by its own maximum current and power and by the
// maximum current, power and voltage the station offers (the station's limits and the maxima of
// its DC updates); with "ignores_offer" it asks for its demand whatever the station offers. It
// judges every present voltage and current the station reports (sim/comm_module/car/
// delivery_check.hpp) and ends the session as an overshoot at the first that lies too high.
//
// The car keeps the time limits of sim/comm_module/car/limits.hpp, with the values real ISO and
// DIN cars use:
//   name                 ISO     DIN     set by
//   communication_setup  20 s    20 s    V2G_EVCC_CommunicationSetup_Timeout
//   authorization        60 s    60 s    V2G_EVCC_Ongoing_Timeout
//   charge_parameter     60 s    60 s    V2G_EVCC_Ongoing_Timeout
//   cable_check          40 s    38 s    V2G_EVCC_CableCheck_Timeout
//   pre_charge           7 s     7 s     V2G_EVCC_PreCharge_Timeout
//   power_delivery       5 s     5 s     V2G_EVCC_Msg_Timeout of PowerDeliveryReq
//   message              2 s     2 s     V2G_EVCC_Msg_Timeout of the other requests
//   current_demand       0.25 s  0.25 s  V2G_EVCC_Msg_Timeout of CurrentDemandReq
//   dc_update            0.5 s   0.5 s   the module, on the station's DC updates
//   sequence             60 s    60 s    V2G_SECC_Sequence_Timeout, the module's
// "loosen" gives a limit more time by name (at least its standard value, at most 3600 s); the
// summary lists what was loosened. When the station leaves a limit unmet the car gives up the
// way a real car does: pilot back to B, session stop; its summary ends "limit <name>".
//
// Fault kinds and their own fields: "slac_failure"; "session_error" with "code"; "session_stop"
// with optional "closure_type"; "unplug"; "pilot" with "state" D, E or F; "negative_target";
// "malformed" with "sub_id"; "no_cable_check"; "unoffered_mode" with "mode"; "silent" (the car
// sends and answers nothing more; the module ends the session after its sequence limit, then the
// car unplugs); "slow" with "seconds" (the car takes that long for the step that ends the phase:
// authorization, schedules, cable_check or pre_charge). "session" is the session's number from
// 1 (default: every session).
// A card ("uid": 8, 14 or 20 hex digits) is held to the station's reader once the session
// reaches its phase (after "after_s", default 0) and taken away "hold_s" later (default 1).
namespace dcf::sim::car {

// A refused scenario: "<file>: <field>: <reason>".
class ScenarioError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The phases of a session, in the order the car runs through them.
enum class Phase {
  plug_in,
  slac,
  session_start,
  authorization,
  mode,
  schedules,
  cable_check,
  pre_charge,
  current_demand,
  stop_charging,
  welding,
};
std::string_view phase_name(Phase phase);

enum class FaultKind {
  slac_failure,
  session_error,
  session_stop,
  unplug,
  pilot,
  negative_target,
  malformed,
  no_cable_check,
  unoffered_mode,
  silent,
  slow,
};
std::string_view fault_name(FaultKind kind);

struct Fault {
  Phase phase = Phase::plug_in;
  FaultKind kind = FaultKind::unplug;
  double after_s = 0;
  int session = 0;                // 0: every session
  std::uint8_t code = 0;          // session_error
  std::uint8_t closure_type = 0;  // session_stop
  int pilot_state = 4;            // pilot: 3 to 5 (D to F)
  std::uint8_t sub_id = 0;        // malformed
  std::uint8_t mode = 0;          // unoffered_mode
  double seconds = 0;             // slow
  bool applies_to(int number) const { return session == 0 || session == number; }
};

struct Card {
  std::string uid;  // hex digits, as the reader's knob takes them
  Phase phase = Phase::authorization;
  double after_s = 0;
  double hold_s = 1;
  int session = 0;  // 0: every session
  bool applies_to(int number) const { return session == 0 || session == number; }
};

struct Scenario {
  std::string source;  // the file it came from, for messages
  bool iso = true;
  std::vector<std::uint8_t> evcc_id;
  std::vector<std::uint8_t> session_id;  // 8 bytes, unused: the module gives each session its own
  double capacity_wh = 0;
  double battery_voltage = 0;
  double initial_soc = 0;
  double target_soc = 0;
  double max_voltage = 0;
  double max_current = 0;
  double max_power = 0;
  double current_demand = 0;
  bool ignores_offer = false;
  std::uint8_t energy_transfer_mode = 0;
  double plug_in_s = 0;
  double unplug_s = 1;
  int sessions = 1;
  double pause_s = 1;
  std::map<Limit, double> loosened;    // seconds by limit
  std::optional<double> stop_after_s;  // nothing: at the target SoC
  std::optional<std::string> firmware_version;
  std::optional<int> boot_ms;
  std::vector<std::string> answers;  // the module's answer knobs, "<mod> <sub> <kind> ..."
  std::vector<Fault> faults;
  std::vector<Card> cards;
};

// Reads a scenario from JSON text; `source` names it in the messages. ScenarioError.
Scenario parse_scenario(std::string_view text, const std::string& source);
// Reads the scenario file; ScenarioError also when it cannot be read.
Scenario load_scenario(const std::string& path);

}  // namespace dcf::sim::car
