// The Core profile's transactions: waiting for a requested charge to begin, StartTransaction,
// the cancellation of a start, and StopTransaction. A start is cached in the same step of the
// persistent server as its StartTransaction is queued, and a stop removes the record in the same
// step as its StopTransaction is queued, so that neither message is lost or sent twice whatever
// ends the program in between.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "platform/clock.hpp"
#include "system/reboot.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::AuthorizationStatus;
using ocpp::v16::IdTagInfo;
using ocpp::v16::MeterValue;
using ocpp::v16::Reason;

namespace {

// The pause between two passes over the candidates of a wait.
constexpr std::chrono::milliseconds PASS_PAUSE{500};
// ConnectionTimeOut when the key holds no number.
constexpr double DEFAULT_CONNECTION_TIMEOUT_S = 60;
// How long a stop waits for the charge to end before it reads the meter as it stands: a car asked
// to stop ends its charge within seconds, and the station brings the current to 0 within one.
constexpr std::chrono::seconds STOP_SETTLE_LIMIT{10};
constexpr std::chrono::milliseconds SETTLE_POLL{100};
// The polls of the program's last moments.
constexpr std::chrono::milliseconds EXIT_POLL{50};
// What the program's last moments keep for sending the stops once the charges have ended and
// having them answered: the station's own central system answers within milliseconds. The rest
// of the time is the charges' to end in (a power stage that answers late included).
constexpr std::chrono::milliseconds STOP_SEND_MARGIN{100};
// How long a reset waits for its StopTransactions to be answered before the reboot: each waits
// for its charge's end (STOP_SETTLE_LIMIT) and then for its answer.
constexpr std::chrono::seconds RESET_STOP_LIMIT{20};
// How long past ConnectionTimeOut a start that a car's session took up in time is watched for
// the charge to begin: the car's cable check and pre-charge take well under this.
constexpr std::chrono::seconds START_HOLD_LIMIT{120};

// Runs its action when it goes, however the scope is left (a coroutine's cancellation too).
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> action) : _action(std::move(action)) {}
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;
  ~AtScopeEnd() { _action(); }

 private:
  std::function<void()> _action;
};

std::string flag(bool value) {
  return value ? "True" : "False";
}

std::string result_text(const std::optional<CMSResult>& res) {
  return res ? res->repr() : "None";
}

// What a start's answer came to, shared by the start and the task that waits for the answer.
struct StartOutcome {
  explicit StartOutcome(const asio::any_io_executor& executor) : wake(executor) {}
  std::optional<bool> stands;  // the start's outcome, once known
  std::exception_ptr error;    // or what ended the task
  asio::steady_timer wake;     // the start's pause, ended when the outcome comes
  bool caller_gone = false;    // the start returned before the outcome came
};

// The transaction id a record holds; 0 counts as none, as for the recovery after a restart.
std::optional<std::int64_t> known_id(const TransactionData& record) {
  return record.transaction_id && *record.transaction_id != 0 ? record.transaction_id
                                                              : std::nullopt;
}

}  // namespace

void Core::_remember_verdict(const std::string& id_tag, const IdTagInfo& id_tag_info) {
  try {
    _cp.auth_cache->update_cache_item(id_tag, id_tag_info);
  } catch (const std::exception& e) {
    // The transaction goes on; the tag is asked again next time.
    _log.error("update_cache_item| the authorization cache does not take the verdict on " + id_tag +
               ": " + e.what());
  }
}

bool Core::_link_up() const {
  return _cp.connection_manager->connection_ok() == true;
}

void Core::_stop_charger(std::int64_t conn_id) {
  const std::string id_tag = _cp.tc->get_transaction_id_tag(conn_id).value_or("");
  const bool stopped = _cp.ca.stop_transaction(conn_id, id_tag);
  _log.info("_cancel_transaction| charger_adapter stop ok: " + flag(stopped));
}

bool Core::_start_cached(std::int64_t conn_id, const std::string& id_tag,
                         const std::string& started) {
  const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(conn_id);
  return record && record->id_tag == id_tag && record->start == started;
}

void Core::_forget_start(std::int64_t conn_id, const std::string& id_tag,
                         const std::string& started) {
  std::lock_guard lock(_transactions_mutex);
  const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(conn_id);
  if (record && record->id_tag == id_tag && record->start == started && !known_id(*record)) {
    _cp.tc->remove_transaction(conn_id);
  }
}

asio::awaitable<void> Core::_wait_for_transaction_start(std::vector<std::int64_t> conn_ids,
                                                        std::string id_tag) {
  _log.info("_wait_for_transaction_start| waiting...");
  const toolbox::Json configured = _cp.ocpp_ch->get_ocpp_configuration("ConnectionTimeOut");
  const double timeout_s = configured.is_number() ? std::max(0.0, configured.get<double>())
                                                  : DEFAULT_CONNECTION_TIMEOUT_S;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  // The candidates watched: all of them until the deadline, then those whose start a car's
  // session took up in time (its charge is on the way and must be reported).
  std::vector<std::int64_t> watched = conn_ids;
  bool past_deadline = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Taken back, so that a car that comes later charges on no start of this wait.
      std::erase_if(watched,
                    [&](std::int64_t conn_id) { return _cp.ca.withdraw_start(conn_id, id_tag); });
      if (watched.empty()) {
        _log.warning("_wait_for_transaction_start| transaction didn't start for id_tag: " + id_tag +
                     " in connectors: " + toolbox::py_repr(toolbox::Json(conn_ids)));
        co_return;
      }
      if (!past_deadline) {
        _log.info("_wait_for_transaction_start| the car's session holds the start of id_tag: " +
                  id_tag + " in connectors: " + toolbox::py_repr(toolbox::Json(watched)));
        past_deadline = true;
      }
      if (now >= deadline + START_HOLD_LIMIT) {
        // A session that holds the start this long is not going to charge: it ends, rather
        // than charge unreported later.
        for (const std::int64_t conn_id : watched) {
          _log.warning("_wait_for_transaction_start| connector " + std::to_string(conn_id) +
                       " did not begin to charge: its start is ended");
          _stop_charger(conn_id);
        }
        co_return;
      }
    }
    for (const std::int64_t conn_id : watched) {
      // A connector that holds a cached transaction charges for another start.
      if (_cp.ca.get_connector_status(conn_id) != ConnectorState::charging ||
          _cp.tc->has_active_transaction(conn_id)) {
        continue;
      }
      auto starting = start_transaction(conn_id, id_tag);
      const bool started = co_await std::move(starting);
      if (!started && !_link_up()) {
        _log.warning("_wait_for_transaction_start| started offline transaction");
      }
      // One attempt per start: a start refused (or not answered) took its charge back, and
      // its plug-in gets no second StartTransaction.
      co_return;
    }
    auto pausing = pause_for(PASS_PAUSE);
    co_await std::move(pausing);
  }
}

asio::awaitable<bool> Core::start_transaction(std::int64_t conn_id, std::string id_tag) {
  _log.info("start_transaction| conn_id: " + std::to_string(conn_id) + " - id_tag: " + id_tag);
  std::string uid;
  std::string request_text;
  std::string started;
  {
    std::lock_guard lock(_transactions_mutex);
    if (_cp.tc->has_active_transaction(conn_id)) {
      _log.warning("start_transaction| connector " + std::to_string(conn_id) +
                   " holds a cached transaction already");
      co_return false;
    }
    // Reservation first (it is consumed here), then the meter, then the clock.
    const std::optional<std::int64_t> reservation_id =
        _cp.reservation->confirm_reservation(conn_id, id_tag);
    // The reading at the charge's start: what flowed before the start is reported is its too.
    const std::int64_t meter_start = _cp.ma.get_meter_start(conn_id);
    const call::StartTransactionPayload request(conn_id, id_tag, meter_start, utc_now_text(),
                                                reservation_id);
    _log.info("start_transaction| payload: " + request.repr());
    uid = _cp.tc->queue_start_transaction(conn_id, request, true);
    request_text = outbound_payload_repr(outbound_payload(request));
    started = request.timestamp;
  }

  // The answer is waited for and acted on by a task of its own, which goes on after this wait
  // when the start waits for its turn.
  auto outcome = std::make_shared<StartOutcome>(_cp.executor());
  asio::co_spawn(_cp.executor(), _answer_start(conn_id, id_tag, started, uid, request_text),
                 [outcome, &log = _log](std::exception_ptr error, bool stands) {
                   if (outcome->caller_gone && error && !ocpp::is_cancellation(error)) {
                     try {
                       std::rethrow_exception(error);
                     } catch (...) {
                       log.exception("start_transaction| the answer's task failed");
                     }
                   }
                   outcome->error = error;
                   outcome->stands = stands;
                   outcome->wake.cancel();
                 });
  const auto patience_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(PROCESS_REQUEST_RETRIES);
  while (!outcome->stands && !outcome->error) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= patience_end && _cp.message_broker->waits_its_turn(uid)) {
      outcome->caller_gone = true;
      _log.warning("start_transaction| the StartTransaction of connector " +
                   std::to_string(conn_id) +
                   " waits for its turn: the charge goes on until it is answered");
      co_return true;
    }
    // Past the patience, looked at once a second until the start waits for its turn again or
    // its outcome is known.
    outcome->wake.expires_at(now < patience_end ? patience_end : now + std::chrono::seconds(1));
    boost::system::error_code ended;
    auto waiting = outcome->wake.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    co_await std::move(waiting);
    if (ended == asio::error::operation_aborted && !outcome->stands && !outcome->error) {
      throw boost::system::system_error(ended);  // the task's own cancellation
    }
  }
  if (outcome->error) {
    std::rethrow_exception(outcome->error);
  }
  co_return *outcome->stands;
}

asio::awaitable<bool> Core::_answer_start(std::int64_t conn_id, std::string id_tag,
                                          std::string started, std::string uid,
                                          std::string request_text) {
  auto waiting = _cp.message_broker->process_queued_call(
      uid, request_text, CentralSystemMessageBroker::Patience::from_sending);
  const std::optional<CMSResult> res = co_await std::move(waiting);
  _log.info("start_transaction| res: " + result_text(res));
  // An answer that comes late may find the charge ended (its record gone with its stop queued
  // behind the start) or the connector's next charge begun: neither is this start's to stop.
  const bool cached = _start_cached(conn_id, id_tag, started);

  if (!res) {
    if (!_link_up()) {
      _log.warning("start_transaction| Offline Transaction");
      co_return true;  // cached without id; the queued start goes once the link allows
    }
    if (!cached) {
      _log.warning(
          "start_transaction| Central System Response NOK: the charge has ended, its "
          "StopTransaction waits behind the start");
      co_return false;
    }
    // The start may still reach the central system: its stop waits behind it in the queue,
    // for the sender to give it the id of the answer.
    auto cancelling = _cancel_transaction(conn_id, Reason::other);
    co_await std::move(cancelling);
    _log.warning("start_transaction| Central System Response NOK");
    co_return false;
  }

  const auto* answer =
      res->response ? std::get_if<call_result::StartTransactionPayload>(&*res->response) : nullptr;
  std::optional<IdTagInfo> id_tag_info;
  if (answer != nullptr) {
    try {
      id_tag_info = IdTagInfo::from_field_dict(answer->id_tag_info);
    } catch (const std::exception& e) {
      _log.error(std::string("start_transaction| the answer's id_tag_info cannot be read: ") +
                 e.what());
    }
  }
  if (!id_tag_info) {
    // A CallError (the sender gave the start up) or an answer that cannot be read: the central
    // system holds no transaction, so none is closed there.
    _log.warning("start_transaction| Central System Error - transaction not started");
    if (cached) {
      _stop_charger(conn_id);
      _forget_start(conn_id, id_tag, started);
    }
    co_return false;
  }

  const std::int64_t transaction_id = answer->transaction_id;
  const bool transaction_id_ok = !_link_up() || transaction_id != 0;
  _log.info("start_transaction| transaction_id_ok: " + flag(transaction_id_ok) +
            " - id_tag_info: " + id_tag_info->repr());
  // Refusals included, so that a refused tag never charges offline on an older verdict.
  _remember_verdict(id_tag, *id_tag_info);
  if (transaction_id != 0) {
    // The sender has written it already when it could; written here in any case.
    _cp.tc->modify_transaction(conn_id, [&](TransactionData& record) {
      if (!record.transaction_id && record.id_tag == id_tag && record.start == started) {
        record.transaction_id = transaction_id;
      }
    });
  }
  if (!transaction_id_ok || id_tag_info->status != AuthorizationStatus::accepted) {
    _log.warning(
        "start_transaction| transaction NOK - transaction_id: " + std::to_string(transaction_id) +
        " - transaction_id_ok: " + flag(transaction_id_ok) +
        " - id_tag_info: " + id_tag_info->repr() + " ");
    if (!cached) {
      // Its charge has ended and its StopTransaction is queued: nothing is left to stop.
      co_return false;
    }
    if (transaction_id == 0) {
      // No transaction at the central system to close.
      _stop_charger(conn_id);
      _forget_start(conn_id, id_tag, started);
    } else if (_cp.ocpp_ch->get_ocpp_configuration("StopTransactionOnInvalidId") == true) {
      auto cancelling = _cancel_transaction(conn_id, Reason::de_authorized);
      co_await std::move(cancelling);
    } else {
      // Only the energy stops: the transaction stays open until the session ends, and its
      // StopTransaction then says why.
      _stop_charger(conn_id);
      _cp.tc->modify_transaction(conn_id, [&](TransactionData& record) {
        if (record.transaction_id == transaction_id && !record.reason) {
          record.reason = Reason::de_authorized;
        }
      });
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Core::_cancel_transaction(std::int64_t conn_id, Reason reason, bool timeout) {
  if (!timeout) {
    _stop_charger(conn_id);
  }
  // Removes the record in the step that queues its stop.
  auto stopping = stop_transaction(conn_id, reason);
  co_await std::move(stopping);
}

bool Core::_energy_settled(std::int64_t conn_id) {
  try {
    const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(conn_id);
    if (record && record->end && !record->end->empty()) {
      return true;  // the charging process announced the end
    }
    return _cp.ma.energy_settled(conn_id);
  } catch (const std::exception& e) {
    // The reading is taken as it stands rather than the stop held up.
    _log.error("stop_transaction| cannot tell whether the charge of connector " +
               std::to_string(conn_id) + " has ended: " + e.what());
    return true;
  }
}

asio::awaitable<bool> Core::_wait_energy_settled(std::int64_t conn_id,
                                                 std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!_energy_settled(conn_id)) {
    if (std::chrono::steady_clock::now() >= until) {
      _log.warning("stop_transaction| the charge of connector " + std::to_string(conn_id) +
                   " has not ended: its meter is read as it stands");
      co_return false;
    }
    auto pausing = pause_for(SETTLE_POLL);
    co_await std::move(pausing);
  }
  co_return true;
}

std::string Core::_stop_stamp(std::int64_t conn_id, const TransactionData& transaction) {
  // The charging process's announcement of the end, kept with the transaction, outlives both
  // processes; the meter's own mark stands in until it came.
  if (transaction.end && !transaction.end->empty()) {
    return *transaction.end;
  }
  const auto now = platform::clock().system_now();
  try {
    if (auto stamp = end_stamp_within(_cp.ma.charge_end(conn_id), transaction.start, now)) {
      return std::move(*stamp);
    }
  } catch (const std::exception& e) {
    _log.error("stop_transaction| the end of the charge of connector " + std::to_string(conn_id) +
               " is not known: stamped now. " + e.what());
  }
  return format_time(now);
}

std::optional<Core::QueuedStopCall> Core::_queue_stop(std::int64_t conn_id, Reason reason) {
  const std::optional<TransactionData> transaction_data = _cp.tc->get_cached_transaction(conn_id);
  _log.info("stop_transaction| transaction_data: " +
            (transaction_data ? transaction_data->repr() : std::string("None")));
  if (!transaction_data) {
    return std::nullopt;
  }
  const std::string timestamp = _stop_stamp(conn_id, *transaction_data);
  // The transactionData readings carry the stop's instant: no sample of it lies past its stop.
  const auto stop_instant = parse_time(timestamp).value_or(platform::clock().system_now());
  std::optional<toolbox::Json> stop_txn_meter;
  try {
    const std::optional<MeterValue> aligned =
        meter_values_manager->get_meter_values_stop_txn_aligned(conn_id, stop_instant);
    const MeterValue sampled =
        meter_values_manager->get_meter_values_stop_txn_sampled(conn_id, stop_instant);
    toolbox::Json records = toolbox::Json::array();
    std::string text;
    for (const MeterValue* record : {aligned ? &*aligned : nullptr, &sampled}) {
      if (record != nullptr) {
        records.push_back(record->to_field_dict());
        text += (text.empty() ? "" : ", ") + record->repr();
      }
    }
    _log.info("stop_transaction| stop_txn_meter: [" + text + "]");
    stop_txn_meter = std::move(records);
  } catch (const std::exception& e) {
    _log.exception(std::string("stop_transaction| exception: ") + e.what());
  }

  const std::int64_t meter_stop = _cp.ma.get_meter_value(conn_id);
  // A reset's reason, stored in the record, wins over the caller's.
  const ocpp::v16::EnumValue<Reason> sent_reason(transaction_data->reason.value_or(reason));
  const std::optional<std::int64_t> transaction_id = known_id(*transaction_data);
  const std::string& id_tag = transaction_data->id_tag;
  const OutboundPayload request =
      transaction_id
          ? outbound_payload(call::StopTransactionPayload(meter_stop, timestamp, *transaction_id,
                                                          sent_reason, id_tag, stop_txn_meter))
          : outbound_payload(StopTransactionWithoutId{meter_stop, timestamp, sent_reason, id_tag,
                                                      stop_txn_meter});
  QueuedStopCall queued{"", outbound_payload_repr(request), id_tag};
  _log.info("stop_transaction| payload: " + queued.request_text);
  queued.uid = _cp.tc->queue_stop_transaction(conn_id, request, true);
  return queued;
}

asio::awaitable<bool> Core::stop_transaction(std::int64_t conn_id, Reason reason) {
  _log.info("stop_transaction| conn_id: " + std::to_string(conn_id));
  if (!_cp.tc->has_active_transaction(conn_id)) {
    _log.info("stop_transaction| transaction_data: None");
    co_return false;
  }
  {
    std::lock_guard lock(_transactions_mutex);
    if (!_stops_under_way.try_emplace(conn_id, reason).second) {
      _log.info("stop_transaction| a stop of connector " + std::to_string(conn_id) +
                " is under way");
      co_return false;
    }
  }
  std::optional<QueuedStopCall> queued;
  {
    // Once queued (or however this ends), the connector is free for the stop of its next
    // transaction, also while this one waits for its answer.
    const AtScopeEnd under_way([this, conn_id] {
      std::lock_guard lock(_transactions_mutex);
      _stops_under_way.erase(conn_id);
    });
    auto settling = _wait_energy_settled(conn_id, STOP_SETTLE_LIMIT);
    co_await std::move(settling);
    std::lock_guard lock(_transactions_mutex);
    queued = _queue_stop(conn_id, reason);
  }
  if (!queued) {
    co_return false;
  }
  const std::string& uid = queued->uid;
  const std::string& request_text = queued->request_text;
  const std::string& id_tag = queued->id_tag;
  auto waiting = _cp.message_broker->process_queued_call(uid, request_text);
  const std::optional<CMSResult> res = co_await std::move(waiting);
  _log.info("stop_transaction| res: " + result_text(res));

  // Without an answer the stop still waits in the queue; a CallError counts as answered.
  if (res && res->response) {
    const auto* answer = std::get_if<call_result::StopTransactionPayload>(&*res->response);
    if (answer != nullptr && answer->id_tag_info && answer->id_tag_info->is_object() &&
        !answer->id_tag_info->empty()) {
      std::optional<IdTagInfo> id_tag_info;
      try {
        id_tag_info = IdTagInfo::from_field_dict(*answer->id_tag_info);
      } catch (const std::exception& e) {
        _log.error(std::string("stop_transaction| the answer's id_tag_info cannot be read: ") +
                   e.what());
      }
      if (id_tag_info) {
        _remember_verdict(id_tag, *id_tag_info);
      }
    }
  }
  co_return true;
}

asio::awaitable<void> Core::_reboot_after_stops(std::vector<std::int64_t> connectors,
                                                Reason reason) {
  // The reboot comes however this ends, also when the loop goes first.
  const AtScopeEnd reboot([this] { _schedule_reset_reboot(); });
  const auto until = std::chrono::steady_clock::now() + RESET_STOP_LIMIT;
  auto left = std::make_shared<std::size_t>(connectors.size());
  for (const std::int64_t conn_id : connectors) {
    asio::co_spawn(_cp.executor(), stop_transaction(conn_id, reason),
                   [left](std::exception_ptr, bool) { --*left; });
  }
  while (*left > 0 && std::chrono::steady_clock::now() < until) {
    auto pausing = pause_for(EXIT_POLL);
    co_await std::move(pausing);
  }
  if (*left > 0) {
    _log.warning(
        "on_reset| the StopTransactions were not answered in time: they wait in the queue");
  }
}

asio::awaitable<void> Core::close_transactions_at_exit(std::chrono::steady_clock::duration within) {
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::int64_t> open;
  for (const auto& [field, record] : _cp.tc->get_cached_transactions()) {
    open.push_back(toolbox::parse_int(field));
  }
  if (open.empty()) {
    co_return;
  }
  _log.info("close_transactions_at_exit| connectors: " + toolbox::py_repr(toolbox::Json(open)));
  Reason reason = Reason::other;
  try {
    if (system::Reboot::instance().reboot_in_progress()) {
      reason = Reason::reboot;
    }
  } catch (const std::exception& e) {
    _log.error(std::string("close_transactions_at_exit| cannot read the reboot status: ") +
               e.what());
  }
  // The charging processes end their charges at the same stop: their last energy is waited for,
  // and each stop is queued as soon as its charge has ended.
  const auto settle_until = begun + within - STOP_SEND_MARGIN;
  std::vector<std::string> uids;
  std::vector<std::int64_t> going_on = open;
  for (;;) {
    std::erase_if(going_on, [&](std::int64_t conn_id) {
      if (!_energy_settled(conn_id)) {
        return false;
      }
      std::lock_guard lock(_transactions_mutex);
      const auto under_way = _stops_under_way.find(conn_id);
      if (std::optional<QueuedStopCall> queued = _queue_stop(
              conn_id, under_way != _stops_under_way.end() ? under_way->second : reason)) {
        uids.push_back(std::move(queued->uid));
        if (_link_up()) {
          _cp.message_broker->hurry();
        }
      }
      return true;
    });
    if (going_on.empty() || std::chrono::steady_clock::now() >= settle_until) {
      break;
    }
    auto pausing = pause_for(EXIT_POLL);
    co_await std::move(pausing);
  }
  for (const std::int64_t conn_id : going_on) {
    _log.warning("close_transactions_at_exit| the charge of connector " + std::to_string(conn_id) +
                 " goes on: its transaction stays open");
  }
  if (uids.empty() || !_link_up()) {
    co_return;
  }
  // Sent while the link is up, one right after the other; what is not answered in time waits in
  // the queue for the next connection.
  _cp.message_broker->hurry();
  while (std::chrono::steady_clock::now() < begun + within) {
    const std::vector<std::string> queued = _cp.message_broker->msg_out.uids();
    if (std::none_of(uids.begin(), uids.end(), [&](const std::string& uid) {
          return std::find(queued.begin(), queued.end(), uid) != queued.end();
        })) {
      co_return;
    }
    auto pausing = pause_for(EXIT_POLL);
    co_await std::move(pausing);
  }
  _log.warning("close_transactions_at_exit| not answered in time: sent at the next connection");
}

}  // namespace dcf::ocpp16
