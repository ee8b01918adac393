#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "task_monitor/task_monitor.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::rfid {

// The supervisor's thread that reads RFID cards: pass after pass, while the enable function says
// so, one read cycle of the RFID service; idle passes of 1 s otherwise. Every error of a pass is
// logged and the loop goes on; the keepalive "rfid_thread" (timeout 30 s) is refreshed at most
// every 15 s. A stop ends it after the pass in progress (a card wait, a calibration and a pause
// all watch the stop event).
class RfidThread : public toolbox::StopEventThread {
 public:
  using EnableFunction = std::function<bool()>;
  static constexpr double _keepalive_send_interval = 15.0;
  static constexpr const char* TASK_NAME = "rfid_thread";

  // dcf::ValueError "Function must be callable." for an empty function; the one in force stays.
  // Takes effect at every thread's next pass.
  static void set_rfid_enable_func(EnableFunction func);

  RfidThread();
  ~RfidThread() override;

 protected:
  void run() override;

 private:
  // One pass; returns after the read cycle or the idle second.
  void pass();
  static bool enabled();

  inline static std::mutex _enable_mutex;  // guards _get_rfid_enable
  inline static EnableFunction _get_rfid_enable = [] { return false; };

  std::unique_ptr<task_monitor::TaskMonitor> _monitor;
  double _last_keepalive = 0;
};

}  // namespace dcf::rfid
