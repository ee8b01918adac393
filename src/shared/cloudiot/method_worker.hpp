#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fork_gate.hpp"
#include "toolbox/event.hpp"

namespace dcf::cloudiot {

// The one thread on which the cloud link runs its direct-method handlers, one request at a time
// in the order they came, so that a long command never holds the cloud thread's loop. The queue
// of waiting requests is bounded. Made, started and stopped by the cloud thread.
class MethodWorker {
 public:
  using Job = std::function<void()>;

  explicit MethodWorker(std::size_t capacity);
  ~MethodWorker();
  MethodWorker(const MethodWorker&) = delete;
  MethodWorker& operator=(const MethodWorker&) = delete;

  void start();
  // Queues a job; false when `capacity` jobs already wait, or the worker is not running.
  bool offer(Job job);
  // Drops the waiting jobs, sets the stop event (a job that waits on it ends its wait) and waits
  // for the running job and the thread to end. Harmless when not started or already stopped.
  void stop();

  // Set while the workers stop: a job that waits for something waits on this too.
  static const toolbox::Event& stop_event() { return _stop_event; }
  // Sets the stop event ahead of stop(), from any thread, as soon as the link is to stop: a
  // running job's wait ends at once.
  static void request_stop() { _stop_event.set(); }

 private:
  void run();

  const std::size_t _capacity;
  std::mutex _mutex;       // guards _jobs and _running
  std::deque<Job> _jobs;   // waiting, oldest first
  bool _running = false;   // started and not stopped
  toolbox::Event _queued;  // set when a job was queued or the worker stops
  std::optional<platform::ForkCountedThread> _fork_count;
  std::thread _thread;
  // One per process: only the cloud thread's workers set it.
  inline static toolbox::Event _stop_event;
};

}  // namespace dcf::cloudiot
