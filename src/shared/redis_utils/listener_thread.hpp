#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dcf::redis_utils {

// A thread that runs one body until the body returns or a stop is asked. The body sees the stop
// flag and must return soon after it is set. The thread is joined, never detached: dropping the
// object stops and joins it.
class ListenerThread {
 public:
  using Body = std::function<void(const std::atomic<bool>& stop)>;

  ListenerThread(std::string name, Body body);
  ListenerThread(ListenerThread&&) noexcept;
  ListenerThread& operator=(ListenerThread&&) noexcept;
  ~ListenerThread();

  const std::string& name() const;
  void start();
  // Asks the body to return; does not wait.
  void stop();
  void join();
  bool is_alive() const;

  // On a listener's own thread: a descriptor that becomes readable once the listener is asked to
  // stop; -1 on any other thread. The waits of a listener's body (PubSub::get_message, its
  // reconnect pauses) watch it too, so that a stop ends them at once instead of at their next
  // time-out.
  static int wake_fd() noexcept;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace dcf::redis_utils
