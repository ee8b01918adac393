#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The answer that a queued call got, kept for the caller that waits for it.
struct CMSResult {
  OCPPMsg msg;                                   // the call that was sent
  std::optional<call_result::Payload> response;  // none after a CallError or when given up
  std::string repr() const;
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
  // the connection. A connection it finds ended is reported to the charge point at once, so that
  // a call waiting on it fails without waiting out its time-out.
  boost::asio::awaitable<void> listener_loop();
  // --- sending the queued calls ---

  // The hash of the last StartTransaction answer's transaction id per connector.
  static constexpr std::string_view TRANSACTION_IDS = "OCPP:outbound_transaction_ids";

  // Sends the queued calls one at a time, smallest uid first, while the gate is open; runs until
  // cancelled. A message that is not a transaction message is tried once: unanswered within its
  // time-out or refused, it is given up (moved to the dead letters; a Heartbeat dropped), so
  // that it holds back no other for longer. Transaction messages keep their order: the first
  // one whose try fails is tried again after TransactionMessageRetryInterval seconds times the
  // tries made so far (the other messages go meanwhile, the transaction messages after it wait),
  // and is given up only once the central system refused it (answered it with a CallError, or
  // with an answer that does not fit) TransactionMessageAttempts times, with an error line that
  // names its transaction; one it left unanswered is never given up while the link is up. A
  // CallError to any other message settles it. A message that can never go (a stop whose start
  // got no id) is given up at once. A StatusNotification given up has its connector's present
  // status queued again (ConnectorStatusManager::status_given_up).
  boost::asio::awaitable<void> outbound_message_loop();
  // Registered and connected.
  bool _can_send_msg() const;
  // A StopTransaction without id given the id of its connector's last StartTransaction answer,
  // dcf::ValueError when the id is not known; a MeterValues whose transactionId is 0 (sampled
  // before its transaction's start was answered) given that id too, or sent without one when
  // none is known; every other message unchanged.
  OCPPMsg _preprocess_msg(OCPPMsg msg, const std::map<std::int64_t, std::int64_t>& transaction_ids);
  // Queues the request and, unless `no_wait`, polls once a second (16 times at most) for its
  // final outcome: the answer, or a result without response for a CallError or a message given
  // up; none when it did not come in time.
  boost::asio::awaitable<std::optional<CMSResult>> process_call(
      OutboundPayload request, std::optional<std::int64_t> connector_id = std::nullopt,
      bool no_wait = false);
  template <OutboundRecord R>
  boost::asio::awaitable<std::optional<CMSResult>> process_call(
      R request, std::optional<std::int64_t> connector_id = std::nullopt, bool no_wait = false) {
    return process_call(outbound_payload(std::move(request)), connector_id, no_wait);
  }
  // How a waiting caller counts its 16 polls: all of them from the queueing on, or only those
  // while its call is out unanswered or nothing can be sent. The time the call waits for its turn
  // (behind other calls, or for its next try after a refusal) is not counted then, and each try
  // of it starts the count again.
  enum class Patience { from_queueing, from_sending };
  // Waits as process_call does for a request that the caller queued itself, with its result kept
  // (a request queued in one step with other changes of the store). Awaited right after the
  // queueing, with nothing suspending in between.
  boost::asio::awaitable<std::optional<CMSResult>> process_queued_call(
      std::string uid, std::string request_repr, Patience patience = Patience::from_queueing);
  // Whether the queued call `uid`, whose caller waits for its answer, waits for its turn: it is
  // not out now nor answered, and calls may go.
  bool waits_its_turn(const std::string& uid) const;
  // While the registration is pending the queue waits, yet a message that the central system
  // asked for by TriggerMessage may go: true then (and the connection open), and the message
  // goes out at once by send_triggered_directly, its answer only logged.
  bool sends_triggered_directly() const;
  boost::asio::awaitable<void> send_triggered_directly(call::Payload request);
  // A message that the queue cannot take (the persistent server refuses writes) goes out at once
  // once the station is registered and connected: true when sent and answered (a CallError
  // included), false when it cannot go or was not answered.
  bool sends_unqueued() const;
  boost::asio::awaitable<bool> send_unqueued(call::Payload request);
  // Queues the request from any thread; its answer is discarded.
  void process_call_oneshot(const OutboundPayload& request,
                            std::optional<std::int64_t> connector_id);
  // Forgets, every 5 s, the callers that gave up more than REQUEST_TTL ago.
  boost::asio::awaitable<void> clean_timed_out_calls();
  // The program's last moments: from now on the queue is sent without the pauses between its
  // messages, and the pause under way ends at once. On the loop.
  void hurry();

  log::Logger& _log;
  ChargePoint& _cp;
  OutboundMsgHandler msg_out;
  std::map<std::string, CMSResult> _call_results;
  std::set<std::pair<std::string, double>> _timed_out_requests;  // (uid, expiry, monotonic s)

 private:
  struct TryOutcome;
  // Connected, with the registration in `status`.
  bool _connected_with(ocpp::v16::RegistrationStatus status) const;
  // Sends at once, outside the queue, and logs the outcome under `caller`: true when answered.
  boost::asio::awaitable<bool> _call_directly(call::Payload request, std::string_view caller);
  void _merge_routes(ocpp::RouteMap profile_routes);
  boost::asio::awaitable<TryOutcome> _try_send(const OCPPMsg& queued,
                                               std::map<std::int64_t, std::int64_t>& ids);
  void _settle(const OCPPMsg& sent, const std::optional<call_result::Payload>& response,
               std::map<std::int64_t, std::int64_t>& ids);
  void _give_up(const OCPPMsg& msg, const std::string& reason, int tries,
                std::map<std::int64_t, std::int64_t>& ids);
  void _keep_result(const OCPPMsg& msg, std::optional<call_result::Payload> response);
  boost::asio::awaitable<std::optional<CMSResult>> _await_result(std::string uid,
                                                                 Patience patience);
  std::map<std::int64_t, std::int64_t> _load_transaction_ids();
  std::string _call_results_text() const;

  // The loop's pause, ended early by hurry(); the loop's own.
  boost::asio::awaitable<void> _pause(std::chrono::duration<double> span);

  std::set<std::string> _waiting;  // uids whose process_call polls now
  // The call out now, with the number of its try among all tries made.
  struct OutCall {
    std::string uid;
    std::uint64_t try_number;
  };
  std::optional<OutCall> _out;
  std::uint64_t _tries_made = 0;
  bool _hurry = false;
  bool _woken = false;                            // the pause was ended by hurry()
  boost::asio::steady_timer* _pausing = nullptr;  // the pause under way, if any
  redis_utils::RedisInterface _store;             // the persistent server, for the transaction ids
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
