#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocpp/connection.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp16 {

// The failures of an opening that the connection loop tells apart. A time-out is
// dcf::TimeoutError, an error of the network, the name resolution or TLS dcf::OSError.
class InvalidURI : public dcf::ValueError {
 public:
  using dcf::ValueError::ValueError;
};
class InvalidStatusCode : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// A "ws" or "wss" URI taken apart.
struct WebSocketUri {
  bool secure = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "80" or "443" unless the URI names one
  std::string target;  // the path with its query, "/" at least
  // The Host header's value: the host, with the port when it is not the scheme's own.
  std::string host_header() const;
};

// InvalidURI "<uri> isn't a valid URI" for anything but ws[s]://host[:port][/path].
WebSocketUri parse_websocket_uri(std::string_view uri);

// What the opening uses. Its text form, for the attempt's log line, shows the Authorization
// header's value masked.
struct ConnectionSettings {
  std::vector<std::string> subprotocols{"ocpp1.6"};
  // Seconds of quiet before a ping; the connection is closed when a further interval passes
  // without a sign of the peer. 0 (or none) sends no pings.
  double ping_interval = 20;
  std::string ping_interval_text = "20";  // the key's value as read, for the text form
  // Secure connections only: the CA file to verify the server against (the system's store when
  // the file does not exist) and the Authorization header.
  std::optional<std::string> ca_file;
  std::optional<std::string> authorization;

  std::string text() const;
};

// The longest an opening may take: resolution, TCP, TLS and the websocket handshake together.
inline constexpr std::chrono::seconds OPENING_TIMEOUT{10};

// The connection to the central system: the message layer's connection over an open websocket,
// plain or TLS, with its open flag readable from any thread.
class CentralSystemWebSocket : public ocpp::Connection {
 public:
  ~CentralSystemWebSocket() override;

  boost::asio::awaitable<std::string> recv() override;
  boost::asio::awaitable<void> send(std::string text) override;
  // The closing handshake, with code 1000 (normal closure) or 1001 (going away: the station
  // stops); nothing when already closed.
  enum class Closure { normal, going_away };
  boost::asio::awaitable<void> close(Closure closure = Closure::normal);
  // Drops the TCP connection at once, without a closing handshake.
  void abort();

  // Whether the websocket is still open, as last seen on the loop; any thread.
  bool is_open() const { return _open.load(); }
  // Reads the stream's own state again; on the loop.
  bool refresh_open();

  struct Impl;

 private:
  friend boost::asio::awaitable<std::shared_ptr<CentralSystemWebSocket>> open_central_system(
      boost::asio::any_io_executor executor, std::string_view uri,
      const ConnectionSettings& settings, std::chrono::milliseconds timeout);
  explicit CentralSystemWebSocket(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> _impl;
  std::atomic<bool> _open{true};
};

// Opens the websocket to `uri` on the loop of `executor` with `settings`. Raises InvalidURI,
// dcf::OSError (refused, unreachable, unresolved, TLS refused), InvalidStatusCode (an HTTP
// answer other than 101, a handshake the server got wrong, or a subprotocol selected that the
// settings did not offer: the connection is dropped), dcf::TimeoutError when the
// whole opening takes longer than `timeout`; the task's cancellation leaves as such.
boost::asio::awaitable<std::shared_ptr<CentralSystemWebSocket>> open_central_system(
    boost::asio::any_io_executor executor, std::string_view uri, const ConnectionSettings& settings,
    std::chrono::milliseconds timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(OPENING_TIMEOUT));

// "Basic " and the Base64 text of "<user>:<password>".
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace dcf::ocpp16
