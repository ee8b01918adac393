#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace dcf::network::mobile::testing {

// A manual clock that runs actions once its time reaches theirs (checked after every sleep), so
// that a test can change the world at a given moment of the code's own time.
class StepClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return _manual.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return _manual.steady_now(); }
  void sleep_for(std::chrono::nanoseconds span) override;

  // Runs `action` once the clock reads `seconds` after now.
  void after(double seconds, std::function<void()> action);
  // Runs `hook` after every sleep.
  void on_every_sleep(std::function<void()> hook);
  std::vector<double> sleeps() const { return _manual.sleeps(); }
  void clear_sleeps() { _manual.clear_sleeps(); }

 private:
  platform::ManualClock _manual;
  std::mutex _mutex;  // guards _actions
  std::multimap<double, std::function<void()>> _actions;
  std::function<void()> _every_sleep;
};

}  // namespace dcf::network::mobile::testing
