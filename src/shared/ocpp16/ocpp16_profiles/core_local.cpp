// Transactions started and stopped at the station: card reads, free-mode and AutoCharge tags, a
// car leaving. Their entries are called on other threads and run their work on the OCPP loop.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
using ocpp::v16::Reason;

namespace {

// The id tag of a tag-read message: a non-empty text under "tag_id".
std::optional<std::string> tag_of(const toolbox::Json& msg) {
  if (!msg.is_object()) {
    return std::nullopt;
  }
  const auto found = msg.find("tag_id");
  if (found == msg.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The state of one operation handed over from another thread, guarded by the hand-overs' mutex.
struct HandOver {
  bool ended = false;
  bool ran = false;  // false: dropped before it ran to its end
  std::exception_ptr error;
};

// Ends a hand-over when the loop calls it at the end of the operation, and also when the loop
// drops it uncalled (the loop went away before the operation ran or ended).
class HandOverEnd {
 public:
  HandOverEnd(std::shared_ptr<Core::HandOvers> all, std::shared_ptr<HandOver> one)
      : _all(std::move(all)), _one(std::move(one)) {}
  HandOverEnd(HandOverEnd&&) noexcept = default;
  HandOverEnd& operator=(HandOverEnd&&) noexcept = default;
  HandOverEnd(const HandOverEnd&) = delete;
  HandOverEnd& operator=(const HandOverEnd&) = delete;
  ~HandOverEnd() { finish(nullptr, false); }

  void operator()(std::exception_ptr error) { finish(std::move(error), true); }

 private:
  void finish(std::exception_ptr error, bool ran) {
    if (!_one) {
      return;
    }
    {
      std::lock_guard lock(_all->mutex);
      _one->ended = true;
      _one->ran = ran;
      _one->error = std::move(error);
    }
    _all->changed.notify_all();
    _one.reset();
  }

  std::shared_ptr<Core::HandOvers> _all;
  std::shared_ptr<HandOver> _one;
};

}  // namespace

void Core::_run_on_loop(const std::string& operation, std::function<asio::awaitable<void>()> make) {
  const asio::any_io_executor executor = _cp.executor();
  const auto* context_executor = executor.target<asio::io_context::executor_type>();
  if (context_executor != nullptr && context_executor->running_in_this_thread()) {
    // On the loop: one more task of it, started after the caller has returned.
    asio::post(executor, [alive = std::weak_ptr<Core*>(_alive), executor, make = std::move(make),
                          &log = _log, operation] {
      if (alive.expired()) {
        return;
      }
      asio::co_spawn(executor, make(), [&log, operation](std::exception_ptr error) {
        if (error && !ocpp::is_cancellation(error)) {
          try {
            std::rethrow_exception(error);
          } catch (...) {
            log.exception(operation + "| failed");
          }
        }
      });
    });
    return;
  }
  log::Logger& log = _log;  // the profile may be gone once the wait ends
  const std::shared_ptr<HandOvers> all = _hand_overs;
  auto one = std::make_shared<HandOver>();
  const std::shared_ptr<OcppLoop> loop = OCPPAdapter::instance().ocpp_event_loop();
  const bool handed =
      loop && loop->post([alive = std::weak_ptr<Core*>(_alive), executor, make = std::move(make),
                          end = HandOverEnd(all, one)]() mutable {
        if (!alive.expired()) {
          asio::co_spawn(executor, make(), std::move(end));
        }
      });
  if (!handed) {
    log.error(operation + "| no running OCPP loop, dropped");
    return;
  }
  std::unique_lock lock(all->mutex);
  all->changed.wait(lock, [&] { return one->ended || all->closed; });
  if (!one->ended || !one->ran) {
    log.error(operation + "| the OCPP loop ended before the operation did");
    return;
  }
  if (one->error) {
    std::rethrow_exception(one->error);
  }
}

void Core::local_rfid_read(const toolbox::Json& msg) {
  _log.info("local_rfid_read| msg: " + toolbox::py_str(msg));
  const std::optional<std::string> id_tag = tag_of(msg);
  if (!id_tag) {
    return;
  }
  if (_cp.tc->get_conn_id_by_id_tag(*id_tag)) {
    local_stop_transaction(id_tag);
  } else {
    _local_start_transaction(*id_tag);
  }
}

void Core::local_stop_transaction(const std::optional<std::string>& id_tag) {
  _log.info("_local_stop_transaction| id_tag: " + id_tag.value_or("None"));
  _run_on_loop("local_stop_transaction",
               [this, id_tag] { return local_stop_transaction_async(id_tag); });
}

asio::awaitable<void> Core::local_stop_transaction_async(std::optional<std::string> id_tag) {
  const std::optional<std::int64_t> conn_id =
      id_tag ? _cp.tc->get_conn_id_by_id_tag(*id_tag) : std::nullopt;
  if (!conn_id) {
    // Gone since the caller looked: stopped meanwhile by another path.
    _log.warning("local_stop_transaction_async| no cached transaction for id_tag: " +
                 id_tag.value_or("None"));
    co_return;
  }
  _cp.ca.stop_transaction(*conn_id, *id_tag);
  auto stopping = stop_transaction(*conn_id, Reason::local);
  co_await std::move(stopping);
}

void Core::free_mode_start_transaction(std::int64_t conn_id,
                                       const std::optional<std::string>& id_tag) {
  _log.info("free_mode_start_transaction| conn_id: " + std::to_string(conn_id));
  _run_on_loop("free_mode_start_transaction", [this, conn_id, id_tag] {
    return _free_mode_start_transaction_async(conn_id, id_tag);
  });
}

asio::awaitable<void> Core::_free_mode_start_transaction_async(std::int64_t conn_id,
                                                               std::optional<std::string> id_tag) {
  if (!id_tag) {
    _log.error("_free_mode_start_transaction_async| no free-mode id_tag for conn_id: " +
               std::to_string(conn_id));
    co_return;
  }
  _cp.ca.start_transaction(conn_id, *id_tag);
  auto waiting = _wait_for_transaction_start({conn_id}, *id_tag);
  co_await std::move(waiting);
}

void Core::_local_start_transaction(const std::string& id_tag) {
  _log.info("_local_start_transaction| id_tag: " + id_tag);
  _run_on_loop("_local_start_transaction",
               [this, id_tag] { return _local_start_transaction_async(id_tag); });
}

asio::awaitable<void> Core::_local_start_transaction_async(std::string id_tag) {
  // A card read in the first seconds after the start waits for the connectors' states.
  auto settling = _wait_for_known_states(0);
  co_await std::move(settling);
  auto choosing = _get_suitable_connectors(0, id_tag, true);
  std::vector<std::int64_t> suitable = co_await std::move(choosing);
  if (suitable.empty()) {
    _log.warning("_local_start_transaction_async| no suitable connectors");
    co_return;
  }
  // A car plugged in and waiting has the card first, then the lowest connector: a free connector
  // never takes it from a higher one whose car waits.
  std::stable_partition(suitable.begin(), suitable.end(),
                        [this](std::int64_t conn_id) { return _cp.ca.car_waiting(conn_id); });
  _cp.ca.start_transaction(suitable.front(), id_tag);
  auto waiting = _wait_for_transaction_start(suitable, id_tag);
  co_await std::move(waiting);
}

}  // namespace dcf::ocpp16
