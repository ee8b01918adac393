#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dcf::api {

// Runs handed-over tasks on at most `max_threads` threads, in arrival order. Threads are started
// on demand, when work arrives and none is idle, so a pool that never gets work has none; a
// process forked from the owner never uses the pool (its threads are not there). A task's
// failure is its own business: it is caught and dropped.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  // shutdown() in the owning process.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; dcf::RuntimeError once shutdown() began.
  void submit(std::function<void()> task);
  // Takes no more work, lets every queued and running task end, and joins the threads.
  void shutdown();

 private:
  void work();

  const std::size_t _max_threads;
  const pid_t _owner;
  std::mutex _mutex;  // guards the members below
  std::condition_variable _wake;
  std::deque<std::function<void()>> _queue;
  // Held by pointer so that a forked copy can let go of the parent's handles untouched.
  std::vector<std::unique_ptr<std::thread>> _threads;
  std::size_t _idle = 0;
  bool _closed = false;
};

}  // namespace dcf::api
