#include "sim/comm_module/car/delivery_check.hpp"

#include <algorithm>
#include <limits>

namespace dcf::sim::car {
namespace {

constexpr double UNLIMITED = std::numeric_limits<double>::infinity();

}  // namespace

void DeliveryCheck::request(Clock::time_point at, double voltage, double current) {
  _requests.push_back({at, voltage, current, 0});
}

void DeliveryCheck::offer(Clock::time_point at, std::optional<double> voltage,
                          std::optional<double> current, std::optional<double> power) {
  const Entry before =
      _offers.empty() ? Entry{at, UNLIMITED, UNLIMITED, UNLIMITED} : _offers.back();
  _offers.push_back({at, voltage.value_or(before.voltage), current.value_or(before.current),
                     power.value_or(before.power)});
}

DeliveryCheck::Entry DeliveryCheck::highest(std::deque<Entry>& entries, Clock::time_point at) {
  const auto settle =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SETTLE_S));
  while (entries.size() > 1 && entries[1].at <= at - settle) {
    entries.pop_front();
  }
  Entry high = entries.back();
  for (const Entry& entry : entries) {
    high.voltage = std::max(high.voltage, entry.voltage);
    high.current = std::max(high.current, entry.current);
    high.power = std::max(high.power, entry.power);
  }
  return high;
}

std::optional<DeliveryCheck::Overshoot> DeliveryCheck::judge(Clock::time_point at, double voltage,
                                                             double current) {
  if (_requests.empty()) {
    return std::nullopt;  // nothing asked for yet
  }
  const Entry asked = highest(_requests, at);
  const Entry offered =
      _offers.empty() ? Entry{at, UNLIMITED, UNLIMITED, UNLIMITED} : highest(_offers, at);
  _above_voltage = std::max(_above_voltage, voltage - asked.voltage);
  _above_current = std::max(_above_current, current - asked.current);

  struct Bound {
    const char* name;
    double allowed;
  };
  const Bound voltages[] = {
      {"voltage", std::min(asked.voltage, _max_voltage) + VOLTAGE_TOLERANCE_V},
      {"offered_voltage", offered.voltage + VOLTAGE_TOLERANCE_V}};
  for (const Bound& bound : voltages) {
    if (voltage > bound.allowed) {
      return Overshoot{bound.name, voltage, bound.allowed};
    }
  }
  const double by_power = voltage > 0 ? offered.power / voltage : UNLIMITED;
  const Bound currents[] = {
      {"current", asked.current + current_tolerance(asked.current)},
      {"offered_current", offered.current + current_tolerance(offered.current)},
      {"offered_power", by_power + current_tolerance(by_power)}};
  for (const Bound& bound : currents) {
    if (current > bound.allowed) {
      return Overshoot{bound.name, current, bound.allowed};
    }
  }
  return std::nullopt;
}

}  // namespace dcf::sim::car
