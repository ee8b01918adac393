#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "network/iface_type.hpp"
#include "toolbox/event.hpp"

namespace dcf::network {

// A thread that rebuilds one interface. Joined at the latest when the last handle goes.
class ResetThread {
 public:
  explicit ResetThread(std::function<void()> body);
  ~ResetThread();
  ResetThread(const ResetThread&) = delete;
  ResetThread& operator=(const ResetThread&) = delete;

  bool is_alive() const { return _alive.load(std::memory_order_acquire); }
  // Waits for the end of the body; returns at once when joined before.
  void join();

 private:
  std::atomic<bool> _alive{true};
  std::mutex _join_mutex;  // guards _thread's join
  std::thread _thread;
};

// One interface of the manager: its device, the flag that asks for a rebuild, the rebuild and
// what the last rebuild left.
class InterfaceEntry {
 public:
  InterfaceEntry(NetworkIfaceType key, std::string network_card,
                 std::function<void()> reset_interface_function)
      : key(key),
        network_card(std::move(network_card)),
        reset_interface_function(std::move(reset_interface_function)) {}
  InterfaceEntry(const InterfaceEntry&) = delete;
  InterfaceEntry& operator=(const InterfaceEntry&) = delete;

  const NetworkIfaceType key;
  const std::string network_card;  // the Linux device name
  // Set when the interface's configuration must be applied again.
  toolbox::Event has_conf_changed;
  // Rebuilds the interface; fails by throwing.
  const std::function<void()> reset_interface_function;

  // Monotonic seconds when the last rebuild ended, successful or not; none before the first.
  std::optional<double> last_timestamp() const;
  void set_last_timestamp(double stamp);
  // The rebuild thread last started; none before the first.
  std::shared_ptr<ResetThread> thread() const;
  void set_thread(std::shared_ptr<ResetThread> thread);

 private:
  mutable std::mutex _mutex;  // guards _last_timestamp and _thread, each replaced whole
  std::optional<double> _last_timestamp;
  std::shared_ptr<ResetThread> _thread;
};

// The four entries, always in the order ETHERNET, WLAN, MOBILE, USB.
using InterfaceTable = std::array<InterfaceEntry, 4>;

}  // namespace dcf::network
