/*
 * Tells the central system the status of each connector and of the station as a whole, connector
 * 0. A loop makes one pass after another: each works out the present status, waits until a change
 * has lasted MinimumStatusDuration, and sends it. Triggers and owed resends are left in maps by
 * the other methods and taken up by the next pass, so those methods never send anything
 * themselves. Seeing a charge finish also stops its transaction, on a separate task.
 */
#include "ocpp16/managers/connector_status_manager.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "ocpp/cancellation.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "platform/clock.hpp"
#include "redis_utils/errors.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace asio = boost::asio;
using ocpp::v16::ChargePointStatus;

namespace {

std::string status_text(const std::optional<ChargePointStatus>& status) {
  return status ? std::string(ocpp::v16::wire_text(*status)) : "None";
}

std::string printed(const std::optional<ChargePointStatus>& status) {
  return status ? ocpp::v16::to_string(*status) : "None";
}

bool is_available_state(ConnectorState state) {
  const auto states = available_states();
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The offered power of a connector: the sum over its locations; none offered when empty.
std::int64_t offered_power(const IntegerMap& readings) {
  std::int64_t total = 0;
  for (const auto& [location, watts] : readings) {
    total += watts;
  }
  return total;
}

// Returns a reference into the map, or to a shared empty entry for an unknown connector, so a
// lookup adds nothing to the map.
const CachedStatus& entry_of(const ConnectorStatusManager::StatusMap& map, std::int64_t conn_id) {
  static const CachedStatus EMPTY{};
  const auto found = map.find(conn_id);
  return found == map.end() ? EMPTY : found->second;
}

}  // namespace

std::string CachedStatus::repr() const {
  return "CachedStatus(status=" + printed(status) +
         ", timestamp_monotonic=" + toolbox::format_float(timestamp_monotonic) + ")";
}

ConnectorStatusManager::ConnectorStatusManager(ChargePoint& chargepoint)
    : _log(log::get_logger("ConnectorStatusManager")), _cp(chargepoint) {
  const std::int64_t count = _cp.num_connectors();
  for (std::int64_t conn_id = 0; conn_id <= count; ++conn_id) {
    // The access alone creates the entry. With two connectors the keys are 0, 1 and 2, and other
    // methods take these keys as the list of the station's connectors.
    status_notification_disabled[conn_id];
  }
}

// Joins the hardware state with reservation, transaction and offered power. last_status is the one
// last sent, not the pending one.
std::optional<ChargePointStatus> ConnectorStatusManager::get_connector_status(
    std::int64_t conn_id, std::optional<ChargePointStatus> last_status) {
  const ConnectorState state = _cp.ca.get_connector_status(conn_id);
  const auto returning = [&](ChargePointStatus status) {
    _log.debug("get_connector_status| connector: " + std::to_string(conn_id) + " returning " +
               status_text(status));
    return status;
  };
  // Asked first, so a reservation hides an available state but never a plugged-in car.
  if (is_available_state(state) && _cp.reservation->is_reserved(conn_id)) {
    return returning(ChargePointStatus::reserved);
  }
  // No value means that nothing is known yet; the pass then leaves the connector out.
  if (state == ConnectorState::unknown) {
    return std::nullopt;
  }
  if (state == ConnectorState::connected) {
    if (!_cp.tc->has_active_transaction(conn_id)) {
      // A car without a transaction is either about to charge or done, and the last status sent
      // decides. After Available or Preparing it is Preparing; after a suspended status it is
      // Finishing, and it stays so while the car remains connected.
      const bool fresh = !last_status || *last_status == ChargePointStatus::available ||
                         *last_status == ChargePointStatus::preparing;
      return returning(fresh ? ChargePointStatus::preparing : ChargePointStatus::finishing);
    }
    // The transaction runs but the connector is merely connected, so the offered power tells which
    // side holds back: a sum of 0 W means the station, any other sum the car.
    return returning(offered_power(_cp.ma.get_power_offered(conn_id)) == 0
                         ? ChargePointStatus::suspended_evse
                         : ChargePointStatus::suspended_ev);
  }
  // The remaining states are matched to the status with the same wire text.
  if (const auto same = ocpp::v16::find_by_text<ChargePointStatus>(ocpp::v16::wire_text(state))) {
    _log.debug("get_connector_status| connector: " + std::to_string(conn_id) +
               " returning default: " + status_text(*same));
    return *same;
  }
  _log.error("get_connector_status| returning default(except): Unavailable");
  return ChargePointStatus::unavailable;
}

// Connector 0 has no hardware state; its status follows from what was last sent for the others.
// With connector 1 Faulted and 2 Charging it is Available; with both Faulted it is Unavailable.
// Until a first status has been sent it has none. As 0 comes first in a pass, it reflects the
// sends of earlier passes.
std::optional<ChargePointStatus> ConnectorStatusManager::_get_current_status(
    std::int64_t conn_id, const StatusMap& last_statuses) {
  if (conn_id != 0) {
    return get_connector_status(conn_id, entry_of(last_statuses, conn_id).status);
  }
  if (last_statuses.empty()) {
    return std::nullopt;
  }
  for (const auto& [id, cached] : last_statuses) {
    if (id != 0 && cached.status != ChargePointStatus::unavailable &&
        cached.status != ChargePointStatus::faulted) {
      return ChargePointStatus::available;
    }
  }
  return ChargePointStatus::unavailable;
}

asio::awaitable<void> ConnectorStatusManager::status_notification_loop() {
  // Kept outside the passes, so a failed pass loses nothing it had already recorded.
  LoopState state;
  for (;;) {
    try {
      co_await _notification_pass(state);
    } catch (const std::exception&) {
      if (ocpp::is_cancellation(std::current_exception())) {
        throw;
      }
      // The next pass follows: the central system must go on hearing the statuses.
      _log.exception("status_notification_loop| pass failed");
    }
    // Also reached after a failed pass, so a lasting error does not make the loop spin.
    auto pausing = pause_for(pass_pause);
    co_await std::move(pausing);
  }
}

asio::awaitable<void> ConnectorStatusManager::_notification_pass(LoopState& state) {
  // Read anew in each pass, so a changed setting takes effect without a restart.
  const toolbox::Json duration = _cp.ocpp_ch->get_ocpp_configuration("MinimumStatusDuration");
  if (!duration.is_number()) {
    throw dcf::TypeError("MinimumStatusDuration is not a number: " + toolbox::py_repr(duration));
  }
  const double min_status_duration = duration.get<double>();
  // One time serves the whole pass, even though the sends in between may take a while.
  const double now = platform::clock().monotonic();
  const std::int64_t count = _cp.num_connectors();
  for (std::int64_t conn_id = 0; conn_id <= count; ++conn_id) {
    const auto disabled = status_notification_disabled.find(conn_id);
    // Left before its trigger and resend are taken, so both wait until the connector is enabled
    // again.
    if (disabled != status_notification_disabled.end() && disabled->second.is_set()) {
      continue;
    }
    const CachedStatus last_status = entry_of(state.last_statuses, conn_id);
    CachedStatus pending_status = entry_of(state.pending_statuses, conn_id);
    const std::optional<ChargePointStatus> current_status =
        _get_current_status(conn_id, state.last_statuses);
    if (!current_status) {
      continue;
    }
    if (pending_status.status != current_status) {
      // Each change restarts the wait. If a connector returns to the status last sent before the
      // duration is over, pending equals last again and the flicker is never reported.
      pending_status = CachedStatus{current_status, now};
      state.pending_statuses[conn_id] = pending_status;
      // The charge has ended: its transaction stops now, whenever the status is reported.
      _stop_ended_transaction(conn_id, *current_status);
    }
    bool trigger = false;
    if (const auto waiting = status_triggers.find(conn_id); waiting != status_triggers.end()) {
      trigger = waiting->second;
      // Taken out before the awaited send: a new trigger that arrives meanwhile makes its own
      // entry and is served by the next pass.
      status_triggers.erase(waiting);
    }
    std::optional<Resend> resend;
    if (const auto owed = _resends.find(conn_id); owed != _resends.end()) {
      resend = owed->second;
      _resends.erase(owed);
    }
    if (conn_id == 1) {
      _log.debug("status_notification_loop| " + toolbox::format_float(now) + " - current_status: " +
                 printed(current_status) + " - pending_status: " + pending_status.repr() +
                 " - last_status: " + last_status.repr());
    }
    // With a duration of 2, a status first seen at 10.0 goes out in the first pass after 12.0.
    // Even with 0 it waits for the next pass, as the comparison is strict.
    const bool lasted = current_status != last_status.status &&
                        now > pending_status.timestamp_monotonic + min_status_duration;
    if (!trigger && !lasted && !resend) {
      continue;
    }
    auto sending = _send_connector_status(conn_id, *current_status, trigger);
    co_await std::move(sending);
    // Recorded only once the send has returned. If it throws, the last status stays as it was, and
    // a change that has lasted is due again in the next pass.
    state.last_statuses[conn_id] = CachedStatus{current_status, now};
    // Marks a status that went out only because an earlier one was given up. status_given_up reads
    // the mark to break an endless round of giving up and queueing; a send with a reason of its
    // own clears it.
    if (resend == Resend::after_give_up && !trigger && !lasted) {
      _queued_again.insert(conn_id);
    } else {
      _queued_again.erase(conn_id);
    }
    // A stop that could not start when the charge ended is made now.
    _stop_ended_transaction(conn_id, *current_status);
  }
}

// Does nothing unless the connector is Finishing with its transaction still active, so it can be
// called both when the change is seen and after the send.
void ConnectorStatusManager::_stop_ended_transaction(std::int64_t conn_id,
                                                     ChargePointStatus status) {
  if (status != ChargePointStatus::finishing || !_cp.tc->has_active_transaction(conn_id)) {
    return;
  }
  _log.info("status_notification_loop| car stopped ongoing transaction: " +
            std::to_string(conn_id));
  // On a task of its own: the passes go on while the stop waits for the charge's last energy
  // and for its answer.
  ++*_stops_under_way;
  asio::co_spawn(
      _cp.executor(),
      _cp.core->local_stop_transaction_async(_cp.tc->get_transaction_id_tag(conn_id)),
      [&log = _log, under_way = _stops_under_way](std::exception_ptr error) {
        // Lowered whether the stop succeeded, failed or was cancelled, to match the increment
        // before the spawn. A cancellation is not logged as a failure.
        --*under_way;
        if (error && !ocpp::is_cancellation(error)) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            log.exception(std::string("status_notification_loop| stop failed: ") + e.what());
          }
        }
      });
}

// Three ways out: straight to the central system for a trigger when the broker allows it,
// otherwise the queue, and past the queue when the server refuses the write. Returning normally
// lets the pass record the status as sent.
asio::awaitable<void> ConnectorStatusManager::_send_connector_status(std::int64_t connector_id,
                                                                     ChargePointStatus status,
                                                                     bool triggered) {
  ConnectorFault fault{ocpp::v16::ChargePointErrorCode::no_error, ""};
  // Only a faulted connector has fault details to read; other statuses carry no_error and no
  // vendor code.
  if (status == ChargePointStatus::faulted && connector_id != 0) {
    fault = _cp.ca.get_connector_fault(connector_id);
  }
  const std::optional<std::string> vendor_error_code =
      fault.vendor_error_code.empty() ? std::nullopt
                                      : std::optional<std::string>(fault.vendor_error_code);
  ocpp::v16::call::StatusNotificationPayload request(connector_id, fault.error_code, status,
                                                     std::nullopt, std::nullopt, std::nullopt,
                                                     vendor_error_code);
  if (triggered && _cp.message_broker->sends_triggered_directly()) {
    auto sending = _cp.message_broker->send_triggered_directly(std::move(request));
    co_await std::move(sending);
    co_return;
  }
  const std::optional<std::int64_t> queued_under = connector_id;
  // Holds a copy of the error because co_await is not allowed inside a catch handler; the fallback
  // has to run after it.
  std::optional<redis_utils::ResponseError> refused;
  try {
    // The request is not moved here, as the fallback below may still need it.
    auto queueing = _cp.message_broker->process_call(outbound_payload(request), queued_under, true);
    co_await std::move(queueing);
  } catch (const redis_utils::ResponseError& e) {
    refused = e;
  }
  if (!refused) {
    co_return;
  }
  // The persistent server refuses writes (a full card): the central system hears the status all
  // the same, unless an older one of the connector still waits in the queue and would follow it.
  if (!_cp.message_broker->sends_unqueued() || _status_waits_in_queue(connector_id)) {
    throw *refused;
  }
  auto sending = _cp.message_broker->send_unqueued(std::move(request));
  if (!co_await std::move(sending)) {
    throw *refused;  // the next pass tries again
  }
}

// Looks for a queued status of the same connector, which a message sent past the queue would
// overtake: the central system would then end up with the older one.
bool ConnectorStatusManager::_status_waits_in_queue(std::int64_t connector_id) {
  try {
    for (const auto& [uid, msg] : _cp.message_broker->msg_out.msgs()) {
      const auto* status = msg.get<ocpp::v16::call::StatusNotificationPayload>();
      if (status != nullptr && status->connector_id == connector_id) {
        return true;
      }
    }
  } catch (const std::exception&) {
    return true;  // unknown: the queue keeps the order
  }
  return false;
}

// Only leaves a mark and returns before anything is sent. Several triggers before the next pass
// become one notification.
asio::awaitable<void> ConnectorStatusManager::trigger_status_notification(
    std::int64_t connector_id) {
  status_triggers[connector_id] = true;
  co_return;
}

void ConnectorStatusManager::report_present_statuses() {
  // A connector whose newest status still waits in the queue is heard first on this connection
  // anyway: queueing it again would only put it behind the others.
  std::set<std::int64_t> waiting;
  try {
    for (const auto& [uid, msg] : _cp.message_broker->msg_out.msgs()) {
      if (const auto* status = msg.get<ocpp::v16::call::StatusNotificationPayload>()) {
        waiting.insert(status->connector_id);
      }
    }
  } catch (const std::exception& e) {
    _log.warning(std::string("report_present_statuses| the queue cannot be read (") + e.what() +
                 "): every connector's status is queued again");
    // The read may have failed halfway; a partly filled set would leave connectors out.
    waiting.clear();
  }
  _log.info("report_present_statuses| every connector's status goes to the central system");
  for (const auto& [conn_id, disabled] : status_notification_disabled) {
    if (!waiting.contains(conn_id)) {
      // Replaces a resend owed after a give-up. With connectors 0 to 2 and a status of 2 in the
      // queue, 0 and 1 are marked.
      _resends[conn_id] = Resend::present_status;
    }
  }
}

void ConnectorStatusManager::status_given_up(std::int64_t connector_id) {
  if (!status_notification_disabled.contains(connector_id)) {
    return;  // no connector of this station
  }
  // The one repeat has been used up. The connector is reported again at its next change, trigger
  // or resend of present statuses.
  if (_queued_again.contains(connector_id)) {
    _log.warning("status_given_up| the status of connector " + std::to_string(connector_id) +
                 " queued again was given up too: not queued again");
    return;
  }
  _log.info("status_given_up| the status of connector " + std::to_string(connector_id) +
            " was given up: its present status is queued again");
  // try_emplace keeps a present_status resend that is already owed, which sends the same status
  // and leaves no mark in _queued_again.
  _resends.try_emplace(connector_id, Resend::after_give_up);
}

}  // namespace dcf::ocpp16
