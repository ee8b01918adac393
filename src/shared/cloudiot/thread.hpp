#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "task_monitor/task_monitor.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::cloudiot {

class CloudIoTHandler;

// The supervisor's "cloud" thread: one event loop running three tasks against the process's
// cloud-link object, in this order: the connect task (start_cloud at once, then a pause after
// each attempt), the backlog drain loop and the one-shot drain loop. It opens the link (the device
// clients and the direct-method worker) when it starts and closes it in its clean-up, so that its
// join always returns.
class CloudThread : public toolbox::StopEventThread {
 public:
  static constexpr int TASK_START_CLOUD_TIMEOUT_S = 120;

  // Builds the process's cloud-link object (in the supervisor, before the children are forked).
  CloudThread();
  ~CloudThread() override;

  // From any thread; returns at once. Cancels the tasks on the loop; a stop that comes before the
  // tasks exist is honoured once they do. Harmless after the end.
  void stop();

 protected:
  void run() override;

 private:
  struct Task {
    std::string name;
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr error;  // how it ended; null when it returned
  };

  boost::asio::awaitable<void> _run_tasks();
  boost::asio::awaitable<void> _task_start_cloud();
  boost::asio::awaitable<void> _task_process_iot_backlog();
  boost::asio::awaitable<void> _task_process_one_shot();
  boost::asio::awaitable<void> _cleanup();

  void spawn(std::string name, boost::asio::awaitable<void> (CloudThread::*task)());
  // On the loop: asks every task that runs to end.
  void cancel_tasks();
  // Waits until a task ends (or was already ended since the last wait).
  boost::asio::awaitable<void> wait_for_task_end();

  log::Logger& _logger;
  task_monitor::TaskMonitor _monitor;
  CloudIoTHandler& _cloud_iot_handler;

  std::mutex _mutex;  // guards _io and _stop_requested
  boost::asio::io_context* _io = nullptr;
  bool _stop_requested = false;
  // The loop's alone: the tasks in creation order, and the timer a task's end wakes.
  std::list<Task> _tasks;
  std::optional<boost::asio::steady_timer> _task_ended;
  bool _cancelling = false;
};

}  // namespace dcf::cloudiot
