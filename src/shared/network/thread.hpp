#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/handler.hpp"
#include "network/mobile/mobileutils.hpp"
#include "network/network.hpp"
#include "task_monitor/task_monitor.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::network {

struct NetworkThreadOptions {
  // The length of one second of the tasks' pauses; tests shorten it. The modem boot's retry
  // pauses go through the program clock instead.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

// The supervisor's worker "network": seven tasks, each on a thread of its own, keep the network
// side going: the modem boot, the Wi-Fi information, the data usage, the active interface, the
// modem's signal while 4G carries the cloud connection, the hotspot cycle and the change-handling
// loop. The periodic ones register with the task monitor and refresh their keepalive after each
// pass that succeeded. stop() ends every task at its pause, the change loop and the modem layer's
// waits, and every running nmcli command; run() joins them all before its last line.
class NetworkThread : public toolbox::StopEventThread {
 public:
  // The first boot retry waits this long; each further one twice as long, up to the last.
  static constexpr double FIRST_BOOT_RETRY_S = 10.0;
  static constexpr double LAST_BOOT_RETRY_S = 600.0;

  // Initialises the network manager (its monitor, hotspot and subscriptions) before any task
  // can run. Errors reach the caller.
  explicit NetworkThread(NetworkThreadOptions options = {});
  ~NetworkThread() override;

  // Returns at once; harmless before start and after the end.
  void stop();

  // Registers the task with the monitor unless this object has it registered; a registration
  // that fails is forgotten, so that the next call tries again.
  void _task_monitor_add(const std::string& task_name, int timeout);
  // Removes the task from the monitor when this object has it registered.
  void _task_monitor_remove(const std::string& task_name);

 protected:
  void run() override;

 private:
  struct Periodic {
    std::string monitor_name;
    int timeout;
    int pause;
    std::string debug_line;
    std::string error_text;
    std::function<void()> operation;
  };

  void _task_boot_4g_module();
  void _task_update_4g_signal_state();
  void _task_handle_interface_change();
  void periodic_task(const Periodic& task);
  // Waits `seconds` of the pause scale on the stop event; false once the thread is stopping.
  bool pause(double seconds);
  // Logs the current exception after `text`, with its causes.
  void log_error(const std::string& text);

  NetworkThreadOptions _options;
  config::ConfigHandler& _ch;
  Network& _network;
  mobile::MobileUtils& _mobile_utils;
  bool _network_initialized;  // set by the constructor once the manager is initialised
  task_monitor::TaskMonitor _monitor;
  std::vector<std::thread> _threads;  // used by run() only
  std::mutex _monitor_mutex;          // guards _monitor_tasks_enabled
  std::set<std::string> _monitor_tasks_enabled;
};

}  // namespace dcf::network
