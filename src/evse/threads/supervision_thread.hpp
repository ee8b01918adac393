#pragma once

#include <chrono>
#include <string>

#include "toolbox/event.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::evse::threads {

// The frame of a connector's supervision threads: a joinable worker of the charging process that
// waits on the process's stop event, shared with its siblings, and has no stop of its own. While
// the event is clear it makes one pass (step), logs any error of the pass as "Unexpected
// exception. " with its text and trace, and pauses its interval on the stop event, so that a stop
// ends the pause and the thread without a further pass. The event is tested at the top of the
// loop only. An error that the next passes meet again (a store that keeps refusing) is logged
// once; how often it came again is logged when the passes go through or meet another error.
class SupervisionThread : public toolbox::StopEventThread {
 public:
  SupervisionThread(std::string class_name, toolbox::Event& stop_event,
                    std::chrono::milliseconds interval);

 protected:
  void run() override;
  // One pass; an error leaving it is logged and the loop goes on after the pause.
  virtual void step() = 0;
  // The wait after each pass: the interval, or less once the stop event is set.
  virtual void pause() { _stop_event.wait(_interval); }
  // For the destructor of every class below: a running thread calls that class's step(), so it
  // is ended (through the shared stop event, as it has no stop of its own) and joined before the
  // class's members go.
  void stop_and_join();

  const std::chrono::milliseconds _interval;
};

}  // namespace dcf::evse::threads
