/*
 * Two long-running coroutines share the link to the central system: one opens the websocket and
 * watches it, the other sends BootNotification once it is open and acts on the answer. They meet
 * through the stored websocket, the registration flag, and the status and interval of the latest
 * answer, which also set the wait before a reopening. An accepted answer lets outbound messages
 * go, reports the connectors' statuses, writes the heartbeat interval and queues the stops of
 * cut-off transactions. A triggered BootNotification can take the registration back, which wakes
 * the second coroutine to register again.
 */
#include "ocpp16/managers/central_system_connection_manager.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp/v16/text_enum.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "toolbox/json.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
using ocpp::v16::RegistrationStatus;

namespace {

// Guards the path below, which is shared by the whole process: the setter and the getter are
// static and belong to no instance.
std::mutex ca_file_mutex;
std::string configured_ca_file(CentralSystemConnectionManager::DEFAULT_CA_FILE);

// Strips every slash at both ends and keeps the inner ones: "//a/b/" gives "a/b", and a text of
// slashes alone gives an empty view. The result points into the caller's characters, so the source
// must outlive it.
std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

const char* printed(const std::optional<bool>& value) {
  return !value ? "None" : (*value ? "True" : "False");
}

// The awaited opening, unless the failure is the task's cancellation, which goes on.
bool cancelled_now() {
  // Has a meaning only inside a catch block, where the exception being handled is the current one.
  return ocpp::is_cancellation(std::current_exception());
}

}  // namespace

void CentralSystemConnectionManager::set_ca_file(std::string path) {
  std::lock_guard lock(ca_file_mutex);
  configured_ca_file = std::move(path);
}

// Returns a copy made under the lock, so no caller holds a reference to a string that set_ca_file
// may be replacing.
std::string CentralSystemConnectionManager::ca_file() {
  std::lock_guard lock(ca_file_mutex);
  return configured_ca_file;
}

CentralSystemConnectionManager::CentralSystemConnectionManager(ChargePoint& chargepoint)
    : boot_notification_response_interval(DEFAULT_HEARTBEAT_INTERVAL),
      _log(log::get_logger("CentralSystemConnectionManager")),
      _cp(chargepoint) {}

// The pointer is loaded once into a local: the null test and is_open then concern the same
// websocket, and it stays alive meanwhile, even if another one is stored or release_websocket runs
// in between.
std::optional<bool> CentralSystemConnectionManager::is_connected_to_websocket() const {
  const std::shared_ptr<CentralSystemWebSocket> websocket = _websocket.load();
  const std::optional<bool> open =
      websocket ? std::optional<bool>(websocket->is_open()) : std::nullopt;
  _log.debug(std::string("is_connected_to_websocket| ") + printed(open));
  return open;
}

// Has three outcomes: false while not registered, empty when registered but no websocket is held,
// else the open flag. Compare with true instead of testing whether the optional holds a value,
// since a held false also counts as a value.
std::optional<bool> CentralSystemConnectionManager::connection_ok() const {
  if (!is_connected_to_central_system()) {
    return false;
  }
  return is_connected_to_websocket();
}

// With a URL ending in "/ocpp/" and the identity "/CP1/", the result ends in "/ocpp/CP1". A
// missing URL throws, while a missing identity counts as empty and leaves the URI ending in "/".
std::string CentralSystemConnectionManager::ocpp_uri() const {
  const std::optional<std::string> url = _cp.ocpp_ch->get_ocpp_configuration_text("URL");
  if (!url) {
    throw dcf::TypeError("the key URL holds no text");
  }
  const std::string identity = _cp.ocpp_ch->get_ocpp_configuration_text("ID").value_or("");
  return std::string(strip_slashes(*url)) + "/" + std::string(strip_slashes(identity));
}

ConnectionSettings CentralSystemConnectionManager::get_base_args() const {
  const toolbox::Json interval = _cp.ocpp_ch->get_ocpp_configuration("WebSocketPingInterval");
  if (!interval.is_number()) {
    throw dcf::TypeError("WebSocketPingInterval is no number: " + toolbox::dump_json(interval));
  }
  ConnectionSettings settings;
  // The number serves the timers, and the text keeps the value in its stored form.
  settings.ping_interval = interval.get<double>();
  settings.ping_interval_text = toolbox::dump_json(interval);
  return settings;
}

bool CentralSystemConnectionManager::is_wss_connection(std::string_view url) {
  return url.starts_with("wss://");
}

ConnectionSettings CentralSystemConnectionManager::get_wss_args(ConnectionSettings settings) const {
  const std::string uri = ocpp_uri();
  if (!is_wss_connection(uri)) {
    return settings;  // a plain connection carries neither: the key never travels in clear
  }
  // ocpp_uri puts the identity last, so the user name is what follows the last "/" of the URI:
  // ".../ocpp/CP1" gives "CP1".
  const std::string user = uri.substr(uri.rfind('/') + 1);
  const std::string password =
      _cp.ocpp_ch->get_ocpp_configuration_text("AuthorizationKey").value_or("");
  settings.ca_file = ca_file();
  settings.authorization = basic_authorization(user, password);
  return settings;
}

// Each pass opens one connection, watches it until it is no longer open, then waits and starts
// over. A failed opening is logged and takes the same wait, so the coroutine ends by cancellation
// and not by a network error.
asio::awaitable<void> CentralSystemConnectionManager::csms_connection_manager() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    try {
      // Settings and URI are read again for each opening, so a changed configuration value takes
      // effect at the next connection without a restart.
      const ConnectionSettings settings = get_wss_args(get_base_args());
      const std::string uri = ocpp_uri();
      _log.warning("csms_connection_manager| tries to connect to CSMS: " + uri +
                   ", connection args: " + settings.text());
      auto opening = open_central_system(executor, uri, settings);
      std::shared_ptr<CentralSystemWebSocket> websocket = co_await std::move(opening);
      // The charge point gets the connection before the open flag can be seen through _websocket:
      // the listener loop tests that flag first and then asks the charge point for the connection
      // to read from.
      _cp.set_connection(websocket);
      _websocket.store(websocket);
      _log.info("csms_connection_manager| connected to CSMS: " + uri);
      // Matters after a reconnection, when the station is still registered. Before the
      // registration it does nothing, and _registered makes the same call later.
      _report_statuses_on_new_connection();
      for (;;) {
        // Refreshed first and then read, once a second, so a lost connection can go unnoticed here
        // for about that long.
        websocket->refresh_open();
        if (is_connected_to_websocket() != true) {
          break;
        }
        auto pausing = pause_for(std::chrono::seconds(1));
        co_await std::move(pausing);
      }
    } catch (const dcf::TimeoutError& e) {
      _log.error(std::string("csms_connection_manager| Connection timeout: ") + e.what());
    } catch (const dcf::OSError& e) {
      _log.error(std::string("csms_connection_manager| OSError: ") + e.what());
    } catch (const InvalidURI& e) {
      _log.error(std::string("csms_connection_manager| InvalidURI: ") + e.what());
    } catch (const InvalidStatusCode& e) {
      _log.error(std::string("csms_connection_manager| Invalid status code: ") + e.what());
    } catch (const std::exception& e) {
      // A cancellation arrives as an exception like the others. Swallowed here, it would leave the
      // loop running after the task was told to stop.
      if (cancelled_now()) {
        throw;
      }
      _log.exception(std::string("csms_connection_manager| Unknown exception: ") + e.what());
    }
    // Stands after the try block because C++ allows no co_await inside a catch handler.
    auto waiting = sleeps_before_trying_connect_again();
    co_await std::move(waiting);
  }
}

asio::awaitable<void> CentralSystemConnectionManager::sleeps_before_trying_connect_again() {
  // The status is that of the latest answer: Rejected with an interval of 30 waits 30 s. Before
  // any answer the optional is empty, equals no status, and the short wait applies.
  const double span = _registration_status == RegistrationStatus::rejected
                          ? static_cast<double>(boot_notification_response_interval)
                          : SLEEP_TIME_WEBSOCKET_CONNECTION;
  auto pausing = pause_for(std::chrono::duration<double>(span));
  co_await std::move(pausing);
}

asio::awaitable<void> CentralSystemConnectionManager::handle_boot_notification() {
  for (;;) {
    auto registering = _register();
    co_await std::move(registering);
    // The flag is tested again after each wake-up, so a notification that comes while the station
    // is registered just leads back to waiting. The time point max() means that the wait has no
    // deadline of its own.
    while (_is_connected_to_central_system.load()) {
      auto waiting = _registration_lost.wait(std::chrono::steady_clock::time_point::max());
      co_await std::move(waiting);
    }
    // Taken back by the answer to a triggered BootNotification: registered again as at the
    // start, after the interval that answer named.
    auto pausing = pause_for(std::chrono::duration<double>(boot_notification_response_interval));
    co_await std::move(pausing);
  }
}

asio::awaitable<void> CentralSystemConnectionManager::_register() {
  using Clock = std::chrono::steady_clock;
  // Read again at each turn: an Accepted answer to a triggered BootNotification can set the flag
  // while this coroutine is suspended, and then no further request is needed.
  while (!is_connected_to_central_system()) {
    while (is_connected_to_websocket() != true) {
      auto pausing = pause_for(std::chrono::seconds(1));
      co_await std::move(pausing);
    }
    // Tells a quick failure from a slow one: a try that fails after 0.2 s is followed by a pause
    // of 1 s, one that failed after 30 s is repeated at once.
    const Clock::time_point started = Clock::now();
    auto sending = _cp.core->send_boot_notification();
    const std::optional<call_result::BootNotificationPayload> answer = co_await std::move(sending);
    if (!answer) {
      // A try that failed without waiting on the network (a request refused before it went out)
      // would otherwise repeat at once and hold the loop.
      if (Clock::now() - started < std::chrono::seconds(1)) {
        auto pausing = pause_for(std::chrono::seconds(1));
        co_await std::move(pausing);
      }
      continue;
    }
    // Stored before the branches, because the pauses below and the connection loop read the
    // interval and the status from the members.
    const std::optional<RegistrationStatus> status = _take_answer(*answer);
    if (status == RegistrationStatus::accepted) {
      auto accepting = _registered();
      co_await std::move(accepting);
    } else if (status == RegistrationStatus::pending) {
      auto pausing = pause_for(std::chrono::duration<double>(boot_notification_response_interval));
      co_await std::move(pausing);
    } else if (status == RegistrationStatus::rejected) {
      // The Rejected status is already stored, so the connection loop, on seeing the closure, also
      // waits for the answered interval instead of reopening after the short wait.
      auto closing = _close_websocket();
      co_await std::move(closing);
      auto pausing = pause_for(std::chrono::duration<double>(boot_notification_response_interval));
      co_await std::move(pausing);
    }
  }
}

asio::awaitable<void> CentralSystemConnectionManager::send_triggered_boot_notification() {
  auto sending = _cp.core->send_boot_notification();
  const std::optional<call_result::BootNotificationPayload> answer = co_await std::move(sending);
  // Without an answer the registration stays as it was.
  if (!answer) {
    co_return;
  }
  // Read before the answer is acted on. If the station was not registered, _register is still at
  // work and carries on by itself, so there is nothing to take back and nobody to wake.
  const bool was_registered = _is_connected_to_central_system.load();
  const std::optional<RegistrationStatus> status = _take_answer(*answer);
  if (status == RegistrationStatus::accepted) {
    auto accepting = _registered();
    co_await std::move(accepting);
    co_return;
  }
  if (status != RegistrationStatus::pending && status != RegistrationStatus::rejected) {
    co_return;
  }
  if (was_registered) {
    // As at the start: while Pending only the registration and triggered messages go out, after
    // Rejected only the registration, at the interval.
    _is_connected_to_central_system = false;
    msg_out_allowed = false;
    _log.warning("send_triggered_boot_notification| the central system answered " +
                 std::string(answer->status.text()) + ": registering again");
    // Comes after the flag is cleared: handle_boot_notification tests the flag on waking and would
    // go back to waiting if it were still set.
    _registration_lost.notify();
  }
  if (status == RegistrationStatus::rejected) {
    auto closing = _close_websocket();
    co_await std::move(closing);
  }
}

std::optional<RegistrationStatus> CentralSystemConnectionManager::_take_answer(
    const call_result::BootNotificationPayload& answer) {
  // A received status is a text: read as its member when it names one.
  const std::optional<RegistrationStatus> status =
      ocpp::v16::find_by_text<RegistrationStatus>(answer.status.text());
  // A text that names no status empties the member, so an earlier Rejected no longer lengthens the
  // wait before a reopening.
  _registration_status = status;
  // A 0 kept as it is would leave no pause after Pending or Rejected, and would be written as the
  // heartbeat interval.
  boot_notification_response_interval =
      answer.interval == 0 ? DEFAULT_HEARTBEAT_INTERVAL : answer.interval;
  return status;
}

// The flags are set before the acceptance steps are awaited, so the station counts as registered
// even while _accept is still repeating a failed step. The status report needs the flag too, as it
// returns early without it.
asio::awaitable<void> CentralSystemConnectionManager::_registered() {
  _is_connected_to_central_system = true;
  msg_out_allowed = true;
  _log.info("handle_boot_notification| Connected to central system.");
  _report_statuses_on_new_connection();
  auto accepting = _accept();
  co_await std::move(accepting);
}

void CentralSystemConnectionManager::_report_statuses_on_new_connection() {
  const std::shared_ptr<CentralSystemWebSocket> websocket = _websocket.load();
  if (!websocket || !is_connected_to_central_system() ||
      _statuses_reported_on.lock() == websocket) {
    return;
  }
  // A weak pointer marks the connection as served without keeping it alive. Once that connection
  // is gone, lock() gives null, which never equals the non-null websocket compared above, so a new
  // connection gets its own report.
  _statuses_reported_on = websocket;
  if (_cp.core && _cp.core->connector_status_manager) {
    _cp.core->connector_status_manager->report_present_statuses();
  }
}

asio::awaitable<void> CentralSystemConnectionManager::_close_websocket() {
  // The local pointer keeps the websocket alive while the close is suspended, even if the member
  // is replaced meanwhile.
  if (const std::shared_ptr<CentralSystemWebSocket> websocket = _websocket.load()) {
    auto closing = websocket->close();
    co_await std::move(closing);
  }
}

asio::awaitable<void> CentralSystemConnectionManager::close_at_exit(
    std::chrono::milliseconds within) {
  const std::shared_ptr<CentralSystemWebSocket> websocket = _websocket.load();
  if (!websocket || !websocket->refresh_open()) {
    co_return;
  }
  _log.info("close_at_exit| closing the connection to the central system (going away)");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, within);
  // Bounds the closing handshake below: when the time runs out first, the abort drops the
  // connection. A cancelled timer calls the handler with an error code, and then nothing is
  // aborted. The captured pointer keeps the websocket alive until the handler has run.
  deadline.async_wait([websocket](const boost::system::error_code& ec) {
    if (!ec) {
      websocket->abort();
    }
  });
  try {
    auto closing = websocket->close(CentralSystemWebSocket::Closure::going_away);
    co_await std::move(closing);
  } catch (const std::exception& e) {
    // On this way out the timer's destructor cancels the wait, as the explicit cancel does on the
    // others.
    if (cancelled_now()) {
      throw;
    }
    _log.error(std::string("close_at_exit| ") + e.what());
  }
  deadline.cancel();
}

asio::awaitable<void> CentralSystemConnectionManager::_accept() {
  for (;;) {
    // Carries the outcome out of the try block, since the pause before the next try cannot be
    // awaited in the handler.
    bool done = false;
    try {
      _cp.ocpp_ch->change_configuration("HeartbeatInterval",
                                        std::to_string(boot_notification_response_interval));
      // A failure here repeats the configuration write as well, which just stores the same
      // interval again.
      _queue_dead_transactions();
      done = true;
    } catch (const std::exception&) {
      if (cancelled_now()) {
        throw;
      }
      _log.exception(
          "handle_boot_notification| the steps after acceptance failed, tried again in 1 s");
    }
    if (done) {
      co_return;
    }
    auto pausing = pause_for(std::chrono::seconds(1));
    co_await std::move(pausing);
  }
}

void CentralSystemConnectionManager::queue_dead_transactions_at_start() {
  // Left for the acceptance, the record of a transaction cut offline would be taken for a
  // running one: the car's leaving would stop it as Local at the restart's time.
  try {
    _queue_dead_transactions();
  } catch (const std::exception&) {
    // Nothing is awaited in this function, so the handler has no cancellation to pass on, and the
    // start of the program goes on after a failure.
    _log.exception("queue_dead_transactions_at_start| failed, tried again at the acceptance");
  }
}

void CentralSystemConnectionManager::_queue_dead_transactions() {
  // Read afresh at each try: a stop queued by an earlier try comes back without request, and
  // only its record is left to remove.
  // In connector order, whatever order the store keeps its fields in.
  std::vector<DeadTransaction> dead_transactions = _cp.tc->get_dead_transactions();
  // Records of connectors 3, 1 and 2 are handled as 1, 2 and 3. The sort is stable, so records
  // with the same connector keep the order in which they were read.
  std::stable_sort(dead_transactions.begin(), dead_transactions.end(),
                   [](const DeadTransaction& a, const DeadTransaction& b) {
                     return a.connector_id < b.connector_id;
                   });
  for (const DeadTransaction& dead : dead_transactions) {
    if (dead.request) {
      // Queued without waiting for the answer, in one step with the removal of the record.
      _cp.tc->queue_stop_transaction(dead.connector_id, *dead.request, false);
    } else {
      _cp.tc->remove_transaction(dead.connector_id);
    }
  }
}

}  // namespace dcf::ocpp16
