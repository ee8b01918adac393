#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::app {

// The power stage brought to rest after a charging process ended unexpectedly, on a thread of
// the supervisor's own, so that its main thread goes on watching and stopping the children. The
// link notes the output the process left at once (its zeros owed from then on); the rest (the
// zero set-points, then the idle state) is tried right away. While the stage owes its zero
// after that (it did not answer), it is asked again every PROBE_PAUSE, and the link sends the
// zero first as soon as the stage answers. The zero stays owed on the link for the charging
// process started next as well: whichever of them the stage answers first sends it.
class StageRest {
 public:
  static constexpr double PROBE_PAUSE = 0.25;  // s

  StageRest(morlan::stm32::PowerStage& stage, log::Logger& logger)
      : _stage(stage), _logger(logger) {}
  ~StageRest() { stop(); }
  StageRest(const StageRest&) = delete;
  StageRest& operator=(const StageRest&) = delete;

  // Process `pid`, which drove the stage for connector `conn_id`, has ended: the output it left
  // is noted and its rest begins. Main thread; the first call starts the thread.
  void after_end(pid_t pid, int conn_id);
  // Ends the thread once its present step is over; a zero still owed stays owed on the link.
  void stop();

 private:
  void run();
  // Waits up to `seconds` for a stop; true once it is asked for.
  bool stop_within(std::unique_lock<std::mutex>& lock, double seconds);

  morlan::stm32::PowerStage& _stage;
  log::Logger& _logger;
  std::mutex _mutex;  // guards the three below
  std::condition_variable _wake;
  std::deque<std::string> _due;  // the rests asked for, each by its log line
  bool _stopping = false;
  std::thread _thread;  // main thread only
};

}  // namespace dcf::app
