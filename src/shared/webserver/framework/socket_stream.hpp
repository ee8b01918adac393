#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webserver/framework/head.hpp"
#include "webserver/framework/outbox.hpp"

namespace dcf::webserver::framework {

// The byte stream of one client connection, read through a buffer, with time limits: each
// read waits at most `io_timeout` for the socket; while a request is read, all reads together
// end at its deadline. The stream does not own the socket.
//
// Writes never wait: what the library writes goes to the connection's outbox, and a body is
// queued there where it lies (send_body); the server sends the outbox as the client takes it.
//
// Before a request thread is given the connection, prefill() takes what the client sends
// without waiting, until the request is there whole: its line and headers and, for a body of at
// most `body_limit` bytes by Content-Length, or any chunked one, the body as well. So a client
// that sends slowly holds no request thread; only a larger body by length (an upload) is read by
// the thread. A chunked body is read here alone: a malformed one, or one with more data than the
// limit, is refused before any thread sees it, and a sound one is handed on in its plainest
// form, so that the thread's reader finds where it ends as this one did.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds io_timeout, std::size_t body_limit);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return _fd; }

  // A new request begins: what the thread reads of it must arrive by `deadline`. Its head is
  // the one that prefill() or request_buffered() found whole.
  void begin_request(std::chrono::steady_clock::time_point deadline) {
    _deadline = deadline;
    _continued = false;
    _stand_ins = 0;
    _serving_head = std::exchange(_head, std::nullopt);
    forget_head();
  }
  // The head of the request being served; none when it did not fit the buffer.
  const RequestHead* head() const { return _serving_head ? &*_serving_head : nullptr; }
  // The head of the next request, once prefill() or request_buffered() found it whole.
  const RequestHead* next_head() const { return _head ? &*_head : nullptr; }
  // The request may take its time: the body's reads have the per-read limit only (an upload of
  // a logged-in session).
  void lift_deadline() { _deadline.reset(); }
  // Whether bytes of a next request are waiting in the buffer.
  bool has_buffered() const { return _begin < _end; }
  // Whether a next request is waiting whole in the buffer, as prefill() takes it.
  bool request_buffered();

  // For a content provider of the library: queues up to `length` bytes of a body from `offset`
  // where they lie, and writes through `sink` as many stand-in bytes, which tell the library
  // they went (it asks again for the rest). False when the sink refuses them.
  bool send_body(httplib::DataSink& sink, std::shared_ptr<const std::string> text,
                 std::size_t offset, std::size_t length);
  bool send_body(httplib::DataSink& sink, std::shared_ptr<const OpenFile> file, std::size_t offset,
                 std::size_t length);
  // Adds an answer of the server's own to what the connection owes.
  void owe(std::string_view text) { _outbox.append(text); }
  // Sends what the connection owes, as far as the socket takes it without waiting.
  Outbox::Sent flush(bool& progress) { return _outbox.send(_fd, progress); }
  bool owes() const { return !_outbox.empty(); }

  enum class Prefill { NeedMore, Ready, Full, Refused, Ended };
  // Takes what has arrived, without waiting, until the next request is there whole (Ready),
  // its head does not fit the buffer (Full), its chunked body is refused (Refused, with the
  // status in refused_body()), or the client has ended or failed. A request whose body is to be
  // taken and that expects "100 Continue" is given one here.
  Prefill prefill();
  // The status that the next request's chunked body is refused with; 0 while it is not.
  int refused_body() const { return _refusal; }

 private:
  // Waits until the socket is ready for `events` within the current limit.
  bool wait_for(short events) const;
  bool write_stand_ins(httplib::DataSink& sink, std::size_t n);

  // Where the request that begins the buffer ends, when that is known: its head's end plus the
  // body taken before serving. Asks "100 Continue" of the client when its head expects it.
  std::optional<std::size_t> request_end();
  // Puts `with` in the place of `length` bytes from `from` of what the buffer holds.
  void replace(std::size_t from, std::size_t length, std::string_view with);
  // The head that begins the buffer is no longer the one read.
  void forget_head() {
    _head.reset();
    _request_size.reset();
    _refusal = 0;
  }

  int _fd;
  Outbox _outbox;
  // Stand-in bytes that the library is still to write for body bytes queued by send_body.
  std::size_t _stand_ins = 0;
  std::chrono::milliseconds _io_timeout;
  std::size_t _body_limit;
  std::optional<std::chrono::steady_clock::time_point> _deadline;
  // Whether "100 Continue" went out for the request that begins the buffer.
  bool _continued = false;
  // The head that begins the buffer, read once it is whole, and its size; and the head of the
  // request being served.
  std::optional<RequestHead> _head;
  std::size_t _head_size = 0;
  // The request's size once it is whole in the buffer; the status its body is refused with.
  std::optional<std::size_t> _request_size;
  int _refusal = 0;
  std::optional<RequestHead> _serving_head;
  std::vector<char> _buffer;
  std::size_t _begin = 0;
  std::size_t _end = 0;
  std::string _remote_ip;
  int _remote_port = -1;
  std::string _local_ip;
  int _local_port = -1;
};

}  // namespace dcf::webserver::framework
