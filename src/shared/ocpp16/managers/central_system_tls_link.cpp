/*
 * Turns a connected TCP stream into a websocket over verified TLS. A client context is built from
 * the settings, then come the TLS handshake and the websocket handshake, both under the caller's
 * deadline. The finished stream leaves in a TlsLink that also owns the context.
 */
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>

#include "ocpp16/managers/central_system_link.hpp"
#include "toolbox/errors.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16::opening {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A CA file that is set and exists is the only source of trust loaded; otherwise the system's
// store is used. Errors carry number 0, because the codes OpenSSL reports here are no errno
// values.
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
  // Without this a client handshake would go on whatever certificate the server shows. It is set
  // before the stream is made, since an SSL object takes over its context's settings at creation.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// The TLS link with the context it was made with, which outlives the stream.
class TlsLink final : public CentralSystemWebSocket::Impl {
 public:
  TlsLink(std::shared_ptr<asio::ssl::context> context, beast::websocket::stream<TlsStream> ws)
      : _context(std::move(context)), _link(std::move(ws)) {}
  asio::awaitable<std::string> recv() override { return _link.recv(); }
  asio::awaitable<void> send(std::string text) override { return _link.send(std::move(text)); }
  asio::awaitable<void> close(beast::websocket::close_code code) override {
    return _link.close(code);
  }
  void abort() override { _link.abort(); }
  bool is_open() override { return _link.is_open(); }

 private:
  // Declared before _link: members are destroyed in reverse order, so the stream goes first.
  std::shared_ptr<asio::ssl::context> _context;
  LinkOver<TlsStream> _link;
};

}  // namespace

asio::awaitable<std::unique_ptr<CentralSystemWebSocket::Impl>> open_tls_link(
    beast::tcp_stream tcp_stream, const WebSocketUri& uri, const ConnectionSettings& settings,
    OpeningDeadline& deadline) {
  std::shared_ptr<asio::ssl::context> context = tls_context(settings);
  beast::websocket::stream<TlsStream> ws(std::move(tcp_stream), *context);
  deadline.on_fire = [&ws] { close_quietly(beast::get_lowest_layer(ws).socket()); };
  SSL* ssl = ws.next_layer().native_handle();
  // Server name indication carries DNS names only, so an IP address is left out. It travels in the
  // first handshake message and must be set before the handshake starts.
  if (!is_ip_address(uri.host)) {
    SSL_set_tlsext_host_name(ssl, uri.host.c_str());  // SNI
  }
  // Checks that the certificate was issued for this host, on top of the chain check that
  // verify_peer asks for.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(uri.host));
  auto tls_handshaking = ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  const auto [tls_error] = co_await std::move(tls_handshaking);
  // The deadline can fire just as the handshake succeeds: there is no error then, but the socket
  // is closed, so fired counts as a failure too.
  if (tls_error || deadline.fired) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    fail_opening(tls_error ? tls_error : asio::error::timed_out, deadline,
                 cancellation.cancelled() != asio::cancellation_type::none, "TLS handshake");
  }
  set_keep_alive(ws, settings);
  auto handshaking = websocket_handshake(ws, uri, settings, deadline);
  co_await std::move(handshaking);
  deadline.on_fire = nullptr;
  co_return std::make_unique<TlsLink>(std::move(context), std::move(ws));
}

}  // namespace dcf::ocpp16::opening
