#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/async_lock.hpp"
#include "ocpp/async_queue.hpp"
#include "ocpp/connection.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/routing.hpp"
#include "toolbox/json.hpp"
#include "toolbox/wakeup.hpp"

namespace dcf::ocpp {

using toolbox::Json;

// An answer received for the outgoing side. For a text whose type and unique id can be read but
// not the rest, `unreadable` holds the failure of its reading and `frame` is a frame of that type
// that carries only the id.
struct ReceivedAnswer {
  Frame frame;
  std::exception_ptr unreadable;
};

// The OCPP-J endpoint of one charge point on one connection to its peer, the central system.
// It answers the peer's requests through its route map and writes every frame through _send;
// the station's own requests go out one at a time through the outgoing side. It knows no
// protocol version: a version's binding derives from it and names the version.
//
// Everything runs on the loop the endpoint is built for: received frames are handled strictly
// one after another, and while a handler runs no frame is read, so a handler never awaits an
// outgoing call of its own endpoint; work that must send requests in reaction to a request
// belongs in an after-hook, which runs as a task of its own once the answer is out. Every frame
// is logged at info level on the logger "ocpp", with its secrets masked.
class ChargePoint {
 public:
  // `connection` may be null and set later by the owner; `response_timeout` in seconds.
  ChargePoint(boost::asio::any_io_executor loop, std::string id,
              std::shared_ptr<Connection> connection, double response_timeout = 30);
  virtual ~ChargePoint() = default;
  ChargePoint(const ChargePoint&) = delete;
  ChargePoint& operator=(const ChargePoint&) = delete;

  // The class's own handlers: none. A derived class with a route table of its own builds its
  // map in its constructor (route_map = create_route_map(*this)).
  static RouteTable<ChargePoint> routes() { return {}; }

  // Reads frames and hands each to route_message until receiving fails (with that failure, the
  // connection reported ended first) or the task is cancelled.
  boost::asio::awaitable<void> start();

  // Handles one received text: a request is answered, an answer is queued for the outgoing
  // side whatever its unique id, and a text that is no OCPP-J frame is logged and dropped. A text
  // that cannot be read whole but whose type and unique id can is taken as a frame of that kind:
  // a request is answered with the error of its reading, an answer settles its call. A request
  // whose unique id is longer than UNIQUE_ID_MAX_CHARS is logged and dropped unanswered: no
  // answer may echo such an id. Bad input never fails it: only a failure of the connection (or
  // the task's cancellation) leaves.
  boost::asio::awaitable<void> route_message(std::string raw_msg);

  const boost::asio::any_io_executor& executor() const { return _loop; }
  const std::shared_ptr<Connection>& connection() const { return _connection; }
  // Sets or replaces the connection; a send in flight finishes on the connection it began on.
  void set_connection(std::shared_ptr<Connection> connection) {
    _connection = std::move(connection);
  }
  // The reader of `connection` found it closed or lost: no answer can come on it any more, so
  // the outgoing call that waits on it fails at once with ConnectionClosed, and so does one sent
  // on it later. A call on another connection waits on.
  void connection_ended(const std::shared_ptr<Connection>& connection);

  // The charge point's identity, shown in the log line of every frame.
  std::string id;
  // The handlers of incoming requests; the owner may replace or extend it at any time.
  RouteMap route_map;

 protected:
  // The protocol version whose schemas validate every payload ("1.6"); given by the binding.
  virtual std::string_view _ocpp_version() const = 0;
  // Whether `action` belongs to the version's message set: a request without a handler is then
  // answered NotSupported (recognised, not supported), any other one NotImplemented (not known).
  virtual bool _knows_action(std::string_view action) const = 0;

  // Answers one received request through its route entry; raises the OCPPError of a missing
  // route or handler (NotSupported, or NotImplemented for an action outside the version's set)
  // and of a failed validation, for route_message to answer.
  boost::asio::awaitable<void> _handle_call(Call& msg);

  // Logs the frame text ("<id>: send <text>") and sends it on the connection; a failure of the
  // connection (dcf::ConnectionError when there is none) reaches the caller.
  boost::asio::awaitable<void> _send(std::string message);

  // The outgoing call without records: `fields` is the request record's field dictionary
  // (snake_case names, null for a field without value), sent as `action` under `unique_id` (a
  // fresh one from _unique_id_generator when not given; the empty text counts as given). The
  // request is validated before the call lock is asked for, the answer once it came; the answer's
  // payload comes back with snake_case keys, or nullopt for a CallError when `suppress` (else its
  // OCPPError is raised). A CallError that cannot be read whole is such a refusal, raising the
  // error of its reading; a CallResult that cannot be read whole raises that error, as one that
  // fails its schema does. dcf::TimeoutError "Waited <n>s for response on <frame>." when no
  // answer came within the response time-out, ConnectionClosed "The connection ended before the
  // response on <frame>." at once when its connection ended first. One attempt: the request is
  // never sent twice.
  boost::asio::awaitable<std::optional<Json>> _call_fields(std::string action, Json fields,
                                                           bool suppress,
                                                           std::optional<std::string> unique_id);

  // The first answer (CallResult or CallError) taken from the response queue whose unique id is
  // `unique_id`, waiting at most `timeout` seconds from now: one fixed deadline on the steady
  // clock, which setting the wall clock does not move. Every other answer taken meanwhile is
  // logged and dropped. dcf::TimeoutError without text when the time is over, ConnectionClosed
  // without text once `sent_on` has ended. Used by the call that holds the call lock.
  boost::asio::awaitable<ReceivedAnswer> _get_specific_response(
      std::string unique_id, double timeout, std::shared_ptr<Connection> sent_on);

  boost::asio::any_io_executor _loop;
  double _response_timeout;
  std::shared_ptr<Connection> _connection;
  // Held by an outgoing call from before sending until its answer or time-out, so that at most
  // one call is outstanding; granted in the order asked. The incoming side never takes it.
  AsyncLock _call_lock;
  // Every CallResult and CallError received, in arrival order, for the outgoing side.
  AsyncQueue<ReceivedAnswer> _response_queue;
  // Wakes the waiting call when an answer came or a connection ended.
  toolbox::Wakeup _answer_or_end;
  // The connection whose end was reported last.
  std::weak_ptr<Connection> _ended_connection;
  // The unique id of an outgoing call that is given none: a random UUID by default.
  std::function<std::string()> _unique_id_generator;

 private:
  // _send for the answer to a request, its log line masking the request's secrets as well
  // (a CallError's details may quote the request).
  boost::asio::awaitable<void> _send_answer(std::string message, const Call& answered);
  boost::asio::awaitable<void> _write(std::string message);
  void _run_after_hook(const HookCall& hook, Json snake_case_payload, const Call& msg);
};

// The boundary between the wire's camelCase payload keys and the snake_case names of handlers
// and payload records.

// Each returns a new value of the kind it was given, maps and lists rebuilt at every depth in
// input order; anything else comes back as it is. Only keys change, never values. When two keys
// of one map convert to the same text, the entry stands in the place of the first with the value
// of the last.

// "chargePointVendor" -> "charge_point_vendor", "firmwareURL" -> "firmware_url",
// "phaseA" -> "phasea" (a final capital is not split off).
Json camel_to_snake_case(const Json& data);

// "charge_point_vendor" -> "chargePointVendor", "soc_limit" -> "SoCLimit" (every "soc" becomes
// "SoC", also inside a word), "_private" -> "Private".
Json snake_to_camel_case(const Json& data);

// The value without the map entries and list items that are null, at every depth; a map or list
// emptied that way stays.
Json remove_nones(const Json& data);

// A request's field dictionary as the payload of its frame: remove_nones(snake_to_camel_case(
// fields)), in one pass that moves the values instead of copying them.
Json to_wire_payload(Json fields);

}  // namespace dcf::ocpp
