/*
 * Runs the websocket handshake over an already connected TCP stream and hands the open websocket
 * back as a link, all within the caller's deadline.
 */
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ocpp16/managers/central_system_link.hpp"

namespace dcf::ocpp16::opening {

boost::asio::awaitable<std::unique_ptr<CentralSystemWebSocket::Impl>> open_plain_link(
    boost::beast::tcp_stream tcp_stream, const WebSocketUri& uri,
    const ConnectionSettings& settings, OpeningDeadline& deadline) {
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(tcp_stream));
  deadline.on_fire = [&ws] { close_quietly(boost::beast::get_lowest_layer(ws).socket()); };
  set_keep_alive(ws, settings);
  auto handshaking = websocket_handshake(ws, uri, settings, deadline);
  co_await std::move(handshaking);
  // Cleared before the move: on_fire refers to the local ws, which is about to be emptied and
  // destroyed.
  deadline.on_fire = nullptr;
  co_return std::make_unique<LinkOver<boost::beast::tcp_stream>>(std::move(ws));
}

}  // namespace dcf::ocpp16::opening
