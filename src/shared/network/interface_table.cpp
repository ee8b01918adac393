#include "network/interface_table.hpp"

namespace dcf::network {

ResetThread::ResetThread(std::function<void()> body)
    : _thread([this, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          // The body reports its own failures; nothing may end the process from here.
        }
        _alive.store(false, std::memory_order_release);
      }) {}

ResetThread::~ResetThread() {
  join();
}

void ResetThread::join() {
  std::lock_guard lock(_join_mutex);
  if (_thread.joinable()) {
    _thread.join();
  }
}

std::optional<double> InterfaceEntry::last_timestamp() const {
  std::lock_guard lock(_mutex);
  return _last_timestamp;
}

void InterfaceEntry::set_last_timestamp(double stamp) {
  std::lock_guard lock(_mutex);
  _last_timestamp = stamp;
}

std::shared_ptr<ResetThread> InterfaceEntry::thread() const {
  std::lock_guard lock(_mutex);
  return _thread;
}

void InterfaceEntry::set_thread(std::shared_ptr<ResetThread> thread) {
  std::lock_guard lock(_mutex);
  _thread = std::move(thread);
}

}  // namespace dcf::network
