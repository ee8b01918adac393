#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "system/reboot.hpp"
#include "system/system.hpp"
#include "system/timezone.hpp"
#include "task_monitor/task_monitor.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::system {

struct SystemThreadOptions {
  // The length of one second of the pause table; tests shorten it.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The time-zone set-up's settings.
  TimezoneSetterOptions timezone;
};

// The supervisor's thread "system": on one event loop of its own it runs the pending-reboot
// check every 15 s and the kernel-error, CPU-temperature and reverse-tunnel checks every 60 s,
// each registered with the task monitor and refreshing its keepalive after every pass, and the
// time-zone set-up once at start. A pass that fails is logged and the task goes on after its
// pause. A change of the time-zone setting is handed to this loop (the change-notice thread only
// posts it) and starts a new set-up run, which cancels one still retrying. stop() ends at once a
// system tool that a task waits on and hands the cancellation to the loop, which ends every task
// at its pause and a network request where it is; a stop that comes before the loop exists is
// honoured as soon as it does.
class SystemThread : public toolbox::StopEventThread {
 public:
  struct Pause {
    std::string_view key;
    int seconds;
  };
  static constexpr std::array<Pause, 4> _task_sleep_int = {{
      {"check_reboot", 15},
      {"check_kernel_error", 60},
      {"check_cpu_temperature", 60},
      {"check_reverse_tunnel", 60},
  }};

  // Builds the single System and Reboot instances of the process (Reboot must be configured).
  explicit SystemThread(SystemThreadOptions options = {});
  ~SystemThread() override;

  // Asks the tasks to end; returns at once. Harmless before start and after the end.
  void stop();

 protected:
  void run() override;

 private:
  using Work = std::function<void()>;

  boost::asio::awaitable<void> periodic_task(std::string name, int timeout, std::string_view key,
                                             Work work);
  boost::asio::awaitable<void> kernel_error_task();
  // Waits for the pause of `key` on the task's timer; false once the thread is stopping.
  boost::asio::awaitable<bool> pause(boost::asio::steady_timer& timer, std::string_view key);
  // Runs one step of a task; an error is logged with the step's name and does not escape.
  void guarded(std::string_view what, const Work& work) noexcept;
  // On the loop: ends every task at its pause.
  void cancel_tasks();
  // On the loop: starts a time-zone set-up run, cancelling the one before.
  void start_timezone_run();

  SystemThreadOptions _options;
  System& _system;
  Reboot& _reboot;
  task_monitor::TaskMonitor _monitor;
  TimezoneSetter _fetcher;

  std::mutex _mutex;                       // guards _io and _stop_requested
  boost::asio::io_context* _io = nullptr;  // the loop while run() runs it
  bool _stop_requested = false;
  // Used on the loop only:
  bool _stopping = false;
  std::vector<boost::asio::steady_timer*> _timers;  // the pause timers of the running tasks
  // The cancellation of each time-zone run not yet ended, the newest last.
  std::list<boost::asio::cancellation_signal> _timezone_runs;
};

}  // namespace dcf::system
