#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/managers/central_system_websocket.hpp"
#include "toolbox/wakeup.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The station's link to the central system: keeps the websocket open (reopened one second after
// it is lost, or after the registration interval following a Rejected answer) and registers the
// station once per run by BootNotification. The open connection lives on the charge point; this
// class alone tells whether it is open and whether the station is registered.
//
// Both coroutines run on the OCPP loop. connection_ok, is_connected_to_central_system and
// msg_out_allowed may be read from any thread.
class CentralSystemConnectionManager {
 public:
  // The CA file that a secure connection verifies the server against; the system's store when
  // the file does not exist.
  static constexpr std::string_view DEFAULT_CA_FILE =
      "/home/pi/config/ocpp/certificates/certificate.pem";
  // Points the class at another CA file (tests; the station keeps the default).
  static void set_ca_file(std::string path);
  static std::string ca_file();

  explicit CentralSystemConnectionManager(ChargePoint& chargepoint);

  // Registered: an Accepted answer came, and no answer to a triggered BootNotification took it
  // back since.
  bool is_connected_to_central_system() const { return _is_connected_to_central_system.load(); }
  // None before the first connection, else whether the current one is open. Logs its value at
  // debug level.
  std::optional<bool> is_connected_to_websocket() const;
  // Registered and open; the open flag is not read while not registered.
  std::optional<bool> connection_ok() const;

  // The URL, one "/", and the identity, both stored texts without their outer "/".
  std::string ocpp_uri() const;
  // Subprotocol "ocpp1.6", the ping interval as stored, no compression.
  ConnectionSettings get_base_args() const;
  // For a "wss" URI: the CA file and the Basic authentication of the identity and
  // "AuthorizationKey"; nothing for any other.
  ConnectionSettings get_wss_args(ConnectionSettings settings) const;
  static bool is_wss_connection(std::string_view url);

  // The connection loop; runs until cancelled.
  boost::asio::awaitable<void> csms_connection_manager();
  // The wait before the next opening: the registration interval after a Rejected answer, else
  // one second.
  boost::asio::awaitable<void> sleeps_before_trying_connect_again();
  // The registration, until the station is accepted; registered again when the answer to a
  // triggered BootNotification takes the registration back. Runs until cancelled.
  boost::asio::awaitable<void> handle_boot_notification();
  // A BootNotification that the central system asked for by TriggerMessage, its answer honoured
  // as the registration's: Accepted registers (its interval written as at the start), Pending
  // and Rejected take a registration back, Rejected also closes the connection.
  boost::asio::awaitable<void> send_triggered_boot_notification();
  // At the program's stop: the open connection ended by a closing handshake with code 1001
  // (going away), so the central system learns that the station leaves on purpose. Takes at
  // most `within`: the TCP connection is dropped when the central system's close has not come
  // by then.
  boost::asio::awaitable<void> close_at_exit(std::chrono::milliseconds within);

  // Status and interval (600 for 0) of the latest BootNotification answer.
  std::optional<ocpp::v16::RegistrationStatus> registration_status() const {
    return _registration_status;
  }
  std::int64_t boot_notification_response_interval = 600;
  // Forgets the connection last opened (the charge point's own goes apart).
  void release_websocket() { _websocket.store(nullptr); }
  // Set on acceptance, cleared when the registration is taken back: the sender of queued calls
  // may go.
  std::atomic<bool> msg_out_allowed{false};
  // At the start, before anything of this run acts on the cached transactions: every
  // transaction that a power loss or a reset cut is closed (its StopTransaction queued, its
  // record removed), also while the central system is out of reach. A failure is logged; the
  // acceptance tries again.
  void queue_dead_transactions_at_start();

 private:
  // The acceptance step after the registration: the heartbeat interval written, every cut-off
  // transaction's StopTransaction queued and its record removed. Tried again every second until
  // it has gone through.
  boost::asio::awaitable<void> _accept();
  void _queue_dead_transactions();
  // The registration's loop: BootNotification until an Accepted answer.
  boost::asio::awaitable<void> _register();
  // The status (none for a text that names none) and the interval of an answer, kept.
  std::optional<ocpp::v16::RegistrationStatus> _take_answer(
      const ocpp::v16::call_result::BootNotificationPayload& answer);
  // Registered: outbound messages allowed, the acceptance steps.
  boost::asio::awaitable<void> _registered();
  // Registered on a connection that has not carried the connectors' statuses yet (the
  // registration's, or one opened after it): every connector's present status goes out.
  void _report_statuses_on_new_connection();
  boost::asio::awaitable<void> _close_websocket();

  log::Logger& _log;
  ChargePoint& _cp;
  std::atomic<bool> _is_connected_to_central_system{false};
  std::optional<ocpp::v16::RegistrationStatus> _registration_status;  // on the loop
  // The connection last opened (also on the charge point), for the open flag from any thread.
  std::atomic<std::shared_ptr<CentralSystemWebSocket>> _websocket;
  std::weak_ptr<CentralSystemWebSocket> _statuses_reported_on;  // on the loop
  toolbox::Wakeup _registration_lost;                           // on the loop
};

}  // namespace dcf::ocpp16
