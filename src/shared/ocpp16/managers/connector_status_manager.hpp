#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "log/logger.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/ocpp_constants.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// One connector's OCPP status at a moment of the monotonic clock; no status and time 0 stand for
// a connector of which nothing is known yet.
struct CachedStatus {
  std::optional<ocpp::v16::ChargePointStatus> status;
  double timestamp_monotonic = 0;

  bool operator==(const CachedStatus&) const = default;
  // "CachedStatus(status=ChargePointStatus.available, timestamp_monotonic=12.5)".
  std::string repr() const;
};

// A flag of the OCPP loop: set, cleared and tested there only.
class LoopEvent {
 public:
  void set() { _set = true; }
  void clear() { _set = false; }
  bool is_set() const { return _set; }

 private:
  bool _set = false;
};

// Turns the charger's connector states into OCPP statuses and reports each connector's status
// to the central system once it has lasted "MinimumStatusDuration", or at once when asked by
// TriggerMessage. Used only on the OCPP loop.
class ConnectorStatusManager {
 public:
  using Status = ocpp::v16::ChargePointStatus;
  using StatusMap = std::map<std::int64_t, CachedStatus>;

  // The loop's memory: the status last sent per connector and the latest change seen.
  struct LoopState {
    StatusMap last_statuses;
    StatusMap pending_statuses;
  };

  // Reads the connector count once; one clear disable flag per connector 0 to n.
  explicit ConnectorStatusManager(ChargePoint& chargepoint);

  // The status that an outlet reports now, given the status last sent for it.
  std::optional<Status> get_connector_status(std::int64_t conn_id,
                                             std::optional<Status> last_status);
  // The current status of any connector; connector 0 follows the statuses last sent for the
  // outlets.
  std::optional<Status> _get_current_status(std::int64_t conn_id, const StatusMap& last_statuses);

  // Passes over the connectors for the life of the OCPP client, CONNECTOR_STATUS_CHECK_TIME
  // apart. A pass that fails is logged and the next one follows, with the loop's memory kept.
  boost::asio::awaitable<void> status_notification_loop();
  // One pass of the loop.
  boost::asio::awaitable<void> _notification_pass(LoopState& state);
  // Queues StatusNotification for the connector through the broker, without waiting for the
  // answer; the queue keeps only the connector's newest one. A faulted connector carries its
  // fault's error code. A triggered one goes out at once while the registration is pending.
  // When the queue cannot take it (the persistent server refuses writes), the status goes to a
  // registered central system directly, unless an older one of the connector waits in the queue.
  boost::asio::awaitable<void> _send_connector_status(std::int64_t connector_id, Status status,
                                                      bool triggered = false);
  // Whether a StatusNotification of the connector waits in the queue (true when it cannot be
  // read).
  bool _status_waits_in_queue(std::int64_t connector_id);
  // A connector whose charge has ended (Finishing) with its transaction open: the transaction's
  // stop is started, on a task of its own.
  void _stop_ended_transaction(std::int64_t conn_id, Status status);
  // How many of those stops are still under way.
  int stops_under_way() const { return *_stops_under_way; }
  // The next pass sends the connector's current status, changed or not.
  boost::asio::awaitable<void> trigger_status_notification(std::int64_t connector_id);
  // The central system is to hear every connector's present status, connector 0's too, changed
  // or not: the station is registered on a connection that has carried none of them yet. Each
  // is queued in the first pass that has a status for its connector, unless a status of that
  // connector still waits in the queue.
  void report_present_statuses();
  // A StatusNotification of the connector was given up: its present status is queued again in
  // the next pass, once. A status queued again that way and given up too is not queued again;
  // the connector's next change or the next connection reports it.
  void status_given_up(std::int64_t connector_id);

  log::Logger& _log;
  ChargePoint& _cp;
  std::map<std::int64_t, bool> status_triggers;
  std::map<std::int64_t, LoopEvent> status_notification_disabled;
  // The pause after each pass.
  std::chrono::milliseconds pass_pause{std::chrono::seconds(CONNECTOR_STATUS_CHECK_TIME)};
  // Shared with each stop's completion, which may come after the manager is gone.
  std::shared_ptr<int> _stops_under_way = std::make_shared<int>(0);

 private:
  // Why a connector's present status goes out again in the next pass, changed or not.
  enum class Resend { present_status, after_give_up };
  std::map<std::int64_t, Resend> _resends;
  // The connectors whose newest queued status was queued again after a give-up.
  std::set<std::int64_t> _queued_again;
};

}  // namespace dcf::ocpp16
