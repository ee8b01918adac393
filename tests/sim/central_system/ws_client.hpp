#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dcf::testing {

// A bare websocket client standing for the charge point: it sends and reads texts as given.
// Every operation is bounded by a patience, so a silent peer fails the test instead of holding
// it.
class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to 127.0.0.1:port and opens the websocket at `path`, offering `subprotocols` (none
  // when empty) with `headers` added. Throws boost::system::system_error when it cannot.
  WsClient(std::uint16_t port, const std::string& path,
           std::vector<std::string> subprotocols = {"ocpp1.6"}, const Headers& headers = {});

  // The subprotocol that the server selected; empty for none.
  const std::string& protocol() const { return _protocol; }

  void send(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message; nullopt when none came within `patience` or the connection ended
  // (ended() tells which).
  std::optional<std::string> receive(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // The closing handshake with `code`.
  void close(std::uint16_t code = 1000);
  // Ends the connection without a closing handshake.
  void drop();
  // What ended the connection (websocket::error::closed after a closing handshake).
  boost::system::error_code ended() const { return _ended; }
  // The close frame the server sent.
  boost::beast::websocket::close_reason close_reason() const { return _ws.reason(); }

 private:
  template <typename Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds patience);

  boost::asio::io_context _io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> _ws;
  boost::beast::flat_buffer _buffer;
  std::string _protocol;
  boost::system::error_code _ended;
};

}  // namespace dcf::testing
