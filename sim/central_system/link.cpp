#include "sim/central_system/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dcf::sim::central_system {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <typename Stream>
class BeastLink final : public Link {
 public:
  explicit BeastLink(Stream stream) : _ws(std::move(stream)) {}

  asio::awaitable<boost::system::error_code> read(Message& message) override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await _ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
      message.data = beast::buffers_to_string(buffer.data());
      message.binary = _ws.got_binary();
    }
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> write(std::string_view text) override {
    _ws.text(true);
    auto [ec, n] = co_await _ws.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> close(std::uint16_t code) override {
    const websocket::close_reason reason(code);
    auto [ec] = co_await _ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  websocket::close_reason close_reason() const override { return _ws.reason(); }

  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(_ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }

  void on_ping(std::function<void()> observer) override {
    _ws.control_callback(
        [observer = std::move(observer)](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::ping) {
            observer();
          }
        });
  }

 private:
  Stream _ws;
};

}  // namespace

std::unique_ptr<Link> make_plain_link(websocket::stream<beast::tcp_stream> stream) {
  return std::make_unique<BeastLink<websocket::stream<beast::tcp_stream>>>(std::move(stream));
}

std::unique_ptr<Link> make_tls_link(
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream) {
  return std::make_unique<BeastLink<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
      std::move(stream));
}

}  // namespace dcf::sim::central_system
