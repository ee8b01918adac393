/*
 * Turns a TriggerMessage request into delayed sends. on_trigger_message looks the message up in
 * _triggers, decides the status and calls _schedule once for each connector to be served.
 * _schedule starts a timer whose handler spawns run_send as a detached task, so the reply does not
 * depend on how a send ends. Table, timers and sends meet only in copied values, which lets a
 * waiting handler outlive the table entry it came from.
 */
#include "ocpp16/ocpp16_profiles/remote_trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp/v16/received_payload.hpp"

namespace dcf::ocpp16 {

namespace asio = boost::asio;
using ocpp::v16::Action;
using ocpp::v16::TriggerMessageStatus;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;

// The timers not yet fired. Each timer is owned by its own waiting handler, so it goes with the
// loop when the loop goes first (as at the end of the OCPP thread); the profile only keeps weak
// references to cancel the ones still waiting when it goes.
struct RemoteTrigger::Pending {
  std::vector<std::weak_ptr<asio::steady_timer>> timers;  // only touched on the OCPP loop
};

namespace {

// One triggered send. Its failure is logged here: nothing waits for the task.
asio::awaitable<void> run_send(log::Logger& log, std::string msg, TriggerFunc func,
                               std::optional<std::int64_t> connector_id) {
  try {
    // The function object lives in this coroutine's frame, so whatever its callable captured stays
    // alive until the send has ended.
    auto sending = func.fn(connector_id);
    co_await std::move(sending);
  } catch (const std::exception& e) {
    if (ocpp::is_cancellation(std::current_exception())) {
      co_return;
    }
    log.exception("on_trigger_message| triggered " + msg + " failed: " + e.what());
  }
}

}  // namespace

RemoteTrigger::RemoteTrigger(std::function<std::int64_t()> n_conns)
    : _log(log::get_logger("OCPP_RemoteTrigger")),
      _n_conns(std::move(n_conns)),
      _pending(std::make_unique<Pending>()) {}

// Cancelling makes the waiting handlers run with an error, and they then start nothing. Sends that
// were already spawned are not stopped here.
RemoteTrigger::~RemoteTrigger() {
  for (const std::weak_ptr<asio::steady_timer>& waiting : _pending->timers) {
    if (const std::shared_ptr<asio::steady_timer> timer = waiting.lock()) {
      timer->cancel();
    }
  }
}

ocpp::RouteTable<RemoteTrigger> RemoteTrigger::routes() {
  ocpp::RouteTable<RemoteTrigger> table;
  table.on(Action::TriggerMessage, &RemoteTrigger::on_trigger_message);
  return table;
}

void RemoteTrigger::add_trigger_func(std::string msg, TriggerFunc func, bool connector_required,
                                     std::optional<std::int64_t> index_start) {
  for (TriggerEntry& entry : _triggers) {
    if (entry.msg == msg) {
      // Overwriting in place keeps each message text unique in the table, which the lookup relies
      // on, and keeps the entry's position.
      entry = {std::move(msg), std::move(func), connector_required, index_start};
      return;
    }
  }
  _triggers.push_back({std::move(msg), std::move(func), connector_required, index_start});
}

asio::awaitable<call_result::TriggerMessagePayload> RemoteTrigger::on_trigger_message(
    call::TriggerMessagePayload request) {
  const std::string msg(request.requested_message.text());
  const std::optional<std::int64_t> connector_id = request.connector_id;
  _log.info("on_trigger_message| msg: " + msg + " - connector_id: " +
            (connector_id ? std::to_string(*connector_id) : std::string("None")));
  const asio::any_io_executor loop = co_await asio::this_coro::executor;

  TriggerMessageStatus status = TriggerMessageStatus::not_implemented;
  const TriggerEntry* entry = nullptr;
  for (const TriggerEntry& candidate : _triggers) {
    if (candidate.msg == msg) {
      entry = &candidate;
    }
  }
  // A target that needs no connector ignores any connector id in the request.
  if (entry != nullptr && !entry->connector_required) {
    _schedule(loop, *entry, std::nullopt);
    status = TriggerMessageStatus::accepted;
  } else if (entry != nullptr) {
    const std::int64_t n_conns = _n_conns();
    if (!connector_id || *connector_id == 0) {
      // With two connectors, an entry without index_start sends for 0, 1 and 2; with index_start 1
      // it sends for 1 and 2. The status is accepted even if the range is empty.
      for (std::int64_t i = entry->index_start.value_or(0); i <= n_conns; ++i) {
        _schedule(loop, *entry, i);
      }
      status = TriggerMessageStatus::accepted;
    } else if (*connector_id >= 1 && *connector_id <= n_conns) {
      _schedule(loop, *entry, *connector_id);
      status = TriggerMessageStatus::accepted;
    } else {
      status = TriggerMessageStatus::rejected;
    }
  }
  call_result::TriggerMessagePayload reply(status);
  _log.info("on_trigger_message| return: " + reply.repr());
  co_return reply;
}

void RemoteTrigger::_schedule(const asio::any_io_executor& loop, const TriggerEntry& entry,
                              std::optional<std::int64_t> connector_id) {
  // Timers that have fired leave expired references behind; dropping them here keeps the list from
  // growing with every request.
  std::erase_if(_pending->timers, [](const auto& waiting) { return waiting.expired(); });
  auto timer = std::make_shared<asio::steady_timer>(loop, _delay);
  _pending->timers.push_back(timer);
  // The handler holds the timer itself, which keeps it alive until it fires or is cancelled. It
  // captures no pointer to the profile: message and function are copies, and log refers to the
  // logger object directly.
  timer->async_wait([timer, loop, &log = _log, msg = entry.msg, func = entry.func,
                     connector_id](const boost::system::error_code& error) {
    if (error) {
      return;  // cancelled with the profile
    }
    asio::co_spawn(loop, run_send(log, msg, func, connector_id), asio::detached);
  });
}

}  // namespace dcf::ocpp16
