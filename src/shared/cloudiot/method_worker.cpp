#include "cloudiot/method_worker.hpp"

#include <utility>

#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot {

MethodWorker::MethodWorker(std::size_t capacity) : _capacity(capacity) {}

MethodWorker::~MethodWorker() {
  stop();
}

void MethodWorker::start() {
  std::lock_guard guard(_mutex);
  if (_thread.joinable()) {
    throw RuntimeError("the direct-method worker is started once");
  }
  _stop_event.clear();
  _running = true;
  _fork_count.emplace();
  _thread = std::thread(&MethodWorker::run, this);
}

bool MethodWorker::offer(Job job) {
  {
    std::lock_guard guard(_mutex);
    if (!_running || _jobs.size() >= _capacity) {
      return false;
    }
    _jobs.push_back(std::move(job));
  }
  _queued.set();
  return true;
}

void MethodWorker::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard guard(_mutex);
    _running = false;
    dropped.swap(_jobs);
  }
  _stop_event.set();
  _queued.set();
  if (_thread.joinable()) {
    const platform::ForkQuiet quiet;
    _thread.join();
  }
  _fork_count.reset();
}

void MethodWorker::run() {
  platform::ForkCountedThread::begin_in_thread();
  platform::name_this_thread("MethodWorker");
  while (true) {
    {
      const platform::ForkQuiet quiet;
      _queued.wait();
    }
    _queued.clear();
    while (true) {
      Job job;
      {
        std::lock_guard guard(_mutex);
        if (!_running) {
          return;
        }
        if (_jobs.empty()) {
          break;
        }
        job = std::move(_jobs.front());
        _jobs.pop_front();
      }
      job();
    }
  }
}

}  // namespace dcf::cloudiot
