// The Core profile's transactions: waiting for a requested charge to begin, StartTransaction,
// the cancellation of a start, and StopTransaction. A start is cached in the same step of the
// persistent server as its StartTransaction is queued, and a stop removes the record in the same
// step as its StopTransaction is queued, so that neither message is lost or sent twice whatever
// ends the program in between.
#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "toolbox/repr.hpp"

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

std::string flag(bool value) {
  return value ? "True" : "False";
}

std::string result_text(const std::optional<CMSResult>& res) {
  return res ? res->repr() : "None";
}

// The transaction id a record holds; 0 counts as none, as for the recovery after a restart.
std::optional<std::int64_t> known_id(const TransactionData& record) {
  return record.transaction_id && *record.transaction_id != 0 ? record.transaction_id
                                                              : std::nullopt;
}

}  // namespace

bool Core::_link_up() const {
  return _cp.connection_manager->connection_ok() == true;
}

void Core::_stop_charger(std::int64_t conn_id) {
  const std::string id_tag = _cp.tc->get_transaction_id_tag(conn_id).value_or("");
  const bool stopped = _cp.ca.stop_transaction(conn_id, id_tag);
  _log.info("_cancel_transaction| charger_adapter stop ok: " + flag(stopped));
}

void Core::_forget_start(std::int64_t conn_id, const std::string& id_tag) {
  std::lock_guard lock(_transactions_mutex);
  const std::optional<TransactionData> record = _cp.tc->get_cached_transaction(conn_id);
  if (record && record->id_tag == id_tag && !known_id(*record)) {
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
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::int64_t conn_id : conn_ids) {
      // A connector that holds a cached transaction charges for another start.
      if (_cp.ca.get_connector_status(conn_id) != ConnectorState::charging ||
          _cp.tc->has_active_transaction(conn_id)) {
        continue;
      }
      auto starting = start_transaction(conn_id, id_tag);
      const bool started = co_await std::move(starting);
      if (started) {
        co_return;
      }
      if (!_link_up()) {
        _log.warning("_wait_for_transaction_start| started offline transaction");
        co_return;
      }
    }
    auto pausing = pause_for(PASS_PAUSE);
    co_await std::move(pausing);
  }
  // Nothing was cached for these candidates by this wait, so there is nothing to close: a
  // transaction cached on one of them belongs to another start.
  _log.warning("_wait_for_transaction_start| transaction didn't start for id_tag: " + id_tag +
               " in connectors: " + toolbox::py_repr(toolbox::Json(conn_ids)));
}

asio::awaitable<bool> Core::start_transaction(std::int64_t conn_id, std::string id_tag) {
  _log.info("start_transaction| conn_id: " + std::to_string(conn_id) + " - id_tag: " + id_tag);
  std::string uid;
  std::string request_text;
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
    const std::int64_t meter_start = _cp.ma.get_meter_value(conn_id);
    const call::StartTransactionPayload request(conn_id, id_tag, meter_start, utc_now_text(),
                                                reservation_id);
    _log.info("start_transaction| payload: " + request.repr());
    uid = _cp.tc->queue_start_transaction(conn_id, request, true);
    request_text = outbound_payload_repr(outbound_payload(request));
  }
  auto waiting = _cp.message_broker->process_queued_call(uid, request_text);
  const std::optional<CMSResult> res = co_await std::move(waiting);
  _log.info("start_transaction| res: " + result_text(res));

  if (!res) {
    if (_link_up()) {
      // The start may still reach the central system: its stop waits behind it in the queue,
      // for the sender to give it the id of the answer.
      auto cancelling = _cancel_transaction(conn_id, Reason::other);
      co_await std::move(cancelling);
      _log.warning("start_transaction| Central System Response NOK");
      co_return false;
    }
    _log.warning("start_transaction| Offline Transaction");
    co_return true;  // cached without id; the queued start goes once the link allows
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
    _stop_charger(conn_id);
    _forget_start(conn_id, id_tag);
    co_return false;
  }

  const std::int64_t transaction_id = answer->transaction_id;
  const bool transaction_id_ok = !_link_up() || transaction_id != 0;
  _log.info("start_transaction| transaction_id_ok: " + flag(transaction_id_ok) +
            " - id_tag_info: " + id_tag_info->repr());
  // Refusals included, so that a refused tag never charges offline on an older verdict.
  _cp.auth_cache->update_cache_item(id_tag, *id_tag_info);
  if (transaction_id != 0) {
    // The sender has written it already when it could; written here in any case.
    _cp.tc->modify_transaction(conn_id, [&](TransactionData& record) {
      if (!record.transaction_id && record.id_tag == id_tag) {
        record.transaction_id = transaction_id;
      }
    });
  }
  if (!transaction_id_ok || id_tag_info->status != AuthorizationStatus::accepted) {
    _log.warning(
        "start_transaction| transaction NOK - transaction_id: " + std::to_string(transaction_id) +
        " - transaction_id_ok: " + flag(transaction_id_ok) +
        " - id_tag_info: " + id_tag_info->repr() + " ");
    if (transaction_id == 0) {
      // No transaction at the central system to close.
      _stop_charger(conn_id);
      _forget_start(conn_id, id_tag);
    } else {
      auto cancelling = _cancel_transaction(conn_id, Reason::de_authorized);
      co_await std::move(cancelling);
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

asio::awaitable<bool> Core::stop_transaction(std::int64_t conn_id, Reason reason) {
  _log.info("stop_transaction| conn_id: " + std::to_string(conn_id));
  std::string uid;
  std::string request_text;
  std::string id_tag;
  {
    std::lock_guard lock(_transactions_mutex);
    const std::optional<TransactionData> transaction_data = _cp.tc->get_cached_transaction(conn_id);
    _log.info("stop_transaction| transaction_data: " +
              (transaction_data ? transaction_data->repr() : std::string("None")));
    if (!transaction_data) {
      co_return false;
    }
    id_tag = transaction_data->id_tag;

    std::optional<toolbox::Json> stop_txn_meter;
    try {
      const std::optional<MeterValue> aligned =
          meter_values_manager->get_meter_values_stop_txn_aligned(conn_id);
      const MeterValue sampled = meter_values_manager->get_meter_values_stop_txn_sampled(conn_id);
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
    const std::string timestamp = utc_now_text();
    // A reset's reason, stored in the record, wins over the caller's.
    const ocpp::v16::EnumValue<Reason> sent_reason(transaction_data->reason.value_or(reason));
    const std::optional<std::int64_t> transaction_id = known_id(*transaction_data);
    const OutboundPayload request =
        transaction_id
            ? outbound_payload(call::StopTransactionPayload(meter_stop, timestamp, *transaction_id,
                                                            sent_reason, id_tag, stop_txn_meter))
            : outbound_payload(StopTransactionWithoutId{meter_stop, timestamp, sent_reason, id_tag,
                                                        stop_txn_meter});
    request_text = outbound_payload_repr(request);
    _log.info("stop_transaction| payload: " + request_text);
    uid = _cp.tc->queue_stop_transaction(conn_id, request, true);
  }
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
        _cp.auth_cache->update_cache_item(id_tag, *id_tag_info);
      }
    }
  }
  co_return true;
}

}  // namespace dcf::ocpp16
