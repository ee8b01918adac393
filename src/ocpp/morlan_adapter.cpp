/*
 * Answers an OCPP 1.6 client's questions about the connectors and carries out its commands,
 * through the charging processes, the authorisation service, the configuration store and Redis.
 * State queries meet in connector_status, which also changes things: it starts or ends the fault
 * timer and, when told to, carries out a scheduled Inoperative request. change_availability leaves
 * such a request as a field of a Redis hash; a later state query that finds the connector free
 * locks it and then removes the field, so no timer is involved. The fault times are shared between
 * calls under a mutex, the last clock verdict as an atomic.
 */
#include "src/ocpp/morlan_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/clock_window.hpp"
#include "platform/utc_text.hpp"
#include "rfid/handler.hpp"
#include "src/authorization/exceptions.hpp"
#include "src/utils/constants.hpp"
#include "src/utils/nconns.hpp"
#include "system/reboot.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::morlan::ocpp {
namespace {

using dcf::ocpp::v16::AvailabilityStatus;
using dcf::ocpp::v16::AvailabilityType;
using dcf::ocpp16::ConnectorState;
using toolbox::Json;

// Compares whole names, case included: "T1" does not match "T10".
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view state) {
  return std::find(names.begin(), names.end(), state) != names.end();
}

}  // namespace

// _systemctl is built from _log, so _log has to stay declared ahead of it in the class: members
// are constructed in the order of their declaration.
MorlanAdapter::MorlanAdapter(std::string_view redis_persistent_sock)
    : _auth(authorization::Authorization::instance()),
      _log(log::LogHandler::instance().get_logger("MorlanAdapter")),
      _ch(dcf::config::ConfigHandler::instance()),
      _systemctl(_log),
      _ri_persistent(redis_persistent_sock) {}

void MorlanAdapter::set_rfid_read_cb(RfidReadCallback callback) {
  rfid::RfidHandler::instance().set_rfid_read_cb({"ocpp_rfid_read", std::move(callback)});
}

std::int64_t MorlanAdapter::get_num_connectors() {
  return utils::get_n_conns();
}

// The state of a connector, tested from the top; the first row that matches decides:
//   faulty state (T18, T25, T26, T34)   Unknown, then Faulted once it lasted more than 10 s
//   TIdle, charge records cannot be kept  Unavailable
//   TIdle, not authorised, locked         Unavailable
//   TIdle, not authorised                 Available (Unavailable when a scheduled Inoperative
//                                         is carried out now)
//   TIdle, authorised                     Preparing
//   T0 to T5                              Connected
//   T6 to T16                             Charging
//   T17                                   Finishing
//   any other name, or no answer          Unknown, with a warning
// Every state that is not faulty ends a pending fault of that connector.
ConnectorState MorlanAdapter::get_connector_status(std::int64_t ocpp_conn_id) {
  if (ocpp_conn_id != 0) {
    return connector_status(ocpp_conn_id, true);
  }
  const int n = utils::get_n_conns();
  // The loop ends at the first connector that is not Unavailable, so the ones after it are not
  // queried and their fault timers and scheduled requests stay untouched. Unknown and Faulted also
  // count as not Unavailable: a station whose one connector is Faulted is Available. With a count
  // of 0 the answer is Unavailable.
  for (int conn_id = 0; conn_id < n; ++conn_id) {
    if (connector_status(conn_id + 1, true) != ConnectorState::unavailable) {
      return ConnectorState::available;
    }
  }
  return ConnectorState::unavailable;
}

ConnectorState MorlanAdapter::connector_status(std::int64_t ocpp_conn_id, bool apply_scheduled) {
  // OCPP connector 1 is conn_id 0. The charging process, the authorisation service and the
  // configuration use conn_id; the fault times and the scheduled requests are kept under the OCPP
  // id.
  const int conn_id = static_cast<int>(ocpp_conn_id - 1);
  const std::optional<std::string> t_state = _evse_api.get_state(conn_id);
  const bool authorized = _auth.is_authorized(conn_id);
  if (t_state && among(faulty_states, *t_state)) {
    return debounce_fault(ocpp_conn_id);
  }
  // Reached also when the charging process gave no answer. A fault that comes back is timed from
  // zero: seen at 100 s, gone at 105 s and back at 107 s, it is Faulted only after 117 s.
  clear_fault(ocpp_conn_id);
  // An empty optional compares unequal to a name, so a missing answer passes through every test
  // down to the warning.
  if (t_state == IDLE_STATE) {
    // Tested ahead of the authorisation, so an authorised connector whose records cannot be kept
    // is Unavailable and not Preparing.
    if (records_not_kept(conn_id)) {
      return ConnectorState::unavailable;
    }
    if (authorized) {
      return ConnectorState::preparing;
    }
    // Tested after the authorisation: a connector that is locked while it is authorised still
    // reports Preparing.
    if (locked(conn_id)) {
      return ConnectorState::unavailable;
    }
    // change_availability passes false to learn whether the connector is free without setting off
    // a pending request.
    return apply_scheduled ? free_connector(ocpp_conn_id, conn_id) : ConnectorState::available;
  }
  if (t_state && among(connected_states, *t_state)) {
    return ConnectorState::connected;
  }
  if (t_state && among(charging_states, *t_state)) {
    return ConnectorState::charging;
  }
  if (t_state == FINISHING_STATE) {
    return ConnectorState::finishing;
  }
  _log.warning("No status was available. Got status: " + t_state.value_or("None"));
  return ConnectorState::unknown;
}

dcf::ocpp16::ConnectorFault MorlanAdapter::get_connector_fault(std::int64_t ocpp_conn_id) {
  // The state is asked anew here, so it can differ from the one that made the connector Faulted.
  // No answer, or a state outside ev_emergency_states, is reported as the station's emergency.
  const std::optional<std::string> t_state =
      _evse_api.get_state(static_cast<int>(ocpp_conn_id - 1));
  const bool ev = t_state && among(ev_emergency_states, *t_state);
  return {dcf::ocpp::v16::ChargePointErrorCode::other_error, ev ? "EVEmergency" : "EVSEEmergency"};
}

ConnectorState MorlanAdapter::debounce_fault(std::int64_t ocpp_conn_id) {
  const double now = platform::clock().monotonic();
  std::lock_guard guard(_fault_mutex);
  // try_emplace leaves an existing entry alone, so the time kept is that of the first sighting and
  // repeated queries do not push it forward. First seen at 50.0 s with a threshold of 10 s, the
  // fault is still Unknown at 60.0 s, because the comparison is strict, and Faulted at 60.1 s.
  const auto [it, first] = _faulted_state_detected_time.try_emplace(ocpp_conn_id, now);
  if (first) {
    return ConnectorState::unknown;
  }
  return now > it->second + dcf::ocpp16::FAULTED_STATE_THRESHOLD ? ConnectorState::faulted
                                                                 : ConnectorState::unknown;
}

void MorlanAdapter::clear_fault(std::int64_t ocpp_conn_id) {
  std::lock_guard guard(_fault_mutex);
  // Erasing an absent id does nothing, so this can run at every query without a fault.
  _faulted_state_detected_time.erase(ocpp_conn_id);
}

ConnectorState MorlanAdapter::free_connector(std::int64_t ocpp_conn_id, int conn_id) {
  const std::string field = std::to_string(ocpp_conn_id);
  // The presence of the field is the request; its value is not read.
  if (!_ri_persistent.hexists(SCHEDULED_AVAILABILITY_KEY, field)) {
    return ConnectorState::available;
  }
  // The lock first: should the write fail, the request stays for the next query.
  _ch.set_config("BASIC", "locked", 1, conn_id);
  // Of two overlapping queries both may set the lock, which does no more than setting it once, but
  // HDEL reports the removal to one of them, so the info line appears once.
  if (drop_scheduled(ocpp_conn_id)) {
    _log.info("Connector " + field + " scheduled availability Inoperative applied");
  }
  return ConnectorState::unavailable;
}

bool MorlanAdapter::records_not_kept(int conn_id) {
  try {
    return _evse_api.get_unavailable_reason(conn_id).has_value();
  } catch (const std::exception& e) {
    _log.warning(std::string("The connector's availability cannot be read: ") + e.what());
    // The state query then goes on to the authorisation and the lock as if the records could be
    // kept.
    return false;
  }
}

bool MorlanAdapter::locked(int conn_id) {
  return authorization::switched_on(_ch.get_config("BASIC", "locked", conn_id));
}

bool MorlanAdapter::drop_scheduled(std::int64_t ocpp_conn_id) {
  const std::string field = std::to_string(ocpp_conn_id);
  const Json removed =
      _ri_persistent.client().execute_command({"HDEL", SCHEDULED_AVAILABILITY_KEY, field});
  // HDEL answers with the number of fields it removed: 1 for a pending request, 0 without one. An
  // answer that is not an integer counts as no request.
  return removed.is_number_integer() && removed.get<int64_t>() > 0;
}

void MorlanAdapter::settle_scheduled(std::int64_t ocpp_conn_id, AvailabilityType decided) {
  // The removal stands on the left of the && so that it runs for both kinds of request; the second
  // test decides only about the log line.
  if (drop_scheduled(ocpp_conn_id) && decided == AvailabilityType::operative) {
    _log.info("Connector " + std::to_string(ocpp_conn_id) +
              " scheduled availability Inoperative cancelled");
  }
}

bool MorlanAdapter::can_start_charge(std::int64_t connector_id) {
  const std::vector<ConnectorState> allowed = dcf::ocpp16::can_start_charge_states();
  // Asks through get_connector_status, so the question itself can carry out a scheduled
  // Inoperative request and then be answered for an Unavailable connector.
  return std::ranges::find(allowed, get_connector_status(connector_id)) != allowed.end();
}

bool MorlanAdapter::car_waiting(std::int64_t connector_id) {
  try {
    return _auth.is_car_waiting(static_cast<int>(connector_id - 1));
  } catch (...) {
    _log.exception("car_waiting| the authorisation request cannot be read. " +
                   current_error_text());
    return false;
  }
}

bool MorlanAdapter::start_transaction(std::int64_t connector_id, const std::string& id_tag) {
  _log.info("start_transaction| connector_id: " + std::to_string(connector_id) +
            " - id_tag: " + id_tag);
  try {
    _auth.register_ocpp_start_transaction(static_cast<int>(connector_id - 1), id_tag);
    // True means that the authorisation service registered the start. Both handlers below fall
    // through to the false at the end.
    return true;
  } catch (const authorization::StartTransactionException& e) {
    _log.error(std::string("start_transaction| Error handling remote start transaction. ") +
               e.what());
  } catch (...) {
    _log.exception("start_transaction| Unknown error handling remote start transaction. " +
                   current_error_text());
  }
  return false;
}

bool MorlanAdapter::stop_transaction(std::int64_t connector_id, const std::string& /*unused*/) {
  try {
    _auth.register_ocpp_stop_transaction(static_cast<int>(connector_id - 1));
    return true;
  } catch (const authorization::ConnectorNotBound&) {
    // The charge ended first (a car that stopped it: its session's end unbinds the connector
    // before the transaction's stop comes here): nothing is left to stop.
    _log.info("stop_transaction| connector " + std::to_string(connector_id) +
              " holds no charge to stop: its session has ended");
  } catch (const authorization::EndTransactionException& e) {
    _log.error(std::string("Error handling remote stop transaction. ") + e.what());
  } catch (...) {
    _log.exception("Unknown error handling remote stop transaction. " + current_error_text());
  }
  return false;
}

bool MorlanAdapter::withdraw_start(std::int64_t connector_id, const std::string& id_tag) {
  try {
    return _auth.withdraw_ocpp_start_transaction(static_cast<int>(connector_id - 1), id_tag);
  } catch (...) {
    _log.exception("withdraw_start| Could not withdraw the start of " + id_tag + ". " +
                   current_error_text());
  }
  return false;
}

AvailabilityStatus MorlanAdapter::change_availability(std::int64_t ocpp_conn_id,
                                                      AvailabilityType availability_type) {
  const std::string id = std::to_string(ocpp_conn_id);
  const std::string requested(dcf::ocpp::v16::wire_text(availability_type));
  _log.info("Changing connector " + id + " availability to " + requested);
  // 0 is the station: its requests are split into one per connector before they come here.
  if (ocpp_conn_id <= 0 || ocpp_conn_id > _ch.n_conns().value_or(0)) {
    _log.warning("Invalid ocpp connector " + id + ". Rejecting.");
    return AvailabilityStatus::rejected;
  }
  const int conn_id = static_cast<int>(ocpp_conn_id - 1);
  // The current availability is the lock alone; neither a running charge nor a pending request
  // counts. With the lock off and an Inoperative request pending, the connector is "Operative", so
  // an Operative request takes the branch for an unchanged state, where settle_scheduled cancels
  // the pending one.
  const std::string_view current = locked(conn_id) ? "Inoperative" : "Operative";
  const bool inoperative = availability_type == AvailabilityType::inoperative;
  if (current == requested) {
    _log.debug("Connector " + id + " was already in state " + requested + ". Accepting.");
    settle_scheduled(ocpp_conn_id, availability_type);
    return AvailabilityStatus::accepted;
  }
  // This request decides a pending one itself: the query does not carry that out.
  if (inoperative && connector_status(ocpp_conn_id, false) != ConnectorState::available) {
    // There is one field per connector, so a repeated request overwrites the earlier one and does
    // not queue behind it.
    _ri_persistent.hset(SCHEDULED_AVAILABILITY_KEY, id, Json(requested),
                        redis_utils::ConversionOptions{.conversion = false});
    return AvailabilityStatus::scheduled;
  }
  // Reached by an Inoperative request on a free connector, or by an Operative one on a locked
  // connector whatever its state. The lock is written before the pending request is dropped, so a
  // write that throws leaves that request in place.
  _ch.set_config("BASIC", "locked", inoperative ? 1 : 0, conn_id);
  settle_scheduled(ocpp_conn_id, availability_type);
  return AvailabilityStatus::accepted;
}

bool MorlanAdapter::unlock_connector(std::int64_t /*connector_id*/) {
  return true;
}

std::string MorlanAdapter::get_log_filename() {
  return utils::get_constant({"log", "log_file"}).get<std::string>();
}

std::string MorlanAdapter::get_logs_directory() {
  return utils::get_constant({"log", "rotated_log_dir"}).get<std::string>();
}

void MorlanAdapter::set_time(const toolbox::DateTime& timestamp) {
  // A central system's time outside the clock window changes nothing. A central system that has
  // not synchronised answers the same wrong time at every Heartbeat: the first refusal is logged,
  // then again only once a time was taken or a time on the window's other side comes.
  const auto second = std::chrono::floor<std::chrono::seconds>(timestamp.instant());
  const platform::ClockPlace place = platform::clock_place(second);
  // The exchange stores the new verdict and fetches the previous one in a single step, so
  // overlapping calls cannot both compare with the same predecessor. Times before, before, after,
  // within and after the window log an error, a debug line, an error, no refusal and an error.
  const platform::ClockPlace before = _last_clock_place.exchange(place);
  if (place != platform::ClockPlace::within) {
    const std::string line = "set_time| The clock is left as it is: the central system's time " +
                             platform::utc_iso_text(second) + " is outside " +
                             platform::clock_window_text();
    if (place != before) {
      _log.error(line);
    } else {
      _log.debug(line);
    }
    return;
  }
  // The time service goes first: left running, it could set the clock back to its own time.
  // Disabling it as well keeps it from starting at the next boot. If either call throws, the clock
  // has not been touched.
  _systemctl.stop_service(TIME_SYNC_UNIT);
  _systemctl.disable_service(TIME_SYNC_UNIT);
  const std::string date_text = toolbox::isoformat(toolbox::convert_utc_to_tz(timestamp), ' ');
  _log.info("handle_set_datetime_from_utc_datetime| Obtained date " + date_text);
  _set_system_clock(date_text);
  // Planned last, so that it reckons with the new clock. A failed date command is only logged, so
  // the planner runs after that too.
  system::Reboot::instance().calculate_next_reboot_datetime();
}

void MorlanAdapter::_set_system_clock(const std::string& date_text) {
  const toolbox::CallResult result = _sys_caller.call_args({"sudo", "date", "-s", date_text});
  // Only the exit status decides; the command's error output goes into the log line.
  if (result.exit_code != 0) {
    _log.error("set_time| Setting the date " + date_text + " failed with status " +
               std::to_string(result.exit_code) + ": " + result.err);
  }
}

void MorlanAdapter::show_invalid_card() {}

}  // namespace dcf::morlan::ocpp
