#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "platform/fork_gate.hpp"
#include "platform/stop_wake.hpp"
#include "toolbox/event.hpp"

namespace dcf::toolbox {

// Base of worker threads that run until asked to stop. A subclass gives its own class name (the
// name of its logger and of its stop line) and implements run(), which must return soon after
// _stop_event is set. The owner starts, stops and joins it. A started subclass must be stopped
// and joined before its own destructor ends (in that destructor at the latest): the thread calls
// the subclass's run(). The base's destructor only makes sure that no thread is left behind.
// A thread that is one of several workers of a process may wait on the process's stop event in
// place of its own: stop() then stops them all. A thread with a stop of its own can also wait on
// descriptors: stop() makes platform::this_thread_stop_fd() readable for it.
class StopEventThread {
 public:
  // `thread_name` is the thread's name; the class name when empty. `shared_stop`, when given,
  // is the stop event of the owner, which must outlive the thread.
  explicit StopEventThread(std::string class_name, std::string thread_name = {},
                           Event* shared_stop = nullptr);
  virtual ~StopEventThread();
  StopEventThread(const StopEventThread&) = delete;
  StopEventThread& operator=(const StopEventThread&) = delete;

  // Runs run() on a new thread; a second start is refused with dcf::RuntimeError.
  void start();
  // Logs the stop at critical level and sets the stop event; does not wait for the thread.
  void stop();
  // Waits for run() to return. Refused (dcf::RuntimeError) before start and from the thread
  // itself; returns at once when already joined.
  void join();
  bool is_alive() const { return _alive.load(std::memory_order_acquire); }
  // Has `ended` called on the thread as its last act, once is_alive() is false: an owner that
  // waits for several things at once is woken by it. Set before start(); must not throw.
  void set_end_notice(std::function<void()> ended);
  const std::string& name() const { return _name; }
  const std::string& class_name() const { return _class_name; }

 protected:
  virtual void run() = 0;

  dcf::log::Logger& _log;

 private:
  Event _own_stop;

 protected:
  Event& _stop_event;

 private:
  void bootstrap() noexcept;

  const std::string _class_name;
  const std::string _name;
  std::mutex _thread_mutex;  // guards _thread, _started and _fork_count
  std::optional<platform::ForkCountedThread> _fork_count;
  std::thread _thread;
  bool _started = false;
  std::atomic<bool> _alive{false};
  std::function<void()> _end_notice;          // set before start, then read by the thread only
  std::atomic<std::thread::id> _thread_id{};  // read without the lock: the thread may ask
  // A thread that owns its stop: the wake-up of its waits on descriptors, made by start() and
  // published for stop(), which may run on any thread.
  std::unique_ptr<platform::StopWake> _wake;  // guarded by _thread_mutex
  std::atomic<platform::StopWake*> _published_wake{nullptr};
};

}  // namespace dcf::toolbox
