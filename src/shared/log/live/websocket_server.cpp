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
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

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
                                 std::string process_name)
    : ChildProcess(std::move(process_name)),
      _logger(LogHandler::instance().get_logger("WebSocketServer")),
      _unix_socket_path(std::move(unix_socket_path)),
      _listen_host(std::move(host)),
      _listen_port(port) {}

WebSocketServer::~WebSocketServer() = default;

void WebSocketServer::run() {
  _logger.critical("Running WebSocketServer process");
  _ri = std::make_unique<redis_utils::RedisInterface>(_unix_socket_path);
  _ri->set_logger(&_logger);
  asio::io_context ioc;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) {
          return;
        }
        _signal_handler(sig);
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  unblock_stop_signals();
  asio::co_spawn(
      ioc,
      [this, &signals]() -> asio::awaitable<void> {
        co_await _start_server();
        signals.cancel();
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
    // The handlers see the stop before their next poll, close their connections and end.
    while (_connections > 0) {
      co_await sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    _acceptor = nullptr;
    _logger.error("Server error: " + error_text(e));
  }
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
    ++_connections;
    asio::co_spawn(
        acceptor.get_executor(),
        [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          try {
            co_await handle_websocket_connection(std::move(s));
          } catch (...) {
          }
          --_connections;
        },
        asio::detached);
  }
}

asio::awaitable<void> WebSocketServer::handle_websocket_connection(tcp::socket socket) {
  // The opening handshake; a client that does not complete it is simply dropped.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  websocket::stream<tcp::socket> ws(std::move(socket));
  std::string peer;
  {
    boost::system::error_code ec;
    auto remote = beast::get_lowest_layer(ws).remote_endpoint(ec);
    peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  co_await http::async_read(beast::get_lowest_layer(ws), buffer, request, asio::use_awaitable);
  // Without a bound, a close that the client never answers would hold up the stop.
  websocket::stream_base::timeout limits{std::chrono::seconds(5), websocket::stream_base::none(),
                                         false};
  ws.set_option(limits);
  co_await ws.async_accept(request, asio::use_awaitable);
  ws.text(true);
  const std::string& connection = peer;
  _logger.info("Handling websocket " + connection +
               " connection, path: " + std::string(request.target()));
  try {
    redis_utils::PubSub subscription =
        _ri->client().pubsub(redis_utils::PubSubOptions{.ignore_subscribe_messages = true});
    subscription.subscribe(REDIS_CHANNEL);
    while (!_stop_event) {
      std::optional<redis_utils::Message> item = subscription.get_message(0.0);
      if (!item) {
        co_await sleep_for(kPollPause);
        continue;
      }
      if (item->type == "message") {
        co_await ws.async_write(asio::buffer(item->data), asio::use_awaitable);
      }
    }
  } catch (const std::exception& e) {
    _logger.info("handle_websocket_connection exception: " + error_text(e));
  }
  _logger.info("Closing websocket " + connection);
  auto [ec] =
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace dcf::log
