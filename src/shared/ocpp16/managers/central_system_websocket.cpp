#include "ocpp16/managers/central_system_websocket.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <filesystem>
#include <functional>
#include <variant>

#include "log/mask.hpp"
#include "ocpp/websocket_connection.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainLink = ocpp::WebSocketConnection<PlainStream>;
using TlsLink = ocpp::WebSocketConnection<TlsStream>;

struct CentralSystemWebSocket::Impl {
  std::shared_ptr<asio::ssl::context> context;  // a TLS link's; outlives the link
  std::variant<std::unique_ptr<PlainLink>, std::unique_ptr<TlsLink>> link;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& held) -> decltype(auto) { return f(*held); }, link);
  }
};

namespace {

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

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::string system_message(const boost::system::error_code& ec) {
  return ec.message() + " [" + ec.category().name() + ":" + std::to_string(ec.value()) + "]";
}

// Ends the opening on its deadline by closing what it waits on; `fired` tells the failure that
// follows from a failure of its own.
struct OpeningDeadline {
  asio::steady_timer timer;
  bool fired = false;
  std::function<void()> on_fire;  // closes what the opening waits on at the moment
};

[[noreturn]] void fail_opening(const boost::system::error_code& ec, const OpeningDeadline& deadline,
                               bool cancelled, std::string_view step) {
  if (deadline.fired) {
    throw dcf::TimeoutError("the opening took longer than its limit");
  }
  if (cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  throw dcf::OSError(ec.category() == boost::system::system_category() ? ec.value() : 0,
                     std::string(step) + ": " + system_message(ec));
}

template <class Stream>
asio::awaitable<void> websocket_handshake(websocket::stream<Stream>& ws, const WebSocketUri& uri,
                                          const ConnectionSettings& settings,
                                          OpeningDeadline& deadline) {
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
void set_keep_alive(websocket::stream<Stream>& ws, const ConnectionSettings& settings) {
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

std::shared_ptr<asio::ssl::context> tls_context(const ConnectionSettings& settings) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
  boost::system::error_code ec;
  if (settings.ca_file && std::filesystem::exists(*settings.ca_file)) {
    context->load_verify_file(*settings.ca_file, ec);
    if (ec) {
      throw dcf::OSError(0, "CA file " + *settings.ca_file + ": " + system_message(ec));
    }
  } else {
    context->set_default_verify_paths(ec);
    if (ec) {
      throw dcf::OSError(0, "system CA store: " + system_message(ec));
    }
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

}  // namespace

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
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

CentralSystemWebSocket::CentralSystemWebSocket(std::unique_ptr<Impl> impl)
    : _impl(std::move(impl)) {}

CentralSystemWebSocket::~CentralSystemWebSocket() = default;

asio::awaitable<std::string> CentralSystemWebSocket::recv() {
  try {
    auto receiving = _impl->visit([](auto& link) { return link.recv(); });
    std::string text = co_await std::move(receiving);
    co_return text;
  } catch (const ocpp::ConnectionClosed&) {
    _open = false;
    throw;
  }
}

asio::awaitable<void> CentralSystemWebSocket::send(std::string text) {
  try {
    auto sending = _impl->visit([&text](auto& link) { return link.send(std::move(text)); });
    co_await std::move(sending);
  } catch (const ocpp::ConnectionClosed&) {
    _open = false;
    throw;
  }
}

asio::awaitable<void> CentralSystemWebSocket::close(Closure closure) {
  const websocket::close_code code = closure == Closure::going_away
                                         ? websocket::close_code::going_away
                                         : websocket::close_code::normal;
  try {
    auto closing = _impl->visit([code](auto& link) { return link.close(code); });
    co_await std::move(closing);
  } catch (const ocpp::ConnectionClosed&) {
    // Already gone: closed all the same.
  }
  _open = false;
}

void CentralSystemWebSocket::abort() {
  _impl->visit([](auto& link) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(link.stream()).socket().close(ignored);
  });
  _open = false;
}

bool CentralSystemWebSocket::refresh_open() {
  if (!_impl->visit([](auto& link) { return link.stream().is_open(); })) {
    _open = false;
  }
  return _open.load();
}

asio::awaitable<std::shared_ptr<CentralSystemWebSocket>> open_central_system(
    asio::any_io_executor executor, std::string_view uri_text, const ConnectionSettings& settings,
    std::chrono::milliseconds timeout) {
  const WebSocketUri uri = parse_websocket_uri(uri_text);
  tcp::resolver resolver(executor);
  beast::tcp_stream tcp_stream(executor);
  auto deadline = std::make_shared<OpeningDeadline>(asio::steady_timer(executor, timeout));
  deadline->timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) {
      deadline->fired = true;
      if (deadline->on_fire) {
        deadline->on_fire();
      }
    }
  });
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

  deadline->on_fire = [&resolver] { resolver.cancel(); };
  auto resolving = resolver.async_resolve(uri.host, uri.port, asio::as_tuple(asio::use_awaitable));
  const auto [resolve_error, endpoints] = co_await std::move(resolving);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (resolve_error || deadline->fired) {
    fail_opening(resolve_error ? resolve_error : asio::error::timed_out, *deadline,
                 cancelled(cancellation), "name resolution");
  }
  deadline->on_fire = [&tcp_stream] { close_quietly(tcp_stream.socket()); };
  auto connecting = tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  const auto [connect_error, endpoint] = co_await std::move(connecting);
  (void)endpoint;
  if (connect_error || deadline->fired) {
    cancellation = co_await asio::this_coro::cancellation_state;
    fail_opening(connect_error ? connect_error : asio::error::timed_out, *deadline,
                 cancelled(cancellation), "connection");
  }
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  auto impl = std::make_unique<CentralSystemWebSocket::Impl>();
  if (!uri.secure) {
    websocket::stream<PlainStream> ws(std::move(tcp_stream));
    deadline->on_fire = [&ws] { close_quietly(beast::get_lowest_layer(ws).socket()); };
    set_keep_alive(ws, settings);
    auto handshaking = websocket_handshake(ws, uri, settings, *deadline);
    co_await std::move(handshaking);
    deadline->on_fire = nullptr;
    impl->link = std::make_unique<PlainLink>(std::move(ws));
  } else {
    impl->context = tls_context(settings);
    websocket::stream<TlsStream> ws(std::move(tcp_stream), *impl->context);
    deadline->on_fire = [&ws] { close_quietly(beast::get_lowest_layer(ws).socket()); };
    SSL* ssl = ws.next_layer().native_handle();
    if (!is_ip_address(uri.host)) {
      SSL_set_tlsext_host_name(ssl, uri.host.c_str());  // SNI
    }
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(uri.host));
    auto tls_handshaking = ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
    const auto [tls_error] = co_await std::move(tls_handshaking);
    if (tls_error || deadline->fired) {
      cancellation = co_await asio::this_coro::cancellation_state;
      fail_opening(tls_error ? tls_error : asio::error::timed_out, *deadline,
                   cancelled(cancellation), "TLS handshake");
    }
    set_keep_alive(ws, settings);
    auto handshaking = websocket_handshake(ws, uri, settings, *deadline);
    co_await std::move(handshaking);
    deadline->on_fire = nullptr;
    impl->link = std::make_unique<TlsLink>(std::move(ws));
  }
  co_return std::shared_ptr<CentralSystemWebSocket>(new CentralSystemWebSocket(std::move(impl)));
}

}  // namespace dcf::ocpp16
