#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

namespace dcf::ocpp16 {

class ChargePoint;

// Keeps the websocket to the central system open and registers the station. Stand-in until the
// manager lands: the coroutines of the charge point's task list, doing nothing yet.
class CentralSystemConnectionManager {
 public:
  explicit CentralSystemConnectionManager(ChargePoint& chargepoint) : _cp(chargepoint) {}

  // Registered and open; none without a connection object: not connected yet.
  std::optional<bool> connection_ok() const { return false; }

  boost::asio::awaitable<void> handle_boot_notification() { co_return; }
  boost::asio::awaitable<void> csms_connection_manager() { co_return; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
