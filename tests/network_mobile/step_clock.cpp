#include "tests/network_mobile/step_clock.hpp"

namespace dcf::network::mobile::testing {

void StepClock::after(double seconds, std::function<void()> action) {
  std::lock_guard lock(_mutex);
  _actions.emplace(monotonic() + seconds, std::move(action));
}

void StepClock::on_every_sleep(std::function<void()> hook) {
  std::lock_guard lock(_mutex);
  _every_sleep = std::move(hook);
}

void StepClock::sleep_for(std::chrono::nanoseconds span) {
  _manual.sleep_for(span);
  std::function<void()> hook;
  {
    std::lock_guard lock(_mutex);
    hook = _every_sleep;
  }
  if (hook) {
    hook();
  }
  for (;;) {
    std::function<void()> due;
    {
      std::lock_guard lock(_mutex);
      if (_actions.empty() || _actions.begin()->first > monotonic()) {
        return;
      }
      due = std::move(_actions.begin()->second);
      _actions.erase(_actions.begin());
    }
    due();
  }
}

}  // namespace dcf::network::mobile::testing
