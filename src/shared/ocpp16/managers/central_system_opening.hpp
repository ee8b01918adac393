// What the opening of the central system's websocket shares between its steps: the deadline, the
// failure it raises, and the open link under CentralSystemWebSocket. The plain and the TLS link
// are each built in a file of their own (central_system_plain_link.cpp,
// central_system_tls_link.cpp): the websocket code of each kind of stream is most of the compile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ocpp16/managers/central_system_websocket.hpp"

namespace dcf::ocpp16 {

// The open websocket, plain or TLS.
struct CentralSystemWebSocket::Impl {
  virtual ~Impl() = default;
  virtual boost::asio::awaitable<std::string> recv() = 0;
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
  // Begins the closing handshake with `code`.
  virtual boost::asio::awaitable<void> close(boost::beast::websocket::close_code code) = 0;
  // Closes the TCP connection at once.
  virtual void abort() = 0;
  virtual bool is_open() = 0;
};

namespace opening {

// Ends the opening on its deadline by closing what it waits on; `fired` tells the failure that
// follows from a failure of its own.
struct OpeningDeadline {
  boost::asio::steady_timer timer;
  bool fired = false;
  std::function<void()> on_fire;  // closes what the opening waits on at the moment
};

// Whether the host is an IPv4 or IPv6 address rather than a name.
bool is_ip_address(const std::string& host);
void close_quietly(boost::asio::ip::tcp::socket& socket);
// The error's message with its category and value.
std::string system_message(const boost::system::error_code& ec);
// The failure of the opening's `step`: dcf::TimeoutError once the deadline fired, the
// cancellation as such, otherwise dcf::OSError.
[[noreturn]] void fail_opening(const boost::system::error_code& ec, const OpeningDeadline& deadline,
                               bool cancelled, std::string_view step);

// The websocket handshake (and before it the TLS handshake) over the connected TCP stream.
boost::asio::awaitable<std::unique_ptr<CentralSystemWebSocket::Impl>> open_plain_link(
    boost::beast::tcp_stream tcp_stream, const WebSocketUri& uri,
    const ConnectionSettings& settings, OpeningDeadline& deadline);
boost::asio::awaitable<std::unique_ptr<CentralSystemWebSocket::Impl>> open_tls_link(
    boost::beast::tcp_stream tcp_stream, const WebSocketUri& uri,
    const ConnectionSettings& settings, OpeningDeadline& deadline);

}  // namespace opening
}  // namespace dcf::ocpp16
