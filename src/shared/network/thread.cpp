#include "network/thread.hpp"

#include <algorithm>

#include "network/mobile/exceptions.hpp"
#include "network/mobile/layer_stop.hpp"
#include "network/settings.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network {
namespace {

bool initialized(Network& network) {
  network.initialize();
  return true;
}

}  // namespace

NetworkThread::NetworkThread(NetworkThreadOptions options)
    : toolbox::StopEventThread("NetworkThread"),
      _options(options),
      _ch(config::ConfigHandler::instance()),
      _network(Network::instance()),
      _mobile_utils(mobile::MobileUtils::instance()),
      _network_initialized(initialized(_network)) {}

NetworkThread::~NetworkThread() {
  if (is_alive()) {
    stop();
    join();
  }
}

void NetworkThread::stop() {
  toolbox::StopEventThread::stop();
  // What a task may be waiting in: the modem layer's waits and a running nmcli command.
  mobile::LayerStop::request();
  nmcli_stop().set();
}

bool NetworkThread::pause(double seconds) {
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds) * _options.second.count() / 1e9);
  return !_stop_event.wait(span);
}

void NetworkThread::log_error(const std::string& text) {
  _log.error(text + dcf::current_error_text());
}

void NetworkThread::_task_monitor_add(const std::string& task_name, int timeout) {
  {
    std::lock_guard lock(_monitor_mutex);
    if (!_monitor_tasks_enabled.insert(task_name).second) {
      return;
    }
  }
  try {
    _monitor.add_task(task_name, timeout);
  } catch (...) {
    std::lock_guard lock(_monitor_mutex);
    _monitor_tasks_enabled.erase(task_name);
    throw;
  }
}

void NetworkThread::_task_monitor_remove(const std::string& task_name) {
  {
    std::lock_guard lock(_monitor_mutex);
    if (_monitor_tasks_enabled.erase(task_name) == 0) {
      return;
    }
  }
  _monitor.remove_task(task_name);
}

void NetworkThread::run() {
  _log.critical("Running NetworkThread thread");
  const std::vector<Periodic> periodic = {
      {"update_wifi_info", 30, 15, "task_update_wifi_info",
       "Unexpected exception updating wifi_info. ", [this] { _network.update_wifi_info(); }},
      {"update_network_usage", 120, 60, "task_update_network_usage",
       "Unexpected exception updating network usage. ",
       [this] { _network.update_network_usage(); }},
      {"active_interface", 10, 5, "task_update_active_interface",
       "Unexpected exception updating network active interface. ",
       [this] { _network.update_active_interface(); }},
      {"handle_access_point", 30, 15, "task_handle_access_point",
       "Unexpected exception handling access point. ", [this] { _network.handle_ap_iteration(); }},
  };
  const std::vector<std::function<void()>> bodies = {
      [this] { _task_boot_4g_module(); },
      [this, &periodic] { periodic_task(periodic[0]); },
      [this, &periodic] { periodic_task(periodic[1]); },
      [this, &periodic] { periodic_task(periodic[2]); },
      [this] { _task_update_4g_signal_state(); },
      [this, &periodic] { periodic_task(periodic[3]); },
      [this] { _task_handle_interface_change(); },
  };
  for (const auto& body : bodies) {
    _threads.emplace_back([this, &body] {
      // One name for the tasks (and the reset threads they start), for the system's tools.
      platform::name_this_thread("network-task");
      try {
        body();
      } catch (...) {
        log_error("Network task ended by an error. ");
      }
    });
  }
  _stop_event.wait();
  for (std::thread& thread : _threads) {
    thread.join();
  }
  _threads.clear();
  // Once the tasks have ended: what passed since the last usage check is kept for the next start.
  try {
    _network.save_network_usage();
  } catch (...) {
    log_error("Could not save the data usage at the stop. ");
  }
  _log.critical("Stopping NetworkThread thread");
}

void NetworkThread::periodic_task(const Periodic& task) {
  bool registered = false;
  while (!_stop_event.is_set()) {
    // A monitor that cannot be reached now (its server restarting) is asked again next pass.
    if (!registered) {
      try {
        _task_monitor_add(task.monitor_name, task.timeout);
        registered = true;
      } catch (...) {
        log_error("Could not register task " + task.monitor_name + " with the task monitor. ");
      }
    }
    _log.debug(task.debug_line);
    try {
      task.operation();
      if (registered) {
        _monitor.keepalive(task.monitor_name);
      }
    } catch (...) {
      log_error(task.error_text);
    }
    if (!pause(task.pause)) {
      return;
    }
  }
}

void NetworkThread::_task_boot_4g_module() {
  double retry_in = FIRST_BOOT_RETRY_S;
  while (!_stop_event.is_set()) {
    _log.debug("task_boot_4g_module");
    try {
      _mobile_utils.boot_module();
      return;
    } catch (const mobile::ModemStopped&) {
      return;
    } catch (...) {
      log_error("Error booting 4G module. ");
    }
    // A modem that cannot boot is not power-cycled back to back.
    try {
      mobile::pause(retry_in);
    } catch (const mobile::ModemStopped&) {
      return;
    }
    retry_in = std::min(retry_in * 2, LAST_BOOT_RETRY_S);
  }
}

void NetworkThread::_task_update_4g_signal_state() {
  const std::string name = "update_4g_signal_state";
  while (!_stop_event.is_set()) {
    _log.debug("task_update_4g_signal_state");
    try {
      if (_network.active_interface() == NetworkIfaceType::MOBILE) {
        _task_monitor_add(name, 30);
        _mobile_utils.query_signal_quality();
        _monitor.keepalive(name);
      } else {
        _task_monitor_remove(name);
      }
    } catch (...) {
      log_error("Unexpected exception updating 4G signal strength. ");
    }
    if (!pause(15)) {
      return;
    }
  }
}

void NetworkThread::_task_handle_interface_change() {
  while (!_stop_event.is_set()) {
    _log.debug("task_handle_network_cfg_change");
    try {
      _network.handle_network_cfg_changes(_stop_event);
    } catch (...) {
      log_error("Unexpected exception handling network interface configuration changes. ");
    }
    // After an error the loop runs again: a setting stored later must still be applied.
    if (!pause(1)) {
      return;
    }
  }
}

}  // namespace dcf::network
