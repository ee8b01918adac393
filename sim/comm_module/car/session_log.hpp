#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolbox/json.hpp"

// The car's own view of one session: what it received from the station, what it judged and how
// the session ended.
namespace dcf::sim::car {

// The station's DC update as the car reads it.
struct StationUpdate {
  int isolation_level = 0;
  double present_voltage = 0;
  double present_current = 0;
  std::optional<double> max_voltage;
  std::optional<double> max_current;
  std::optional<double> max_power;
  int status = 0;
};
// Nothing for a payload that is not a DC update of the module's layout.
std::optional<StationUpdate> decode_update(std::span<const std::uint8_t> payload);

// The lowest and highest of a limit the station gave.
struct Range {
  double low = 0;
  double high = 0;
  bool seen = false;
  void take(double value);
};

class SessionLog {
 public:
  using Clock = std::chrono::steady_clock;

  SessionLog(std::vector<std::uint8_t> session_id, std::vector<std::uint8_t> evcc_id,
             double initial_soc, double capacity_wh);

  // One update at its time stamp: the energy grows by the trapezoid of the present power over
  // the time since the previous update, and the SoC with it.
  void take(const StationUpdate& update, Clock::time_point at);
  // A limit the station broke, with what tells how: {"limit": name, ...}.
  void broke(toolbox::Json limit) { _broken.push_back(std::move(limit)); }
  // The largest amounts the station delivered above the car's request.
  void above_demand(double amperes, double volts) {
    _above_current = amperes;
    _above_voltage = volts;
  }
  // The limits the scenario loosened, seconds by name.
  void loosened(std::map<std::string, double> limits) { _loosened = std::move(limits); }
  void end(std::string how) {
    if (_ended.empty()) {
      _ended = std::move(how);
    }
  }

  double energy_wh() const { return _energy_wh; }
  double soc() const;
  bool ended() const { return !_ended.empty(); }
  std::size_t updates() const { return _updates; }

  // {"session_id": "<hex>", "evcc_id": "<hex>", "first_soc", "last_soc", "energy_wh",
  //  "updates", "largest_gap_ms", "largest_above_demand": {"current": A, "voltage": V},
  //  "broken_limits": [{"limit": name, ...}], "statuses": [...],
  //  "limits": {"max_voltage": [low, high], ...}, "loosened": {name: s} (only when any),
  //  "ended": "<how>"}
  std::string json_line() const;

 private:
  std::vector<std::uint8_t> _session_id;
  std::vector<std::uint8_t> _evcc_id;
  double _initial_soc;
  double _capacity_wh;
  double _energy_wh = 0;
  std::size_t _updates = 0;
  double _largest_gap_ms = 0;
  std::vector<double> _gaps_ms;  // every gap between two updates, for its 99th percentile
  std::optional<StationUpdate> _last;
  Clock::time_point _last_at{};
  double _above_current = 0;
  double _above_voltage = 0;
  std::vector<toolbox::Json> _broken;
  std::map<std::string, double> _loosened;
  std::vector<int> _statuses;  // in the order first seen
  Range _max_voltage, _max_current, _max_power;
  std::string _ended;
};

}  // namespace dcf::sim::car
