#include "tests/sim/central_system/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>

namespace dcf::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

template <typename Start>
boost::system::error_code WsClient::run(Start start, std::chrono::milliseconds patience) {
  boost::system::error_code result;
  bool done = false;
  beast::get_lowest_layer(_ws).expires_after(patience);
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  _io.restart();
  while (!done && _io.run_one() > 0) {
  }
  beast::get_lowest_layer(_ws).expires_never();
  return result;
}

WsClient::WsClient(std::uint16_t port, const std::string& path,
                   std::vector<std::string> subprotocols, const Headers& headers)
    : _ws(_io) {
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec = run(
      [&](auto handler) { beast::get_lowest_layer(_ws).async_connect(at, handler); }, kPatience);
  if (ec) {
    throw boost::system::system_error(ec, "connect");
  }
  std::string offered;
  for (const std::string& protocol : subprotocols) {
    offered += (offered.empty() ? "" : ", ") + protocol;
  }
  _ws.set_option(websocket::stream_base::decorator([offered, headers](websocket::request_type& r) {
    if (!offered.empty()) {
      r.set(beast::http::field::sec_websocket_protocol, offered);
    }
    for (const auto& [name, value] : headers) {
      r.insert(name, value);
    }
  }));
  websocket::response_type response;
  ec = run([&](auto handler) { _ws.async_handshake(response, "127.0.0.1", path, handler); },
           kPatience);
  if (ec) {
    throw boost::system::system_error(ec, "websocket handshake");
  }
  _protocol = std::string(response[beast::http::field::sec_websocket_protocol]);
}

void WsClient::send(const std::string& text) {
  _ws.text(true);
  const auto ec =
      run([&](auto handler) { _ws.async_write(asio::buffer(text), handler); }, kPatience);
  if (ec) {
    throw boost::system::system_error(ec, "send");
  }
}

void WsClient::send_binary(const std::string& bytes) {
  _ws.binary(true);
  const auto ec =
      run([&](auto handler) { _ws.async_write(asio::buffer(bytes), handler); }, kPatience);
  _ws.text(true);
  if (ec) {
    throw boost::system::system_error(ec, "send");
  }
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds patience) {
  _buffer.clear();
  const auto ec = run([&](auto handler) { _ws.async_read(_buffer, handler); }, patience);
  if (ec) {
    _ended = ec;
    return std::nullopt;
  }
  return beast::buffers_to_string(_buffer.data());
}

void WsClient::close(std::uint16_t code) {
  const auto ec = run(
      [&](auto handler) { _ws.async_close(websocket::close_reason(code), handler); }, kPatience);
  _ended = ec ? ec : websocket::error::closed;
}

void WsClient::drop() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(_ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(_ws).close();
}

}  // namespace dcf::testing
