/*
 * Opens and wraps the websocket to the central system. A URI is split and checked first, then name
 * resolution, TCP connection and the plain or TLS link follow one another under one shared
 * deadline, whose on_fire always aims at the step in progress. Failed steps end in fail_opening,
 * which picks the exception. The finished CentralSystemWebSocket forwards to its Impl and keeps an
 * atomic open flag that is only ever lowered.
 */
#include "ocpp16/managers/central_system_websocket.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>

#include "log/mask.hpp"
#include "ocpp/connection.hpp"
#include "ocpp16/managers/central_system_opening.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using opening::close_quietly;
using opening::fail_opening;
using opening::is_ip_address;
using opening::OpeningDeadline;

namespace {

// The colon is let through for IPv6 literals. A '%' is not, so an address with a zone, such as
// "fe80::1%eth0", is refused here.
bool valid_host(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

bool valid_port(std::string_view port) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. "0" and "65536"
  // pass this test and fail the range check at the end.
  if (port.empty() || port.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0 && value <= 65535;
}

// The targets a request line may carry: printable ASCII without blanks.
bool valid_target(std::string_view target) {
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace opening {

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs inside the deadline's timer handler, where an exception would escape into the loop; the
// error_code overload keeps close from throwing.
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// On Linux a refused connection gives "Connection refused [system:111]".
std::string system_message(const boost::system::error_code& ec) {
  return ec.message() + " [" + ec.category().name() + ":" + std::to_string(ec.value()) + "]";
}

// Always throws. The order matters: a fired deadline closes the socket or cancels the resolver, so
// the step itself reports an abort, which must come out as a time-out and not as a network error.
// Cancellation of the task comes next.
void fail_opening(const boost::system::error_code& ec, const OpeningDeadline& deadline,
                  bool cancelled, std::string_view step) {
  if (deadline.fired) {
    throw dcf::TimeoutError("the opening took longer than its limit");
  }
  if (cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Only system codes are errno values, so a refused connection on Linux keeps 111, while resolver
  // and TLS errors get 0 and are told by their text.
  throw dcf::OSError(ec.category() == boost::system::system_category() ? ec.value() : 0,
                     std::string(step) + ": " + system_message(ec));
}

}  // namespace opening

// The port is compared as text with the scheme's own. Host "::1" with port "9000" gives
// "[::1]:9000"; a secure URI on port "80" keeps ":80".
std::string WebSocketUri::host_header() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool scheme_port = (secure && port == "443") || (!secure && port == "80");
  return scheme_port ? shown : shown + ":" + port;
}

WebSocketUri parse_websocket_uri(std::string_view text) {
  const auto invalid = [&] { return InvalidURI(std::string(text) + " isn't a valid URI"); };
  WebSocketUri uri;
  std::string_view rest;
  if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else if (text.starts_with("wss://")) {
    uri.secure = true;
    rest = text.substr(6);
  } else {
    throw invalid();
  }
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  uri.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (uri.target.front() == '?') {
    uri.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) {
    throw invalid();  // credentials go in the Authorization header, never in the URI
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw invalid();
    }
    uri.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) {
        throw invalid();
      }
      port = after.substr(1);
      if (port.empty()) {
        throw invalid();
      }
    }
    if (!is_ip_address(uri.host)) {
      throw invalid();
    }
  } else {
    const std::size_t colon = authority.find(':');
    uri.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A colon with nothing after it is refused, so further down an empty port can only mean that
      // none was given.
      if (port.empty()) {
        throw invalid();
      }
    }
    if (uri.host.find(':') != std::string::npos) {
      throw invalid();
    }
  }
  if (!valid_host(uri.host) || !valid_target(uri.target)) {
    throw invalid();
  }
  if (!port.empty() && !valid_port(port)) {
    throw invalid();
  }
  uri.port = port.empty() ? (uri.secure ? "443" : "80") : std::string(port);
  return uri;
}

// Built for the log: the ping interval is the text as read, and the authorization value is never
// touched, only its presence shows.
std::string ConnectionSettings::text() const {
  std::string out = "{'subprotocols': [";
  for (std::size_t i = 0; i < subprotocols.size(); ++i) {
    out += (i == 0 ? "" : ", ") + toolbox::py_repr_str(subprotocols[i]);
  }
  out += "], 'ping_interval': " + ping_interval_text + ", 'compression': None";
  if (ca_file) {
    out += ", 'ssl': <SSLContext cafile=" + toolbox::py_repr_str(*ca_file) + ">";
  }
  if (authorization) {
    out += ", 'extra_headers': {'Authorization': " +
           toolbox::py_repr_str(std::string(log::kSecretMask)) + "}";
  }
  return out + "}";
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  const std::string credentials = std::string(user) + ":" + std::string(password);
  // Base64 makes four characters of each three bytes begun, and EVP_EncodeBlock adds a NUL.
  // "ab:cd" has 5 bytes, so the buffer is 4 * 2 + 1 = 9; the returned length 8 then cuts the NUL
  // off.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

CentralSystemWebSocket::CentralSystemWebSocket(std::unique_ptr<Impl> impl)
    : _impl(std::move(impl)) {}

// Defaulted here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
CentralSystemWebSocket::~CentralSystemWebSocket() = default;

asio::awaitable<std::string> CentralSystemWebSocket::recv() {
  try {
    auto receiving = _impl->recv();
    std::string text = co_await std::move(receiving);
    co_return text;
  } catch (const ocpp::ConnectionClosed&) {
    // Lowered before the exception goes on, so whoever handles it already sees the connection as
    // closed. Other exceptions leave the flag alone.
    _open = false;
    throw;
  }
}

asio::awaitable<void> CentralSystemWebSocket::send(std::string text) {
  try {
    auto sending = _impl->send(std::move(text));
    co_await std::move(sending);
  } catch (const ocpp::ConnectionClosed&) {
    _open = false;
    throw;
  }
}

asio::awaitable<void> CentralSystemWebSocket::close(Closure closure) {
  const beast::websocket::close_code code = closure == Closure::going_away
                                                ? beast::websocket::close_code::going_away
                                                : beast::websocket::close_code::normal;
  try {
    auto closing = _impl->close(code);
    co_await std::move(closing);
  } catch (const ocpp::ConnectionClosed&) {
    // Already gone: closed all the same.
  }
  _open = false;
}

void CentralSystemWebSocket::abort() {
  _impl->abort();
  _open = false;
}

// Can only lower the flag: once a receive, send, close or abort has marked the connection closed,
// it stays closed.
bool CentralSystemWebSocket::refresh_open() {
  if (!_impl->is_open()) {
    _open = false;
  }
  return _open.load();
}

// As a coroutine it does nothing until awaited, so the text behind uri_text and the settings must
// live that long, the settings until the end.
asio::awaitable<std::shared_ptr<CentralSystemWebSocket>> open_central_system(
    asio::any_io_executor executor, std::string_view uri_text, const ConnectionSettings& settings,
    std::chrono::milliseconds timeout) {
  const WebSocketUri uri = parse_websocket_uri(uri_text);
  tcp::resolver resolver(executor);
  beast::tcp_stream tcp_stream(executor);
  // Shared with the timer's handler, which may still run after this coroutine has ended.
  auto deadline = std::make_shared<OpeningDeadline>(asio::steady_timer(executor, timeout));
  deadline->timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) {
      deadline->fired = true;
      if (deadline->on_fire) {
        deadline->on_fire();
      }
    }
  });
  // Ends the deadline on every way out. It is declared after the resolver and the stream, so it is
  // destroyed before them. on_fire is cleared as well as the timer cancelled, because a handler
  // already queued still runs without an error.
  struct EndDeadline {
    OpeningDeadline& deadline;
    ~EndDeadline() {
      deadline.on_fire = nullptr;
      deadline.timer.cancel();
    }
  } end_deadline{*deadline};
  const auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };

  // Each step points on_fire at what it waits for: cancelling the resolver here, or closing the
  // socket below, makes the pending operation finish early.
  deadline->on_fire = [&resolver] { resolver.cancel(); };
  auto resolving = resolver.async_resolve(uri.host, uri.port, asio::as_tuple(asio::use_awaitable));
  const auto [resolve_error, endpoints] = co_await std::move(resolving);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (resolve_error || deadline->fired) {
    fail_opening(resolve_error ? resolve_error : asio::error::timed_out, *deadline,
                 cancelled(cancellation), "name resolution");
  }
  deadline->on_fire = [&tcp_stream] { close_quietly(tcp_stream.socket()); };
  // Tries the resolved endpoints in turn until one accepts; the deadline covers all the attempts
  // together.
  auto connecting = tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  const auto [connect_error, endpoint] = co_await std::move(connecting);
  (void)endpoint;
  if (connect_error || deadline->fired) {
    cancellation = co_await asio::this_coro::cancellation_state;
    fail_opening(connect_error ? connect_error : asio::error::timed_out, *deadline,
                 cancelled(cancellation), "connection");
  }
  boost::system::error_code ignored;
  // Small messages go out without waiting to be merged. A failure is ignored, since the connection
  // works without the option.
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  // The stream moves into the link's coroutine, which sets on_fire to its own websocket before it
  // first waits.
  auto linking = uri.secure
                     ? opening::open_tls_link(std::move(tcp_stream), uri, settings, *deadline)
                     : opening::open_plain_link(std::move(tcp_stream), uri, settings, *deadline);
  std::unique_ptr<CentralSystemWebSocket::Impl> impl = co_await std::move(linking);
  // Plain new, since make_shared cannot reach the private constructor.
  co_return std::shared_ptr<CentralSystemWebSocket>(new CentralSystemWebSocket(std::move(impl)));
}

}  // namespace dcf::ocpp16
