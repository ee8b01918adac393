#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp16/managers/connector_status_manager.hpp"
#include "ocpp16/managers/meter_values_manager.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The Core profile. Stand-in until the profile lands: it builds its two managers and offers the
// operations that the charge point's task list and TriggerMessage table name, doing nothing yet.
class Core {
 public:
  explicit Core(ChargePoint& chargepoint);
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "Core"; }

  // Builds the meter-values manager.
  void configure();

  // Entry points that any thread may call.
  void free_mode_start_transaction(std::int64_t /*conn_id*/,
                                   const std::optional<std::string>& /*id_tag*/) {}
  void local_rfid_read(const toolbox::Json& /*msg*/) {}
  void local_stop_transaction(const std::optional<std::string>& /*id_tag*/) {}

  boost::asio::awaitable<void> stop_transaction(std::int64_t /*conn_id*/) { co_return; }
  // One BootNotification of the station's data straight through the endpoint (not the queue):
  // the answer, the charger's clock set from it; none after a time-out or any other failure,
  // which it logs.
  boost::asio::awaitable<std::optional<ocpp::v16::call_result::BootNotificationPayload>>
  send_boot_notification();
  // Stops the transaction of the connector whose cached transaction has this id tag.
  boost::asio::awaitable<void> local_stop_transaction_async(std::optional<std::string> /*id_tag*/) {
    co_return;
  }
  boost::asio::awaitable<void> send_heartbeat() { co_return; }
  boost::asio::awaitable<void> heartbeat_loop() { co_return; }

  std::unique_ptr<ConnectorStatusManager> connector_status_manager;
  std::unique_ptr<MeterValuesManager> meter_values_manager;  // null until configure

 private:
  log::Logger& _log;
  ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
