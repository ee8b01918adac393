#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/evse/whitebeet/enums.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::whitebeet {

// The session flags of one connector. Every write stores the value (atomic per flag), takes a
// snapshot of the fourteen published members and publishes it on "whitebeet-flag-change" of the
// volatile server, also when the value did not change and also for `initialized`, which the
// message does not carry. reset() publishes nothing. The subscribers of subscribe_to_changes
// receive, in this process and in write order, the snapshots of this object only.
class WhitebeetFlags {
 public:
  static constexpr const char* _flag_change_channel = "whitebeet-flag-change";
  using Callback = std::function<void(const toolbox::Json& msg)>;

  // On the volatile server of the constants, or on `volatile_socket` when given. Sends nothing.
  WhitebeetFlags();
  explicit WhitebeetFlags(const std::string& volatile_socket);
  WhitebeetFlags(const WhitebeetFlags&) = delete;
  WhitebeetFlags& operator=(const WhitebeetFlags&) = delete;

  // Back to the construction values, silently.
  void reset();

  // A write raises what the Redis layer raises when the publication fails; the value stays.
  bool slac_started() const { return get(Flag::slac_started); }
  void slac_started(bool value) { set(Flag::slac_started, value); }
  bool cp_started() const { return get(Flag::cp_started); }
  void cp_started(bool value) { set(Flag::cp_started, value); }
  bool v2g_started() const { return get(Flag::v2g_started); }
  void v2g_started(bool value) { set(Flag::v2g_started, value); }
  bool slac_completed() const { return get(Flag::slac_completed); }
  void slac_completed(bool value) { set(Flag::slac_completed, value); }
  bool set_schedules_sent() const { return get(Flag::set_schedules_sent); }
  void set_schedules_sent(bool value) { set(Flag::set_schedules_sent, value); }
  bool session_started() const { return get(Flag::session_started); }
  void session_started(bool value) { set(Flag::session_started, value); }
  bool session_stopped() const { return get(Flag::session_stopped); }
  void session_stopped(bool value) { set(Flag::session_stopped, value); }
  bool charge_started() const { return get(Flag::charge_started); }
  void charge_started(bool value) { set(Flag::charge_started, value); }
  bool charge_stopped() const { return get(Flag::charge_stopped); }
  void charge_stopped(bool value) { set(Flag::charge_stopped, value); }
  bool initialized() const { return get(Flag::initialized); }
  void initialized(bool value) { set(Flag::initialized, value); }
  bool evse_emergency_stop() const { return get(Flag::evse_emergency_stop); }
  void evse_emergency_stop(bool value) { set(Flag::evse_emergency_stop, value); }
  bool ev_emergency_stop() const { return get(Flag::ev_emergency_stop); }
  void ev_emergency_stop(bool value) { set(Flag::ev_emergency_stop, value); }
  bool fw_updating() const { return get(Flag::fw_updating); }
  void fw_updating(bool value) { set(Flag::fw_updating, value); }
  EvseStatus status() const { return _status.load(); }
  void status(EvseStatus status);
  IsolationLevel isolation_level() const { return _isolation_level.load(); }
  void isolation_level(IsolationLevel isolation_level);

  // The fourteen members of the flag message, in their order.
  toolbox::Json _get_all_flags() const;

  // A thread, not yet started, that calls `callback` with every snapshot this object takes from
  // this call on, in write order, once it runs. A callback that throws is logged and the thread
  // goes on. Stop and join it before this object goes.
  redis_utils::ListenerThread subscribe_to_changes(Callback callback);

  // Sleeps until `ready()` holds, looked at again after every write and reset, or until `stop`
  // is set. For one thread at a time: a second one waiting beside it may miss a write.
  void wait_until(const std::function<bool()>& ready, toolbox::Event& stop);

 private:
  enum class Flag : std::size_t {
    slac_started,
    cp_started,
    v2g_started,
    slac_completed,
    set_schedules_sent,
    session_started,
    session_stopped,
    charge_started,
    charge_stopped,
    initialized,
    evse_emergency_stop,
    ev_emergency_stop,
    fw_updating,
    COUNT
  };
  struct Subscription;

  bool get(Flag flag) const {
    return _flags[static_cast<std::size_t>(flag)].load(std::memory_order_acquire);
  }
  void set(Flag flag, bool value);
  // Stores under the write lock, hands the snapshot to the subscribers, then publishes it.
  void write(const std::function<void()>& store);
  void store_defaults();

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
  std::array<std::atomic<bool>, static_cast<std::size_t>(Flag::COUNT)> _flags;
  std::atomic<EvseStatus> _status;
  std::atomic<IsolationLevel> _isolation_level;
  std::mutex _write_mutex;  // orders the snapshots of writes; guards _subscriptions
  std::vector<Subscription*> _subscriptions;
  toolbox::Event _written;  // set by every write and reset, cleared by wait_until
};

}  // namespace dcf::evse::whitebeet
