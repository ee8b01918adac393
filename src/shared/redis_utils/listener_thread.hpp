#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dcf::redis_utils {

// A thread that runs one body until the body returns or a stop is asked. The body sees the stop
// flag and must return soon after it is set: its waits end at the stop (wake_fd() for waits on
// descriptors, `on_stop` for others), never by looking at the flag from time to time. The thread
// is named after `name` and joined, never detached: dropping the object stops and joins it.
class ListenerThread {
 public:
  using Body = std::function<void(const std::atomic<bool>& stop)>;

  // `on_stop`, when given, is called by stop() after the flag is set, on the stopping thread: it
  // wakes a body that waits on something of its own (a condition variable).
  ListenerThread(std::string name, Body body, std::function<void()> on_stop = {});
  ListenerThread(ListenerThread&&) noexcept;
  ListenerThread& operator=(ListenerThread&&) noexcept;
  ~ListenerThread();

  const std::string& name() const;
  void start();
  // Asks the body to return; does not wait.
  void stop();
  void join();
  bool is_alive() const;

  // On a listener's own thread (or any thread whose stop has one, platform/stop_wake.hpp): a
  // descriptor that becomes readable once the thread is asked to stop; -1 on other threads. The
  // waits of a listener's body (PubSub::get_message, its reconnect pauses) watch it too, so that
  // a stop ends them at once.
  static int wake_fd() noexcept;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace dcf::redis_utils
