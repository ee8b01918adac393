#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ocpp/async_lock.hpp"
#include "ocpp/connection.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp {

// The endpoint's connection over an open websocket (its handshake done, over TCP or TLS as
// NextLayer says): one text message per frame. Whoever opened the stream configures it (time-outs,
// pings) before handing it over; this class only reads, writes and closes. Writes go out one at a
// time in the order in which they were asked for, since the answers of the incoming side and the
// station's own calls may send at once; reading goes on meanwhile, by one reader at a time. Once
// the stream is closed or broken, recv and send fail with ConnectionClosed; the cancellation of
// the awaiting coroutine leaves as boost::system::system_error(operation_aborted). Runs on the
// stream's loop.
template <class NextLayer>
class WebSocketConnection final : public Connection {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  explicit WebSocketConnection(Stream stream) : _stream(std::move(stream)) { _stream.text(true); }

  // The next message's text (a binary message as its bytes).
  boost::asio::awaitable<std::string> recv() override {
    if (!_stream.is_open()) {
      throw ConnectionClosed("The connection is closed");
    }
    boost::beast::flat_buffer buffer;
    auto reading = _stream.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error, size] = co_await std::move(reading);
    if (error) {
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      fail(error, cancellation.cancelled() != boost::asio::cancellation_type::none);
    }
    co_return boost::beast::buffers_to_string(buffer.data());
  }

  // Sends one text message, after the messages asked for before.
  boost::asio::awaitable<void> send(std::string text) override {
    auto locking = _writing.lock();
    const AsyncLock::Guard turn = co_await std::move(locking);
    if (!_stream.is_open()) {
      throw ConnectionClosed("The connection is closed");
    }
    auto writing = _stream.async_write(boost::asio::buffer(text),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error, size] = co_await std::move(writing);
    if (error) {
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      fail(error, cancellation.cancelled() != boost::asio::cancellation_type::none);
    }
  }

  // Begins the closing handshake with `code`, after the messages asked for before; a reader
  // waiting in recv then fails with ConnectionClosed. Nothing happens when the stream is no
  // longer open. Waits for the peer's close frame, bounded by the stream's own time-out.
  boost::asio::awaitable<void> close(
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal) {
    auto locking = _writing.lock();
    const AsyncLock::Guard turn = co_await std::move(locking);
    if (!_stream.is_open()) {
      co_return;
    }
    const boost::beast::websocket::close_reason reason(code);
    auto closing = _stream.async_close(reason, boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto [error] = co_await std::move(closing);
    if (error && error != boost::beast::websocket::error::closed) {
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      fail(error, cancellation.cancelled() != boost::asio::cancellation_type::none);
    }
  }

  // The stream itself, for its options and state; reads and writes go through this class.
  Stream& stream() { return _stream; }

 private:
  // The failure of an operation: its cancellation as such; otherwise the stream is closed (a
  // close frame came, whatever the teardown after it met) or lost.
  [[noreturn]] void fail(const boost::system::error_code& error, bool cancelled) const {
    if (cancelled) {
      throw boost::system::system_error(error);
    }
    const boost::beast::websocket::close_reason& reason = _stream.reason();
    if (error == boost::beast::websocket::error::closed ||
        reason.code != boost::beast::websocket::close_code::none) {
      std::string text = "The connection was closed (code " +
                         std::to_string(static_cast<std::uint16_t>(reason.code));
      if (!reason.reason.empty()) {
        text += ": " + std::string(reason.reason.data(), reason.reason.size());
      }
      throw ConnectionClosed(text + ")");
    }
    if (error == boost::asio::error::operation_aborted && !_stream.is_open()) {
      throw ConnectionClosed("The connection is closed");  // closed here meanwhile
    }
    throw ConnectionClosed("The connection was lost: " + error.message());
  }

  Stream _stream;
  AsyncLock _writing;  // one write (or close) at a time, in the order asked
};

template <class NextLayer>
WebSocketConnection(boost::beast::websocket::stream<NextLayer>) -> WebSocketConnection<NextLayer>;

}  // namespace dcf::ocpp
