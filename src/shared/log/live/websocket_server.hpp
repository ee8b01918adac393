#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "log/child_process.hpp"
#include "log/line_rate.hpp"
#include "log/logger.hpp"

namespace dcf::redis_utils {
class RedisInterface;
}

namespace dcf::log {
class ChannelPublisher;

// The live log server: a child process that streams every line published on the "logs" channel
// to each WebSocket client, one text message per line, from the moment the client's own
// subscription exists. A client is a logged-in set-up page: its opening request brings a ticket
// that the set-up server issued (live_log_ticket.hpp), from the page's origin, while the page's
// session lives; any other opening is answered 403 and logged (at most one line in
// REFUSAL_LINES_EVERY, with the count of those not logged). A stream ends within a second or so of
// its session's end. It never reads what clients send. SIGINT and SIGTERM stop it: every open
// connection is closed (by its handler, or under a handler that its client holds up) and the
// process ends. The opening handshake, each send and the close have deadlines of their own.
class WebSocketServer : public ChildProcess {
 public:
  static constexpr const char* _host = "0.0.0.0";
  static constexpr uint16_t _port = 8765;

  // The most refusals logged: one line in this time.
  static constexpr std::chrono::seconds REFUSAL_LINES_EVERY{10};

  // `host`, `port` and `refusal_lines_every` other than the defaults are for tests.
  explicit WebSocketServer(std::string unix_socket_path, std::string host = _host,
                           uint16_t port = _port,
                           std::chrono::seconds refusal_lines_every = REFUSAL_LINES_EVERY,
                           std::string process_name = "WebSocketServer");
  ~WebSocketServer() override;

 protected:
  void run() override;

 private:
  class OpenConnection;
  boost::asio::awaitable<void> _start_server();
  boost::asio::awaitable<void> _close_connections();
  boost::asio::awaitable<void> _accept_loop(boost::asio::ip::tcp::acceptor& acceptor);
  boost::asio::awaitable<void> handle_websocket_connection(boost::asio::ip::tcp::socket socket);
  // Why an opening request may not have the stream; none when it brings an unused ticket from
  // the origin the ticket was issued to while the ticket's session lives, whose id is then set
  // in `session` (the ticket is used up either way).
  std::optional<std::string> refusal_of(
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      std::string& session) const;
  void _signal_handler(int sig);

  Logger& _logger;
  std::string _unix_socket_path;
  std::unique_ptr<redis_utils::RedisInterface> _ri;  // made in the child only
  bool _stop_event = false;                          // set by _signal_handler only
  std::string _listen_host;
  uint16_t _listen_port;
  int _connections = 0;                       // handlers still running
  std::set<boost::beast::tcp_stream*> _open;  // their connections
  boost::asio::ip::tcp::acceptor* _acceptor = nullptr;
  ChannelPublisher* _channel = nullptr;  // this process's outlet to the channel, in the child
  LineRate _refusals;                    // of the refusals' lines
};

}  // namespace dcf::log
