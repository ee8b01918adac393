#include "src/evse/whitebeet/whitebeet_flags.hpp"

#include <condition_variable>
#include <deque>
#include <memory>

#include "log/log_handler.hpp"
#include "src/utils/constants.hpp"

namespace dcf::evse::whitebeet {

struct WhitebeetFlags::Subscription {
  std::mutex mutex;  // guards queue
  std::condition_variable ready;
  std::deque<toolbox::Json> queue;
};

namespace {

std::string volatile_socket_of_constants() {
  return utils::get_constant("redis", "volatile_socket").get<std::string>();
}

}  // namespace

WhitebeetFlags::WhitebeetFlags() : WhitebeetFlags(volatile_socket_of_constants()) {}

WhitebeetFlags::WhitebeetFlags(const std::string& volatile_socket)
    : _logger(log::LogHandler::instance().get_logger("WhitebeetFlags")), _ri(volatile_socket) {
  store_defaults();
}

void WhitebeetFlags::wait_until(const std::function<bool()>& ready, toolbox::Event& stop) {
  for (;;) {
    // Cleared before the look: a write after it sets the event again and ends the wait.
    _written.clear();
    if (stop.is_set() || ready()) {
      return;
    }
    toolbox::Event::wait_any({&_written, &stop});
  }
}

void WhitebeetFlags::store_defaults() {
  for (std::atomic<bool>& flag : _flags) {
    flag.store(false, std::memory_order_release);
  }
  _status.store(EvseStatus::NOT_READY);
  _isolation_level.store(IsolationLevel::INVALID);
}

void WhitebeetFlags::reset() {
  _logger.debug("Resetting flags");
  store_defaults();
  _written.set();
}

void WhitebeetFlags::set(Flag flag, bool value) {
  write([&] { _flags[static_cast<std::size_t>(flag)].store(value, std::memory_order_release); });
}

void WhitebeetFlags::status(EvseStatus status) {
  write([&] { _status.store(status); });
}

void WhitebeetFlags::isolation_level(IsolationLevel isolation_level) {
  write([&] { _isolation_level.store(isolation_level); });
}

void WhitebeetFlags::write(const std::function<void()>& store) {
  toolbox::Json message;
  {
    std::lock_guard guard(_write_mutex);
    store();
    message = _get_all_flags();
    _written.set();
    for (Subscription* subscription : _subscriptions) {
      {
        std::lock_guard queue_guard(subscription->mutex);
        subscription->queue.push_back(message);
      }
      subscription->ready.notify_one();
    }
  }
  _ri.publish(_flag_change_channel, message);
}

toolbox::Json WhitebeetFlags::_get_all_flags() const {
  toolbox::Json all = toolbox::Json::object();
  all["slac_started"] = slac_started();
  all["cp_started"] = cp_started();
  all["v2g_started"] = v2g_started();
  all["slac_completed"] = slac_completed();
  all["set_schedules_sent"] = set_schedules_sent();
  all["session_started"] = session_started();
  all["session_stopped"] = session_stopped();
  all["charge_started"] = charge_started();
  all["charge_stopped"] = charge_stopped();
  all["status"] = utils::enum_value(status());
  all["isolation_level"] = utils::enum_value(isolation_level());
  all["handling_stm32_int"] = evse_emergency_stop();
  all["handling_whitebeet_int"] = ev_emergency_stop();
  all["fw_updating"] = fw_updating();
  return all;
}

redis_utils::ListenerThread WhitebeetFlags::subscribe_to_changes(Callback callback) {
  // Registered now, so that no write made after this call is missed; leaves the list when the
  // thread object goes.
  std::shared_ptr<Subscription> subscription(new Subscription, [this](Subscription* gone) {
    {
      std::lock_guard guard(_write_mutex);
      std::erase(_subscriptions, gone);
    }
    delete gone;
  });
  {
    std::lock_guard guard(_write_mutex);
    _subscriptions.push_back(subscription.get());
  }
  return redis_utils::ListenerThread(
      "flag-subscriber",
      [this, subscription, callback = std::move(callback)](const std::atomic<bool>& stop) {
        while (!stop.load(std::memory_order_acquire)) {
          std::deque<toolbox::Json> batch;
          {
            std::unique_lock guard(subscription->mutex);
            subscription->ready.wait(guard, [&] {
              return !subscription->queue.empty() || stop.load(std::memory_order_acquire);
            });
            batch.swap(subscription->queue);
          }
          for (const toolbox::Json& msg : batch) {
            try {
              callback(msg);
            } catch (...) {
              _logger.exception("Unexpected exception");
            }
          }
        }
      },
      [subscription] {
        // Taken, so that the wake-up cannot fall between the waiter's look and its wait.
        { const std::lock_guard guard(subscription->mutex); }
        subscription->ready.notify_all();
      });
}

}  // namespace dcf::evse::whitebeet
