#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The car's own view of one session: what it received from the station and how it ended.
namespace dcf::sim::car {

// The station's DC update as the car reads it: values unsigned, as the station writes them.
struct StationUpdate {
  int isolation_level = 0;
  double present_voltage = 0;
  double present_current = 0;
  double max_voltage = 0;
  double max_current = 0;
  double max_power = 0;
  int status = 0;
};
// Nothing for a payload that is not the station's 20-byte update.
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
  void end(std::string how) {
    if (_ended.empty()) {
      _ended = std::move(how);
    }
  }

  double energy_wh() const { return _energy_wh; }
  double soc() const;
  bool ended() const { return !_ended.empty(); }
  std::size_t updates() const { return _updates; }
  const std::optional<StationUpdate>& last_update() const { return _last; }

  // {"session_id": "<hex>", "evcc_id": "<hex>", "first_soc", "last_soc", "energy_wh",
  //  "updates", "largest_gap_ms", "statuses": [...], "limits": {"max_voltage": [low, high], ...},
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
  std::optional<StationUpdate> _last;
  Clock::time_point _last_at{};
  std::vector<int> _statuses;  // in the order first seen
  Range _max_voltage, _max_current, _max_power;
  std::string _ended;
};

}  // namespace dcf::sim::car
