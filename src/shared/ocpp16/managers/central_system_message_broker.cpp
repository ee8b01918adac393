/*
 * Incoming messages are read from the charge point's current connection and routed one at a time
 * by an endless loop that outlives each single connection. The profiles' handlers are merged into
 * the charge point's route map, which has to be filled before messages can reach them. Beside the
 * queue there is a direct way out, chosen by the latest registration status and the open flag:
 * triggered messages while pending, and messages that the queue cannot take once accepted.
 */
#include "ocpp16/managers/central_system_message_broker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "ocpp/cancellation.hpp"
#include "ocpp/connection.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/loop_pause.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;

// Both stores are built from the charge point's rdis_sock, so that member must be ready before
// this object is constructed.
CentralSystemMessageBroker::CentralSystemMessageBroker(ChargePoint& chargepoint)
    : _log(log::get_logger("CentralSystemMessageBroker")),
      _cp(chargepoint),
      msg_out(chargepoint.rdis_sock),
      _store(chargepoint.rdis_sock) {}

// Dereferences the profile objects, so each of them must already exist on the charge point. That
// is why this step is separate from the constructor.
void CentralSystemMessageBroker::configure() {
  _create_profile_route_map(*_cp.core);
  _create_profile_route_map(*_cp.firmware_mgmt);
  _create_profile_route_map(*_cp.local_auth_list_mgmt);
  _create_profile_route_map(*_cp.reservation);
  _create_profile_route_map(*_cp.smart_charging);
  _create_profile_route_map(*_cp.remote_trigger);
}

bool CentralSystemMessageBroker::_connected_with(ocpp::v16::RegistrationStatus status) const {
  // An empty status, before any answer or after an unknown one, equals none of the members and so
  // gives false.
  return _cp.connection_manager->registration_status() == status &&
         _cp.connection_manager->is_connected_to_websocket() == true;
}

// True means that the central system reacted, be it with a result or with a CallError, which shows
// as an empty answer. False means that the call threw, so no answer came. Cancellation is passed
// on and never reported as false.
asio::awaitable<bool> CentralSystemMessageBroker::_call_directly(call::Payload request,
                                                                 std::string_view caller) {
  try {
    auto calling = _cp.call(std::move(request));
    const std::optional<call_result::Payload> answer = co_await std::move(calling);
    _log.info(std::string(caller) + "| " + (answer ? "answered" : "answered with a CallError"));
    co_return true;
  } catch (const std::exception& e) {
    if (ocpp::is_cancellation(std::current_exception())) {
      throw;
    }
    _log.error(std::string(caller) + "| not answered: " + e.what());
  }
  co_return false;
}

bool CentralSystemMessageBroker::sends_triggered_directly() const {
  return _connected_with(ocpp::v16::RegistrationStatus::pending);
}

asio::awaitable<void> CentralSystemMessageBroker::send_triggered_directly(call::Payload request) {
  // The text is made before the request is moved into the call, since a moved-from payload could
  // no longer be printed reliably.
  const std::string text = std::visit([](const auto& payload) { return payload.repr(); }, request);
  _log.info("send_triggered_directly| registration pending, sends: " + text);
  // Not queued when unanswered: the central system asks again once it wants the message.
  auto calling = _call_directly(std::move(request), "send_triggered_directly");
  co_await std::move(calling);
}

bool CentralSystemMessageBroker::sends_unqueued() const {
  return _connected_with(ocpp::v16::RegistrationStatus::accepted);
}

asio::awaitable<bool> CentralSystemMessageBroker::send_unqueued(call::Payload request) {
  const std::string text = std::visit([](const auto& payload) { return payload.repr(); }, request);
  _log.warning("send_unqueued| the queue cannot take it, sends: " + text);
  // The result goes back to the caller, who learns from false that the message, being in no queue,
  // was not answered.
  auto calling = _call_directly(std::move(request), "send_unqueued");
  co_return co_await std::move(calling);
}

// Works on a copy and assigns it at the end, so an exception on the way leaves the current routes
// whole. An action that is already present gets the new entry.
void CentralSystemMessageBroker::_merge_routes(ocpp::RouteMap profile_routes) {
  ocpp::RouteMap merged = _cp.route_map;
  for (auto& [action, entry] : profile_routes) {
    merged.insert_or_assign(action, std::move(entry));
  }
  _cp.route_map = std::move(merged);
}

asio::awaitable<void> CentralSystemMessageBroker::listener_loop() {
  _log.warning("listener_loop| start");
  for (;;) {
    bool connected = false;
    bool check_failed = false;
    try {
      connected = _cp.connection_manager->is_connected_to_websocket() == true;
    } catch (const std::exception& e) {
      // Logged, and the next pass follows after the pause: an error here must not leave every
      // later call without its answer.
      _log.exception(std::string("listener_loop| check failed: ") + e.what());
      check_failed = true;
    }
    if (!connected || check_failed) {
      // The pause keeps the loop from spinning while there is no connection. A failed pause is
      // logged and the loop goes on, but a cancellation ends it.
      try {
        auto pausing = pause_for(std::chrono::seconds(1));
        co_await std::move(pausing);
      } catch (const std::exception& e) {
        if (ocpp::is_cancellation(std::current_exception())) {
          throw;
        }
        _log.exception(std::string("listener_loop| pause failed: ") + e.what());
      }
      continue;
    }
    // Taken once per pass: the pointer keeps the connection alive during the receive, and
    // connection_ended below then names the connection that failed, even if the charge point has
    // been given a newer one meanwhile.
    const std::shared_ptr<ocpp::Connection> connection = _cp.connection();
    try {
      if (!connection) {
        throw ocpp::ConnectionClosed("No connection to receive from");
      }
      auto receiving = connection->recv();
      std::string raw = co_await std::move(receiving);
      auto routing = _cp.route_message(std::move(raw));
      // The next message is not read until this one is handled, which keeps the order of arrival.
      // A handler that awaited an answer on the same connection here would hold up the loop that
      // reads it.
      co_await std::move(routing);
    } catch (const dcf::ConnectionError&) {
      _log.info("listener_loop| WebSocket connection closed. Exiting listener loop.");
      // The call that waits for its answer on it fails now, for the sender to try it again on
      // the next connection.
      _cp.connection_ended(connection);
    } catch (const dcf::RuntimeError& e) {
      // The connection is kept: an error in one message is logged, and the next pass reads the
      // following one.
      _log.exception(std::string("listener_loop| RuntimeError: ") + e.what());
    } catch (const std::exception& e) {
      if (ocpp::is_cancellation(std::current_exception())) {
        throw;
      }
      _log.exception(std::string("listener_loop| Unknown Exception: ") + e.what());
    }
  }
}

}  // namespace dcf::ocpp16
