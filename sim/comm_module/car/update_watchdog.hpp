#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// The module's side of a running session: once the station's DC updates have begun, an update
// is due within the module's patience (its dc_update limit); when one is late the module ends
// the session.
namespace dcf::sim::car {

class UpdateWatchdog {
 public:
  // Runs `action` after a delay, as a call into the model.
  using Schedule = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

  UpdateWatchdog(std::chrono::nanoseconds patience, Schedule schedule,
                 std::function<void()> on_late)
      : _patience(patience), _schedule(std::move(schedule)), _on_late(std::move(on_late)) {}

  // An update came: the next one is due within the patience.
  void update() {
    const std::uint64_t mine = ++_updates;
    _schedule(_patience, [this, mine] {
      if (_armed && mine == _updates) {
        _armed = false;
        _on_late();
      }
    });
    _armed = true;
  }
  void disarm() { _armed = false; }

 private:
  std::chrono::nanoseconds _patience;
  Schedule _schedule;
  std::function<void()> _on_late;
  std::uint64_t _updates = 0;
  bool _armed = false;
};

}  // namespace dcf::sim::car
