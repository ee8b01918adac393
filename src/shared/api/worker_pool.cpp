#include "api/worker_pool.hpp"

#include "platform/fork_guard.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::api {

WorkerPool::WorkerPool(std::size_t max_threads)
    : _max_threads(max_threads == 0 ? 1 : max_threads), _owner(platform::current_pid()) {}

WorkerPool::~WorkerPool() {
  if (platform::current_pid() == _owner) {
    shutdown();
  } else {
    // A forked copy: the threads belong to the parent; their handles are neither joined nor
    // destroyed here.
    for (std::unique_ptr<std::thread>& thread : _threads) {
      (void)thread.release();
    }
  }
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(_mutex);
  if (_closed) {
    throw dcf::RuntimeError("cannot schedule new work after shutdown");
  }
  _queue.push_back(std::move(task));
  if (_idle == 0 && _threads.size() < _max_threads) {
    _threads.push_back(std::make_unique<std::thread>([this] { work(); }));
  } else {
    _wake.notify_one();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::unique_ptr<std::thread>> threads;
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    threads.swap(_threads);
  }
  _wake.notify_all();
  for (const std::unique_ptr<std::thread>& thread : threads) {
    thread->join();
  }
}

void WorkerPool::work() {
  platform::name_this_thread("api-worker");
  std::unique_lock lock(_mutex);
  for (;;) {
    if (_queue.empty()) {
      if (_closed) {
        return;
      }
      ++_idle;
      _wake.wait(lock, [this] { return _closed || !_queue.empty(); });
      --_idle;
      continue;
    }
    std::function<void()> task = std::move(_queue.front());
    _queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace dcf::api
