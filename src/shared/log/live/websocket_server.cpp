#include "log/live/websocket_server.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "log/line_rate.hpp"
#include "log/live/channel_publisher.hpp"
#include "log/live/live_log_ticket.hpp"
#include "log/log_config.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::log {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr auto kPollPause = std::chrono::milliseconds(200);
// Bounds on what a client can hold up: the opening request and handshake, each message sent, the
// closing handshake.
constexpr auto kHandshakeDeadline = std::chrono::seconds(5);
constexpr auto kSendDeadline = std::chrono::seconds(5);
constexpr auto kCloseDeadline = std::chrono::seconds(1);
// At a stop: how long the handlers are given to end by themselves, and how often that is looked at.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kStopStep = std::chrono::milliseconds(20);
constexpr auto kOwnLinePatience = std::chrono::milliseconds(500);
// How often a stream looks whether its session still lives.
constexpr auto kSessionCheck = std::chrono::seconds(1);

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    return se->code().message();
  }
  return e.what();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

WebSocketServer::WebSocketServer(std::string unix_socket_path, std::string host, uint16_t port,
                                 std::chrono::seconds refusal_lines_every, std::string process_name)
    : ChildProcess(std::move(process_name)),
      _logger(LogHandler::instance().get_logger("WebSocketServer")),
      _unix_socket_path(std::move(unix_socket_path)),
      _listen_host(std::move(host)),
      _listen_port(port),
      _refusals(refusal_lines_every) {}

WebSocketServer::~WebSocketServer() = default;

void WebSocketServer::run() {
  _logger.critical("Running WebSocketServer process");
  _ri = std::make_unique<redis_utils::RedisInterface>(_unix_socket_path);
  _ri->set_logger(&_logger);
  _channel = &ChannelPublisher::of(_unix_socket_path);
  asio::io_context ioc;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  bool served = false;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) {
          return;
        }
        _signal_handler(sig);
        // A signal whose handler was already queued when the server ended must not wait again:
        // the loop would never run out of work.
        if (!served) {
          signals.async_wait(on_signal);
        }
      };
  signals.async_wait(on_signal);
  unblock_stop_signals();
  asio::co_spawn(
      ioc,
      [this, &signals, &ioc, &served]() -> asio::awaitable<void> {
        co_await _start_server();
        served = true;
        signals.cancel();
        // Handlers that did not end even with their connections closed are abandoned.
        if (_connections > 0) {
          ioc.stop();
        }
      },
      asio::detached);
  ioc.run();
  _logger.critical("WebSocketServer process finished");
}

void WebSocketServer::_signal_handler(int sig) {
  _logger.info("Received " + signal_name(sig) + ". Stopping process gracefully ...");
  _stop_event = true;
  if (_acceptor) {
    boost::system::error_code ignored;
    _acceptor->close(ignored);
  }
}

// Registers a connection's stream while its handler runs, so that a stop can close it.
class WebSocketServer::OpenConnection {
 public:
  OpenConnection(WebSocketServer& server, beast::tcp_stream& stream)
      : _server(server), _stream(stream) {
    _server._open.insert(&_stream);
    ++_server._connections;
  }
  ~OpenConnection() {
    _server._open.erase(&_stream);
    --_server._connections;
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  WebSocketServer& _server;
  beast::tcp_stream& _stream;
};

asio::awaitable<void> WebSocketServer::_start_server() {
  try {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    tcp::endpoint endpoint(asio::ip::make_address(_listen_host), _listen_port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    _acceptor = &acceptor;
    co_await _accept_loop(acceptor);
    _acceptor = nullptr;
    co_await _close_connections();
  } catch (const std::exception& e) {
    _acceptor = nullptr;
    _logger.error("Server error: " + error_text(e));
  }
}

asio::awaitable<void> WebSocketServer::_close_connections() {
  // The handlers see the stop before their next poll and close their connections themselves; a
  // handler held up by its client (a request never finished, a send or a close never taken) has
  // its connection closed under it.
  const auto wait_for_handlers =
      [this](std::chrono::milliseconds patience) -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (_connections > 0 && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(kStopStep);
    }
  };
  co_await wait_for_handlers(kStopGrace);
  for (beast::tcp_stream* stream : _open) {
    stream->close();
  }
  co_await wait_for_handlers(kStopGrace);
}

asio::awaitable<void> WebSocketServer::_accept_loop(tcp::acceptor& acceptor) {
  while (!_stop_event) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (_stop_event) {
        break;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        throw boost::system::system_error(ec);
      }
      continue;  // a connection that failed before it was accepted
    }
    asio::co_spawn(
        acceptor.get_executor(),
        [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          try {
            co_await handle_websocket_connection(std::move(s));
          } catch (...) {
          }
        },
        asio::detached);
  }
}

std::optional<std::string> WebSocketServer::refusal_of(
    const http::request<http::string_body>& request, std::string& session) const {
  const std::string ticket = ticket_of_target(request.target());
  if (ticket.empty()) {
    return "no ticket";
  }
  const std::optional<LiveLogTicket> issued = redeem_live_log_ticket(*_ri, ticket);
  if (!issued) {
    return "no valid ticket";
  }
  const auto origin = request.find(http::field::origin);
  if (origin == request.end() || std::string_view(origin->value()) != issued->origin) {
    return "the opening does not come from the set-up page the ticket was issued to";
  }
  if (!live_log_session_lives(*_ri, issued->session)) {
    return "the session the ticket was issued to has ended";
  }
  session = issued->session;
  return std::nullopt;
}

asio::awaitable<void> WebSocketServer::handle_websocket_connection(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  beast::tcp_stream& stream = beast::get_lowest_layer(ws);
  const OpenConnection open(*this, stream);
  std::string peer;
  {
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  // The opening handshake, within one deadline; a client that does not complete it is dropped.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  stream.expires_after(kHandshakeDeadline);
  co_await http::async_read(stream, buffer, request, asio::use_awaitable);
  std::string session;
  if (const std::optional<std::string> refusal = refusal_of(request, session)) {
    // Anyone can open: such lines are bounded.
    if (const std::optional<std::size_t> held_back = _refusals.allow()) {
      _logger.warning("Refused the live log to " + peer + ": " + *refusal +
                      held_back_text(*held_back));
    }
    http::response<http::string_body> answer{http::status::forbidden, request.version()};
    answer.set(http::field::content_type, "text/plain");
    answer.body() = "The live log is open to a logged-in set-up page only.\n";
    answer.keep_alive(false);
    answer.prepare_payload();
    co_await http::async_write(stream, answer, asio::use_awaitable);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  co_await ws.async_accept(request, asio::use_awaitable);
  stream.expires_never();
  ws.text(true);
  const std::string& connection = peer;
  // The path without its query, which held the ticket.
  const std::string_view target = request.target();
  _logger.info("Handling websocket " + connection +
               " connection, path: " + std::string(target.substr(0, target.find('?'))));
  // The line above goes out on the channel before this client's subscription exists, so that it
  // reaches the other clients only (bounded: a stalled server must not hold the client up).
  const auto published_until = std::chrono::steady_clock::now() + kOwnLinePatience;
  while (!_channel->idle() && std::chrono::steady_clock::now() < published_until) {
    co_await sleep_for(kStopStep);
  }
  try {
    redis_utils::PubSub subscription =
        _ri->client().pubsub(redis_utils::PubSubOptions{.ignore_subscribe_messages = true});
    subscription.subscribe(REDIS_CHANNEL);
    auto session_checked = std::chrono::steady_clock::now();
    while (!_stop_event) {
      if (std::chrono::steady_clock::now() - session_checked >= kSessionCheck) {
        if (!live_log_session_lives(*_ri, session)) {
          _logger.info("The set-up session of websocket " + connection + " has ended");
          break;
        }
        session_checked = std::chrono::steady_clock::now();
      }
      std::optional<redis_utils::Message> item = subscription.get_message(0.0);
      if (!item) {
        co_await sleep_for(kPollPause);
        continue;
      }
      if (item->type == "message") {
        // A client that stops reading fails its stream instead of holding the handler for ever.
        stream.expires_after(kSendDeadline);
        co_await ws.async_write(asio::buffer(item->data), asio::use_awaitable);
        stream.expires_never();
      }
    }
  } catch (const std::exception& e) {
    _logger.info("handle_websocket_connection exception: " + error_text(e));
  }
  _logger.info("Closing websocket " + connection);
  // Without a bound, a close that the client never answers would hold up the stop.
  stream.expires_after(kCloseDeadline);
  auto [ec] =
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace dcf::log
