#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The answer that a queued call got, kept for the caller that waits for it.
struct CMSResult {
  OCPPMsg msg;                                   // the call that was sent
  std::optional<call_result::Payload> response;  // none after a CallError
};

// The charge point's one channel for OCPP traffic: assembles its routing table from the six
// profiles, reads every frame the central system sends and hands it to the router (requests to
// the profiles' handlers, answers to the call that waits for them), and sends the queued calls.
// Everything runs on the OCPP loop.
class CentralSystemMessageBroker {
 public:
  explicit CentralSystemMessageBroker(ChargePoint& chargepoint);

  // Merges the six profiles' route maps into the charge point's, in the profiles' order.
  void configure();
  // Merges one profile's routes: an entry of the profile replaces a whole entry of the same
  // action. A profile without a route table brings none.
  template <class Profile>
  void _create_profile_route_map(Profile& profile);

  // The only reader of the websocket; runs until cancelled, through every loss and reopening of
  // the connection.
  boost::asio::awaitable<void> listener_loop();
  boost::asio::awaitable<void> outbound_message_loop() { co_return; }
  boost::asio::awaitable<void> clean_timed_out_calls() { co_return; }

  log::Logger& _log;
  ChargePoint& _cp;
  OutboundMsgHandler msg_out;
  std::map<std::string, CMSResult> _call_results;
  std::set<std::pair<std::string, double>> _timed_out_requests;  // (uid, expiry, monotonic s)

 private:
  void _merge_routes(ocpp::RouteMap profile_routes);
};

template <class Profile>
void CentralSystemMessageBroker::_create_profile_route_map(Profile& profile) {
  if constexpr (requires { Profile::routes(); }) {
    _merge_routes(ocpp::create_route_map(profile));
  } else {
    _merge_routes({});
  }
}

}  // namespace dcf::ocpp16
