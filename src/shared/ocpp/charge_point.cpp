#include "ocpp/charge_point.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "log/logger.hpp"
#include "ocpp/cancellation.hpp"
#include "ocpp/frame_redaction.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"
#include "toolbox/uuid.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// call below takes its arguments from variables and is awaited in a statement of its own.

namespace dcf::ocpp {

namespace asio = boost::asio;

namespace {

log::Logger& LOG = log::get_logger("ocpp");

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return log::describe_current_exception();
  }
}

// What leaves route_message: a failure of the connection, or the cancellation of the task.
bool is_connection_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const dcf::ConnectionError&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

CallError call_error_for(const Call& call, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return call.create_call_error(error);
  } catch (...) {
    return call.create_call_error(std::runtime_error("not a standard exception"));
  }
}

// NotSupported for an action of the version's set, NotImplemented for any other.
[[noreturn]] void throw_no_handler(const Call& call, bool known_action) {
  Json details = Json::object();
  details["cause"] = "No handler for " + toolbox::py_str(call.action) + " registered.";
  if (known_action) {
    throw NotSupportedError(std::nullopt, std::move(details));
  }
  throw NotImplementedError(std::nullopt, std::move(details));
}

// The error of reading a frame with its cause alone, cut, for the peer's answer or the waiting
// call: the text it was read from may be large and may hold a secret that no structure shows.
std::unique_ptr<OCPPError> with_cause_only(const OCPPError& error) {
  Json details = Json::object();
  if (const auto cause = error.details().find("cause");
      error.details().is_object() && cause != error.details().end()) {
    details["cause"] = *cause;
  }
  for (const OCPPErrorType& type : OCPP_ERROR_TYPES) {
    if (type.code == error.error_code()) {
      return type.make(error.description(), excerpt_texts(std::move(details)));
    }
  }
  return std::make_unique<InternalError>(std::nullopt, excerpt_texts(std::move(details)));
}

// Whether a received request's id may be echoed in its answer; one that is too long is logged,
// and the request is dropped unanswered: an answer under a cut id would answer no request.
bool fits_unique_id(const std::string& unique_id, std::string_view raw_msg) {
  if (toolbox::utf8::code_points(unique_id) <= UNIQUE_ID_MAX_CHARS) {
    return true;
  }
  if (LOG.is_enabled_for(log::ERROR)) {
    LOG.error("Dropping a request whose unique id is longer than " +
              std::to_string(UNIQUE_ID_MAX_CHARS) + " characters, unanswered: '" +
              excerpt(FrameSecrets::of_text(raw_msg).mask(unique_id)) + "'");
  }
  return false;
}

FrameSecrets secrets_of(const Call& call) {
  return FrameSecrets(Json::array({call.unique_id, call.action, call.payload}));
}

// "<what> '<the request>'" at error level with the failure, the request's secrets masked.
void log_failure(std::string_view what, const Call& call, const std::exception_ptr& failure) {
  if (!LOG.is_enabled_for(log::ERROR)) {
    return;
  }
  const FrameSecrets secrets = secrets_of(call);
  std::string message(what);
  message += " '";
  message += excerpt(secrets.mask(call.repr()));
  message += "'";
  LOG.exception_described(message, excerpt(secrets.mask(describe(failure))));
}

}  // namespace

ChargePoint::ChargePoint(asio::any_io_executor loop, std::string id,
                         std::shared_ptr<Connection> connection, double response_timeout)
    : id(std::move(id)),
      _loop(std::move(loop)),
      _response_timeout(response_timeout),
      _connection(std::move(connection)),
      _unique_id_generator(&toolbox::new_uuid4) {
  route_map = create_route_map(*this);
}

asio::awaitable<void> ChargePoint::start() {
  for (;;) {
    const std::shared_ptr<Connection> connection = _connection;
    if (!connection) {
      throw dcf::ConnectionError("No connection to receive from");
    }
    std::string message;
    try {
      auto receiving = connection->recv();
      message = co_await std::move(receiving);
    } catch (const dcf::ConnectionError&) {
      connection_ended(connection);
      throw;
    }
    if (LOG.is_enabled_for(log::INFO)) {
      LOG.info(id + ": receive message " + excerpt(redact_frame_text(message)));
    }
    auto routing = route_message(std::move(message));
    co_await std::move(routing);
  }
}

asio::awaitable<void> ChargePoint::route_message(std::string raw_msg) {
  std::optional<Frame> frame;
  std::optional<std::string> refused_answer;
  try {
    frame = unpack(raw_msg);
  } catch (const OCPPError& error) {
    if (LOG.is_enabled_for(log::ERROR)) {
      const FrameSecrets secrets = FrameSecrets::of_text(raw_msg);
      LOG.exception_described(
          "Unable to parse message: '" + excerpt(redact_frame_text(raw_msg)) +
              "', it doesn't seem to be valid OCPP: " + excerpt(secrets.mask(error.what())),
          excerpt(secrets.mask(log::describe_current_exception())));
    }
    std::optional<FrameHead> head = readable_head(raw_msg);
    if (head && head->type == MessageType::Call) {
      // A request whose id can be read is answered, so that the peer need not wait for its
      // time-out.
      if (fits_unique_id(head->unique_id, raw_msg)) {
        const std::unique_ptr<OCPPError> refusal = with_cause_only(error);
        refused_answer = CallError{std::move(head->unique_id), Json(refusal->error_code()),
                                   Json(refusal->description()), refusal->details()}
                             .to_json();
      }
    } else if (head) {
      // An answer whose id can be read settles its call at once, with the failure of its reading.
      Json id(std::move(head->unique_id));
      Frame stand_in = head->type == MessageType::CallError
                           ? Frame(CallError{std::move(id), nullptr, nullptr, std::nullopt})
                           : Frame(CallResult{std::move(id), nullptr});
      std::exception_ptr failure;
      try {
        with_cause_only(error)->raise();
      } catch (const OCPPError&) {
        failure = std::current_exception();
      }
      _response_queue.push(ReceivedAnswer{std::move(stand_in), std::move(failure)});
      _answer_or_end.notify();
    }
  }
  if (refused_answer) {
    auto sending = _send(std::move(*refused_answer));
    co_await std::move(sending);
    co_return;
  }
  if (!frame) {
    co_return;
  }
  Call* call = std::get_if<Call>(&*frame);
  if (call == nullptr) {
    _response_queue.push(ReceivedAnswer{std::move(*frame), nullptr});
    _answer_or_end.notify();
    co_return;
  }
  if (call->unique_id.is_string() &&
      !fits_unique_id(call->unique_id.get_ref<const std::string&>(), raw_msg)) {
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto handling = _handle_call(*call);
    co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_return;
  }
  if (is_connection_failure(failure)) {
    std::rethrow_exception(failure);
  }
  log_failure("Error while handling request", *call, failure);
  std::string answer = call_error_for(*call, failure).to_json();
  auto sending = _send_answer(std::move(answer), *call);
  co_await std::move(sending);
}

asio::awaitable<void> ChargePoint::_handle_call(Call& msg) {
  // Nothing is awaited until the handler runs, so the entry cannot change under these reads.
  const auto route = msg.action.is_string()
                         ? route_map.find(msg.action.get_ref<const std::string&>())
                         : route_map.end();
  const bool known_action =
      msg.action.is_string() && _knows_action(msg.action.get_ref<const std::string&>());
  if (route == route_map.end()) {
    throw_no_handler(msg, known_action);
  }
  const RouteEntry& entry = route->second;
  const bool skip_schema_validation = entry.on_action && entry.on_action->skip_schema_validation;
  if (!skip_schema_validation) {
    validate_payload(msg, _ocpp_version());
  }
  Json snake_case_payload = camel_to_snake_case(msg.payload);
  if (!entry.on_action) {
    throw_no_handler(msg, known_action);
  }
  // Kept apart from the route map, which the owner may change while the handler runs.
  std::optional<HookCall> hook = entry.after_action;
  asio::awaitable<Json> answering = hook ? entry.on_action->call(snake_case_payload)
                                         : entry.on_action->call(std::move(snake_case_payload));

  std::exception_ptr failure;
  Json answer;
  try {
    answer = co_await std::move(answering);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (is_cancellation(failure) || cancellation.cancelled() != asio::cancellation_type::none) {
      std::rethrow_exception(failure);  // a cancelled handler gets no answer
    }
    log_failure("Error while handling request", msg, failure);
    std::string error = call_error_for(msg, failure).to_json();
    auto sending = _send_answer(std::move(error), msg);
    co_await std::move(sending);
    co_return;
  }

  Json response_payload = snake_to_camel_case(remove_nones(answer));
  CallResult response = msg.create_call_result(std::move(response_payload));
  if (!skip_schema_validation) {
    validate_payload(response, _ocpp_version());
  }
  std::string text = response.to_json();
  auto sending = _send_answer(std::move(text), msg);
  co_await std::move(sending);

  if (hook) {
    _run_after_hook(*hook, std::move(snake_case_payload), msg);
  }
}

void ChargePoint::_run_after_hook(const HookCall& hook, Json snake_case_payload, const Call& msg) {
  std::optional<asio::awaitable<void>> task;
  try {
    task = hook(std::move(snake_case_payload));
  } catch (...) {
    log_failure("Error in the after-hook of request", msg, std::current_exception());
    return;
  }
  if (!task) {
    return;
  }
  asio::co_spawn(_loop, std::move(*task), [call = msg](const std::exception_ptr& failure) {
    if (failure) {
      log_failure("Error in the after-hook of request", call, failure);
    }
  });
}

asio::awaitable<void> ChargePoint::_send(std::string message) {
  if (LOG.is_enabled_for(log::INFO)) {
    LOG.info(id + ": send " + excerpt(redact_frame_text(message)));
  }
  auto writing = _write(std::move(message));
  co_await std::move(writing);
}

asio::awaitable<void> ChargePoint::_send_answer(std::string message, const Call& answered) {
  if (LOG.is_enabled_for(log::INFO)) {
    LOG.info(id + ": send " + excerpt(secrets_of(answered).mask(redact_frame_text(message))));
  }
  auto writing = _write(std::move(message));
  co_await std::move(writing);
}

void ChargePoint::connection_ended(const std::shared_ptr<Connection>& connection) {
  _ended_connection = connection;
  _answer_or_end.notify();
}

asio::awaitable<void> ChargePoint::_write(std::string message) {
  const std::shared_ptr<Connection> connection = _connection;
  if (!connection) {
    throw dcf::ConnectionError("No connection to send on");
  }
  auto sending = connection->send(std::move(message));
  co_await std::move(sending);
}

}  // namespace dcf::ocpp
