#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

// How the car judges what the station delivers against what it asked for and what the station
// offered. A present value may lie above the car's request, and above the station's offer, by
// the regulation tolerance: 2.5 A below 50 A and 5 % from 50 A for a current, 10 V for a voltage
// (the car's pre-charge window). After the car lowers its request, or the station its offer,
// the station has 1 s to follow: until then the higher value still counts.
namespace dcf::sim::car {

class DeliveryCheck {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double SETTLE_S = 1.0;
  static constexpr double VOLTAGE_TOLERANCE_V = 10;
  static double current_tolerance(double amperes) { return amperes < 50 ? 2.5 : amperes * 0.05; }

  // `max_voltage`: the car's own highest voltage, never to be exceeded.
  explicit DeliveryCheck(double max_voltage) : _max_voltage(max_voltage) {}

  // The car's targets, as it sent them.
  void request(Clock::time_point at, double voltage, double current);
  // The station's maxima; an absent one keeps the one before.
  void offer(Clock::time_point at, std::optional<double> voltage, std::optional<double> current,
             std::optional<double> power);

  // A present value beyond what the car allows: which bound, the value and the bound.
  struct Overshoot {
    // "voltage", "current" (the car's request), "offered_voltage", "offered_current",
    // "offered_power" (as a current at the present voltage)
    std::string bound;
    double present;
    double allowed;
  };
  // Judges one report of the station: the first bound it breaks, if any.
  std::optional<Overshoot> judge(Clock::time_point at, double voltage, double current);

  // The largest amounts by which a present value lay above the car's request, tolerance not
  // counted (0 when never above).
  double above_current() const { return _above_current; }
  double above_voltage() const { return _above_voltage; }

 private:
  struct Entry {
    Clock::time_point at;
    double voltage;
    double current;
    double power;
  };
  // The highest of each field over the settle time up to `at`; the entry in force at its start
  // counts too.
  static Entry highest(std::deque<Entry>& entries, Clock::time_point at);

  double _max_voltage;
  std::deque<Entry> _requests;  // power unused
  std::deque<Entry> _offers;
  double _above_current = 0;
  double _above_voltage = 0;
};

}  // namespace dcf::sim::car
