#include "app/stage_rest.hpp"

#include <chrono>
#include <utility>

#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "src/stm32/rest.hpp"
#include "toolbox/errors.hpp"

namespace dcf::app {

void StageRest::after_end(pid_t pid, int conn_id) {
  // The link addresses no connector: this is the stage the process drove.
  const std::string why =
      "Bringing the power stage to 0 A and idle for connector " + std::to_string(conn_id);
  _logger.warning(why);
  try {
    _stage.output_left(pid, platform::clock().monotonic());
  } catch (...) {
    _logger.error(why + ": the output left cannot be noted. " + current_error_text());
  }
  {
    std::lock_guard lock(_mutex);
    _due.push_back(why);
  }
  _wake.notify_one();
  if (!_thread.joinable()) {
    _thread = std::thread([this] { run(); });
  }
}

void StageRest::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_one();
  if (_thread.joinable()) {
    _thread.join();
  }
}

bool StageRest::stop_within(std::unique_lock<std::mutex>& lock, double seconds) {
  return _wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _stopping; });
}

void StageRest::run() {
  platform::name_this_thread("stage-rest");
  std::unique_lock lock(_mutex);
  std::string why;
  while (!_stopping) {
    if (!_due.empty()) {
      why = std::move(_due.front());
      _due.pop_front();
      lock.unlock();
      morlan::stm32::bring_to_rest(_stage, _logger, why);
      lock.lock();
      continue;
    }
    if (!_stage.zero_owed()) {
      _wake.wait(lock, [this] { return _stopping || !_due.empty(); });
      continue;
    }
    // Not taken: the next answer of the stage brings it its zero.
    _logger.warning(why + ": the power stage owes its zero, asked again until it answers");
    while (_stage.zero_owed() && _due.empty() && !stop_within(lock, PROBE_PAUSE)) {
      lock.unlock();
      try {
        _stage.get_state();
      } catch (...) {  // still silent
      }
      lock.lock();
    }
    if (!_stage.zero_owed()) {
      _logger.warning(why + ": the power stage has taken its zero");
    }
  }
}

}  // namespace dcf::app
