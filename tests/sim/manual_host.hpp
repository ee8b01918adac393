#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/devices/model.hpp"

namespace dcf::sim::testing {

// The simulator's side for a model under test, on a clock that only the test moves: timers run
// when `advance` passes their time, in time order, on the test's thread.
class ManualHost final : public ModelHost {
 public:
  using Clock = std::chrono::steady_clock;

  void set_line(int line, bool level) override { lines[line] = level; }
  bool line_level(int line) override { return lines[line]; }
  void after(std::chrono::nanoseconds delay, std::function<void()> action) override {
    _timers.emplace(std::make_tuple(_now + delay, _sequence++), std::move(action));
  }
  Clock::time_point now() const override { return _now; }
  void trace(std::string_view tag, std::string_view text) override {
    traced.push_back(std::string(tag) + " " + std::string(text));
  }

  // Moves the clock on by `span`, running every timer that falls due on the way.
  void advance(std::chrono::nanoseconds span) {
    const Clock::time_point end = _now + span;
    while (!_timers.empty() && std::get<0>(_timers.begin()->first) <= end) {
      auto first = _timers.begin();
      _now = std::max(_now, std::get<0>(first->first));
      std::function<void()> action = std::move(first->second);
      _timers.erase(first);
      action();
    }
    _now = end;
  }
  // To the nearest nanosecond: a cut would turn a step's remainder of about one into none, and
  // a loop that plays up to an instant would never reach it.
  void advance_s(double seconds) {
    advance(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  std::map<int, bool> lines;
  std::vector<std::string> traced;

 private:
  Clock::time_point _now{std::chrono::hours(1)};
  std::uint64_t _sequence = 0;  // keeps timers of one time in the order they were set
  std::map<std::tuple<Clock::time_point, std::uint64_t>, std::function<void()>> _timers;
};

}  // namespace dcf::sim::testing
