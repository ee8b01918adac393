#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

namespace dcf::ocpp16 {

class ChargePoint;

// The status notifications of the connectors. Stand-in until the manager lands: the operations
// that the charge point's task list and TriggerMessage table name, doing nothing yet.
class ConnectorStatusManager {
 public:
  explicit ConnectorStatusManager(ChargePoint& chargepoint) : _cp(chargepoint) {}

  boost::asio::awaitable<void> trigger_status_notification(std::int64_t /*connector_id*/) {
    co_return;
  }
  boost::asio::awaitable<void> status_notification_loop() { co_return; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
