#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ocpp16/handlers/outbound_msg_handler.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// Sends the queued calls and hands every received frame to the router. Stand-in until the
// broker lands: the coroutines of the charge point's task list, doing nothing yet, and the
// queueing of calls from other threads.
class CentralSystemMessageBroker {
 public:
  explicit CentralSystemMessageBroker(ChargePoint& chargepoint);

  // Merges the profiles' route maps into the charge point's.
  void configure() {}

  boost::asio::awaitable<void> listener_loop() { co_return; }
  boost::asio::awaitable<void> outbound_message_loop() { co_return; }
  boost::asio::awaitable<void> clean_timed_out_calls() { co_return; }

  // Queues `request` for the connector from any thread and returns at once; its answer is
  // neither awaited nor kept. Errors of the queue reach the caller.
  void process_call_oneshot(const OutboundPayload& request,
                            std::optional<std::int64_t> connector_id = std::nullopt);

  OutboundMsgHandler msg_out;  // the persistent queue of calls to send

 private:
  [[maybe_unused]] ChargePoint& _cp;
  log::Logger& _log;
};

}  // namespace dcf::ocpp16
