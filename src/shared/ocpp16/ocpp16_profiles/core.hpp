#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp/v16/enum_value.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/managers/connector_status_manager.hpp"
#include "ocpp16/managers/meter_values_manager.hpp"
#include "ocpp16/ocpp16_profiles/profile.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {

class ChargePoint;
struct TransactionData;

// The Core profile: the station's side of the Core messages. It owns the connector status
// manager (from its construction) and the meter-values manager (from configure), and answers the
// central system's Core requests through its route table. Every coroutine and handler runs on the
// OCPP loop; the entry points below say where else they are called from.
class Core : public Profile {
 public:
  static constexpr bool _IS_IMPLEMENTED = true;

  // Builds the status manager (the charger adapter must already answer its connector count) and
  // registers the card-read callback with the charger adapter; the key store is not used yet.
  explicit Core(ChargePoint& chargepoint);
  // Card reads that reach the adapter's callback from now on are dropped; a read in progress is
  // waited for.
  ~Core() override;
  static bool is_implemented() { return _IS_IMPLEMENTED; }
  static std::string_view get_profile_kw() { return "Core"; }
  // The handlers of the central system's requests, by action.
  static ocpp::RouteTable<Core> routes();

  // Once the key store is configured: builds the meter-values manager (which starts its worker
  // threads) and hands it to the key store.
  void configure();
  // Hands local_rfid_read to the charger adapter as its card-read callback.
  void set_rfid_read_callback();

  // Entry points that any thread may call. Each runs its operation on the OCPP loop: called on
  // the loop's thread it starts it and returns; called on any other thread it waits until the
  // operation has ended (and passes on its error). Without a running OCPP loop the operation is
  // logged and dropped.
  //
  // Starts a transaction on the connector for its free-mode tag, without authorisation.
  void free_mode_start_transaction(std::int64_t conn_id, const std::optional<std::string>& id_tag);
  // A tag presented at the station ({"tag_id": ...}): a tag that owns a cached transaction stops
  // it, any other starts one on a suitable connector once authorised.
  void local_rfid_read(const toolbox::Json& msg);
  // Stops the transaction of the id tag, reason Local.
  void local_stop_transaction(const std::optional<std::string>& id_tag);
  // Starts a transaction for the tag, authorised first, on the first suitable connector.
  void _local_start_transaction(const std::string& id_tag);

  // --- transactions ---

  // Watches the candidate connectors, in list order every 0.5 s, until one that holds no cached
  // transaction charges and its start is reported (or made offline), or ConnectionTimeOut has
  // passed.
  boost::asio::awaitable<void> _wait_for_transaction_start(std::vector<std::int64_t> conn_ids,
                                                           std::string id_tag);
  // Queues StartTransaction in one step with the connector's new cached record and acts on the
  // outcome. True: the transaction stands (accepted, or made offline); false: it was refused,
  // not answered while the link was up, or failed at the central system, and the charge was
  // taken back. A StartTransaction that waits for its turn (behind another transaction's
  // message, or for its own next try) has been neither refused nor left unanswered: after
  // PROCESS_REQUEST_RETRIES seconds the caller gets true, and the charge goes on, as an offline
  // start does, until the answer comes and is acted on. Its 16 s without an answer count from
  // its sending.
  boost::asio::awaitable<bool> start_transaction(std::int64_t conn_id, std::string id_tag);
  // Asks the charger to stop (unless `timeout`), then closes the connector's cached transaction.
  boost::asio::awaitable<void> _cancel_transaction(
      std::int64_t conn_id, ocpp::v16::Reason reason = ocpp::v16::Reason::local,
      bool timeout = false);
  // Queues StopTransaction for the connector's cached transaction in one step with the removal of
  // its record, then waits for the answer (whose id tag info goes into the authorisation cache).
  // The meter is read once the charge has ended (at most STOP_SETTLE_LIMIT later), so that the
  // stop carries the session's whole energy. True: queued and removed; false: nothing was
  // cached, or another stop of the connector is under way (it sends the one StopTransaction). A
  // reason a reset stored in the record is the reason sent.
  boost::asio::awaitable<bool> stop_transaction(
      std::int64_t conn_id, ocpp::v16::Reason reason = ocpp::v16::Reason::local);
  // The program ends: every cached transaction whose charge has ended within the first part of
  // `within` (the charging processes end theirs at the same stop) is closed now, reason Reboot
  // when a reboot is asked for, else Other (a reason stored in the record, or that of a stop
  // under way, wins); while the link is up the StopTransactions are given the rest of `within`
  // to be answered, else they wait in the queue for the next connection. A transaction whose
  // charge goes on is left cached.
  boost::asio::awaitable<void> close_transactions_at_exit(
      std::chrono::steady_clock::duration within);
  // One BootNotification of the station's data straight through the endpoint (not the queue),
  // the serial number cut to its first 25 characters: the answer, the charger's clock set from
  // it (a clock that cannot be set is logged, the answer still returned); none after a time-out
  // or any other failure, which it logs.
  boost::asio::awaitable<std::optional<ocpp::v16::call_result::BootNotificationPayload>>
  send_boot_notification();
  // Stops the transaction of the connector whose cached transaction has this id tag: the
  // charger first, then StopTransaction with reason Local. A tag that owns none is logged.
  boost::asio::awaitable<void> local_stop_transaction_async(std::optional<std::string> id_tag);
  boost::asio::awaitable<void> _free_mode_start_transaction_async(
      std::int64_t conn_id, std::optional<std::string> id_tag);
  boost::asio::awaitable<void> _local_start_transaction_async(std::string id_tag);
  // One Heartbeat through the outbound queue; the charger's clock set from its answer. Errors
  // (an unreadable time, a failing clock) reach the caller.
  boost::asio::awaitable<void> send_heartbeat();
  // The TriggerMessage's Heartbeat: at once while the registration is pending, else as above.
  boost::asio::awaitable<void> send_triggered_heartbeat();
  // For ever: a wait of HeartbeatInterval, then a Heartbeat. A failed cycle is logged and the
  // next wait starts.
  boost::asio::awaitable<void> heartbeat_loop();
  // Waits the seconds the key holds (DEFAULT_HEARTBEAT_INTERVAL for a value that is no positive
  // number) on the steady clock, in slices of at most sleep_slice(), reading the key at every
  // slice; ends as soon as the key's value differs from the one it started with.
  boost::asio::awaitable<void> _sleep_configured(std::string pty);
  // The longest slice of _sleep_configured (10 s); tests shorten it.
  static std::chrono::duration<double> sleep_slice();
  static void set_sleep_slice(std::chrono::duration<double> slice);

  // Whether the id tag may charge: a free-mode tag at once, else the local stores and the
  // central system as the link and the keys decide. A refusal is shown through the charger
  // adapter.
  boost::asio::awaitable<bool> authorize(std::string id_tag);
  boost::asio::awaitable<bool> _authorize(std::string id_tag);
  // The local list, then the authorisation cache; a Blocked or Invalid entry refuses at once.
  boost::asio::awaitable<bool> _local_authorize(std::string id_tag);
  boost::asio::awaitable<std::optional<ocpp::v16::EnumValue<ocpp::v16::AuthorizationStatus>>>
  _local_list_authorize(std::string id_tag);
  boost::asio::awaitable<std::optional<ocpp::v16::EnumValue<ocpp::v16::AuthorizationStatus>>>
  _local_cache_authorize(std::string id_tag);
  // An Authorize request; its answer cached while AuthorizationCacheEnabled is on. Throws for an
  // answer that cannot be read.
  boost::asio::awaitable<bool> _csms_authorize(std::string id_tag);

  // Reset: a Soft one stops every connector's charge and silences the connectors' status
  // notifications; both kinds mark the cached transactions with their reason and request a
  // reboot that skips the reboot checks. Always Accepted.
  ocpp::v16::call_result::ResetPayload on_reset(const ocpp::v16::call::ResetPayload& request);
  // The adapter's verdict for one connector; for 0 every connector is asked and the answer is
  // Rejected when any refused, else Scheduled when any was scheduled, else Accepted. Asked once
  // the connectors' states are known (_wait_for_known_states).
  boost::asio::awaitable<ocpp::v16::call_result::ChangeAvailabilityPayload> on_change_availability(
      ocpp::v16::call::ChangeAvailabilityPayload request);
  ocpp::v16::call_result::GetConfigurationPayload on_get_configuration(
      const ocpp::v16::call::GetConfigurationPayload& request);
  ocpp::v16::call_result::ChangeConfigurationPayload on_change_configuration(
      const ocpp::v16::call::ChangeConfigurationPayload& request);
  // Empties the authorisation cache (the local list stays). Always Accepted.
  ocpp::v16::call_result::ClearCachePayload on_clear_cache(
      const ocpp::v16::call::ClearCachePayload& request);
  // No vendor data is understood: always UnknownVendorId.
  ocpp::v16::call_result::DataTransferPayload on_data_transfer(
      const ocpp::v16::call::DataTransferPayload& request);

  // RemoteStartTransaction: Accepted when a connector suits the request (checked without
  // authorising the tag); no connector asks for any connector. Rejected for a connector id of 0
  // or below and for a charging profile that is no TxProfile.
  boost::asio::awaitable<ocpp::v16::call_result::RemoteStartTransactionPayload>
  on_remote_start_transaction(ocpp::v16::call::RemoteStartTransactionPayload request);
  // RemoteStopTransaction of a cached transaction: the charger is asked to stop, and 0.1 s after
  // an Accepted answer the StopTransaction (reason Remote) follows.
  ocpp::v16::call_result::RemoteStopTransactionPayload on_remote_stop_transaction(
      const ocpp::v16::call::RemoteStopTransactionPayload& request);
  // UnlockConnector: NotSupported for an id that names none of the station's connectors, and
  // for a connector without a cached transaction (the station holds no lock of its own, so
  // there is nothing to unlock); otherwise its charge is stopped, the StopTransaction (reason
  // Local) follows 0.1 s later, and the charger unlocks it.
  ocpp::v16::call_result::UnlockConnectorPayload on_unlock_connector(
      const ocpp::v16::call::UnlockConnectorPayload& request);
  // After an Accepted RemoteStartTransaction: the checks again (the tag authorised first when
  // AuthorizeRemoteTxRequests is on), the charger told to start on the connector (for none or 0
  // the first suitable one), the wait for the start of the charge on the suitable connectors,
  // and the request's charging profile installed as the TxProfile of the connector started.
  boost::asio::awaitable<void> _on_remote_start_transaction(
      std::optional<std::int64_t> connector_id, std::string id_tag,
      std::optional<toolbox::Json> charging_profile);
  // Until the charging processes answer after the start, a connector's state cannot be told
  // (`unknown`): waits until the connector's (0: every connector's) is known, at most
  // STATE_WAIT_LIMIT; then the caller goes on with what there is. ChangeAvailability and card
  // reads wait so; a remote start is answered from the states as they are.
  boost::asio::awaitable<void> _wait_for_known_states(std::int64_t connector_id);
  // The connectors on which `id_tag` may start now (see _check_suitable_connectors); none when
  // `should_authorize` and the tag is refused.
  boost::asio::awaitable<std::vector<std::int64_t>> _get_suitable_connectors(
      std::int64_t connector_id, std::string id_tag, bool should_authorize = true);
  // Hands the StopTransaction of an unlocked connector to the loop.
  boost::asio::awaitable<void> _unlock_connector(std::int64_t connector_id);
  // Whether the connector's OCPP status allows a new transaction.
  bool _can_start_charge_status(std::int64_t conn_id);
  // The connectors on which `id_tag` may start now, ascending: the one named, or for 0 every
  // connector; none for an id beyond 0..n. Each refusal is logged with its reason.
  std::vector<std::int64_t> _check_suitable_connectors(std::int64_t connector_id,
                                                       const std::string& id_tag);

  // The entries called off the OCPP loop wait here for the end of their operation.
  struct HandOvers {
    std::mutex mutex;  // guards closed and every waiting entry's state
    std::condition_variable changed;
    bool closed = false;  // the profile is going: no entry waits any more
  };

  std::unique_ptr<ConnectorStatusManager> connector_status_manager;
  std::unique_ptr<MeterValuesManager> meter_values_manager;  // null until configure

 private:
  // What the card-read callback reaches: this profile while it lives. The adapter outlives the
  // charge point and keeps the callback.
  struct RfidReadTarget {
    std::mutex mutex;      // guards core; held while a read runs
    Core* core = nullptr;  // none once the profile is gone
  };

  // The reboot that a Reset asks for, without the reboot checks.
  void _schedule_reset_reboot();
  // A Reset while the link is up: the connectors' StopTransactions (the reset's reason), the
  // reboot once they are answered, at most RESET_STOP_LIMIT later.
  boost::asio::awaitable<void> _reboot_after_stops(std::vector<std::int64_t> connectors,
                                                   ocpp::v16::Reason reason);
  // Sets the charger's clock from an answer's currentTime (an offset applied).
  void _set_time_from(const std::string& current_time);
  // Registered and connected, read now.
  // The central system's verdict on a tag of a transaction into the authorization cache; a
  // store that refuses it is logged and the transaction goes on.
  void _remember_verdict(const std::string& id_tag, const ocpp::v16::IdTagInfo& id_tag_info);
  bool _link_up() const;
  // Asks the charger to stop the connector's charge and logs its verdict.
  void _stop_charger(std::int64_t conn_id);
  // Whether the connector's cached record is still the one that the start of `id_tag` stamped
  // `started` made: none once its charge has ended (its stop queued), another one once a next
  // charge has begun.
  bool _start_cached(std::int64_t conn_id, const std::string& id_tag, const std::string& started);
  // Removes the record that that start cached, when the central system holds nothing of it;
  // nothing is sent.
  void _forget_start(std::int64_t conn_id, const std::string& id_tag, const std::string& started);
  // Waits for the answer of the StartTransaction queued under `uid` (its 16 s counted from its
  // sending) and acts on it: the start_transaction outcome.
  boost::asio::awaitable<bool> _answer_start(std::int64_t conn_id, std::string id_tag,
                                             std::string started, std::string uid,
                                             std::string request_text);
  // A StopTransaction queued with the removal of its record.
  struct QueuedStopCall {
    std::string uid;
    std::string request_text;
    std::string id_tag;
  };
  // Builds and queues the StopTransaction of the connector's cached transaction (the meter read
  // now); none without a record. Called with _transactions_mutex held.
  std::optional<QueuedStopCall> _queue_stop(std::int64_t conn_id, ocpp::v16::Reason reason);
  // Whether the connector's charge has ended (a failing answer counts as ended, logged).
  bool _energy_settled(std::int64_t conn_id);
  // The stamp of the stop of `transaction`: the end of the connector's charge when the measurer
  // knows one not before the transaction's start and not ahead of now, so that a stop sent late
  // is stamped where its energy ended; now otherwise (a failing answer logged).
  std::string _stop_stamp(std::int64_t conn_id, const TransactionData& transaction);
  // Waits until it has, at most `limit`; false when the limit ran out.
  boost::asio::awaitable<bool> _wait_energy_settled(std::int64_t conn_id,
                                                    std::chrono::steady_clock::duration limit);

  // Runs the operation `make` gives on the OCPP loop, as the entry points describe.
  void _run_on_loop(const std::string& operation,
                    std::function<boost::asio::awaitable<void>()> make);

  // Runs `then` on the OCPP loop once `delay` has passed, unless the profile is gone by then.
  void _run_later(std::chrono::milliseconds delay, std::function<void()> then);

  log::Logger& _log;
  ChargePoint& _cp;
  // Held from the read of a connector's cached record to the queueing of its start or stop, so
  // that callers on other threads' loops never queue two for one transaction.
  std::mutex _transactions_mutex;
  // The connectors whose stop waits for its charge to end, with the reason it will send;
  // guarded by _transactions_mutex.
  std::map<std::int64_t, ocpp::v16::Reason> _stops_under_way;
  // Expires with the profile; what the loop runs later checks it first.
  std::shared_ptr<Core*> _alive = std::make_shared<Core*>(this);
  std::shared_ptr<RfidReadTarget> _rfid_target = std::make_shared<RfidReadTarget>();
  std::shared_ptr<HandOvers> _hand_overs = std::make_shared<HandOvers>();
};

}  // namespace dcf::ocpp16
