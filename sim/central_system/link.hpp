#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dcf::sim::central_system {

// One open websocket connection's messages, whatever carries them: the sessions see only this,
// so that a connection over TLS is one more kind of link.
class Link {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~Link() = default;

  // The next message. On failure the code tells why: websocket::error::closed after a closing
  // handshake (its code in close_reason()), else what broke the connection.
  virtual boost::asio::awaitable<boost::system::error_code> read(Message& message) = 0;
  // One text message; the caller lets one write run at a time.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view text) = 0;
  // The closing handshake with `code`, bounded by the link's handshake time-out.
  virtual boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code) = 0;
  // The close frame that the peer sent, once read() gave websocket::error::closed.
  virtual boost::beast::websocket::close_reason close_reason() const = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void drop() = 0;
  // Called for every ping that the peer sends (the pong goes out by itself).
  virtual void on_ping(std::function<void()> observer) = 0;
};

// A websocket over plain TCP, its opening handshake done.
std::unique_ptr<Link> make_plain_link(
    boost::beast::websocket::stream<boost::beast::tcp_stream> stream);
// A websocket over TLS, its opening handshake done.
std::unique_ptr<Link> make_tls_link(
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream);

}  // namespace dcf::sim::central_system
