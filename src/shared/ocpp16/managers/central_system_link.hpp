// The open link over a websocket of either kind of stream, and the steps of the opening that both
// kinds take; included by the files of each kind only.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ocpp/websocket_connection.hpp"
#include "ocpp16/managers/central_system_opening.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16::opening {

// The link's operations are compiled once for each kind of stream, in a file of their own
// (central_system_plain_io.cpp, central_system_tls_io.cpp), apart from that kind's opening.
template <class Stream>
class LinkOver final : public CentralSystemWebSocket::Impl {
 public:
  explicit LinkOver(boost::beast::websocket::stream<Stream> ws);

  boost::asio::awaitable<std::string> recv() override;
  boost::asio::awaitable<void> send(std::string text) override;
  boost::asio::awaitable<void> close(boost::beast::websocket::close_code code) override;
  void abort() override;
  bool is_open() override;

 private:
  ocpp::WebSocketConnection<Stream> _link;
};

template <class Stream>
LinkOver<Stream>::LinkOver(boost::beast::websocket::stream<Stream> ws) : _link(std::move(ws)) {}

template <class Stream>
boost::asio::awaitable<std::string> LinkOver<Stream>::recv() {
  return _link.recv();
}

template <class Stream>
boost::asio::awaitable<void> LinkOver<Stream>::send(std::string text) {
  return _link.send(std::move(text));
}

template <class Stream>
boost::asio::awaitable<void> LinkOver<Stream>::close(boost::beast::websocket::close_code code) {
  return _link.close(code);
}

template <class Stream>
void LinkOver<Stream>::abort() {
  close_quietly(boost::beast::get_lowest_layer(_link.stream()).socket());
}

template <class Stream>
bool LinkOver<Stream>::is_open() {
  return _link.stream().is_open();
}

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
extern template class LinkOver<boost::beast::tcp_stream>;
extern template class LinkOver<TlsStream>;

template <class Stream>
boost::asio::awaitable<void> websocket_handshake(boost::beast::websocket::stream<Stream>& ws,
                                                 const WebSocketUri& uri,
                                                 const ConnectionSettings& settings,
                                                 OpeningDeadline& deadline) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  ws.set_option(websocket::stream_base::decorator([&settings](websocket::request_type& request) {
    std::string offered;
    for (const std::string& protocol : settings.subprotocols) {
      offered += (offered.empty() ? "" : ", ") + protocol;
    }
    request.set(beast::http::field::sec_websocket_protocol, offered);
    if (settings.authorization) {
      request.set(beast::http::field::authorization, *settings.authorization);
    }
  }));
  websocket::response_type response;
  const std::string host = uri.host_header();
  auto handshaking =
      ws.async_handshake(response, host, uri.target, asio::as_tuple(asio::use_awaitable));
  const auto [ec] = co_await std::move(handshaking);
  if (!ec) {
    // A subprotocol the station never offered would be spoken wrongly: the connection fails.
    const auto selected = response.find(beast::http::field::sec_websocket_protocol);
    if (selected != response.end() &&
        std::find(settings.subprotocols.begin(), settings.subprotocols.end(),
                  std::string_view(selected->value())) == settings.subprotocols.end()) {
      throw InvalidStatusCode("invalid opening handshake: the server selected the subprotocol " +
                              toolbox::py_repr_str(selected->value()) + ", which was not offered");
    }
    co_return;
  }
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
  if (!deadline.fired && !cancelled && ec.category() == websocket::make_error_code({}).category()) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      throw InvalidStatusCode("server rejected WebSocket connection: HTTP " +
                              std::to_string(response.result_int()));
    }
    throw InvalidStatusCode("invalid opening handshake: " + ec.message());
  }
  fail_opening(ec, deadline, cancelled, "websocket handshake");
}

// Quiet for the ping interval: a ping; quiet for a further interval: closed.
template <class Stream>
void set_keep_alive(boost::beast::websocket::stream<Stream>& ws,
                    const ConnectionSettings& settings) {
  namespace websocket = boost::beast::websocket;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  if (settings.ping_interval > 0) {
    timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(2 * settings.ping_interval));
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }
  ws.set_option(timeouts);
}

}  // namespace dcf::ocpp16::opening
