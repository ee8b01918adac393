#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace dcf::ocpp16 {

class ChargePoint;

// Sends the queued calls and hands every received frame to the router. Stand-in until the
// broker lands: the coroutines of the charge point's task list, doing nothing yet.
class CentralSystemMessageBroker {
 public:
  explicit CentralSystemMessageBroker(ChargePoint& chargepoint) : _cp(chargepoint) {}

  // Merges the profiles' route maps into the charge point's.
  void configure() {}

  boost::asio::awaitable<void> listener_loop() { co_return; }
  boost::asio::awaitable<void> outbound_message_loop() { co_return; }
  boost::asio::awaitable<void> clean_timed_out_calls() { co_return; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
