#include "webserver/framework/socket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "webserver/framework/chunked.hpp"

namespace dcf::webserver::framework {
namespace {

constexpr std::size_t kBufferSize = 16384;
// What the library writes itself (heads, its own short answers) is copied into the outbox up to
// this; a write beyond it fails the answer.
constexpr std::size_t kMostCopied = 1 << 20;
// The stand-in bytes of send_body: one stretch of a body per call.
constexpr std::size_t kStandInSize = 65536;
const char kStandIns[kStandInSize] = {};
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

// Whether `length` bytes from `offset` lie within a body of `size` bytes. The library asks for the
// stretches a Range header names as they stand, also past the body's end: such an answer is cut
// off there (the connection with it), and nothing beyond the body is ever read.
bool within(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

SocketStream::SocketStream(int fd, std::chrono::milliseconds io_timeout, std::size_t body_limit)
    : _fd(fd), _io_timeout(io_timeout), _body_limit(body_limit), _buffer(kBufferSize) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    address_of(addr, _remote_ip, _remote_port);
  }
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    address_of(addr, _local_ip, _local_port);
  }
}

bool SocketStream::wait_for(short events) const {
  auto limit = std::chrono::steady_clock::now() + _io_timeout;
  if (_deadline && (events & POLLIN) != 0) {
    limit = std::min(limit, *_deadline);
  }
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd pfd{_fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool SocketStream::is_readable() const {
  return has_buffered() || wait_for(POLLIN);
}

bool SocketStream::is_writable() const {
  return true;  // writes go to the outbox
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (size == 0) {
    return 0;
  }
  if (!has_buffered() && owes()) {
    // What the request is waiting on may be owed to the client first ("100 Continue").
    bool progress = false;
    if (flush(progress) == Outbox::Sent::Failed) {
      return -1;
    }
  }
  while (!has_buffered()) {
    if (!wait_for(POLLIN)) {
      return -1;
    }
    const ssize_t n = ::recv(_fd, _buffer.data(), _buffer.size(), 0);
    if (n == 0) {
      return 0;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return -1;
    }
    _begin = 0;
    _end = static_cast<std::size_t>(n);
  }
  const std::size_t count = std::min(size, _end - _begin);
  std::memcpy(ptr, _buffer.data() + _begin, count);
  _begin += count;
  forget_head();  // what begins the buffer now is another request's
  return static_cast<ssize_t>(count);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (_stand_ins > 0 && ptr >= kStandIns && ptr < kStandIns + kStandInSize) {
    const std::size_t taken = std::min(size, _stand_ins);
    _stand_ins -= taken;
    return static_cast<ssize_t>(taken);
  }
  if (_outbox.copied() + size > kMostCopied) {
    return -1;
  }
  _outbox.append(std::string_view(ptr, size));
  return static_cast<ssize_t>(size);
}

bool SocketStream::send_body(httplib::DataSink& sink, std::shared_ptr<const std::string> text,
                             std::size_t offset, std::size_t length) {
  if (!within(text->size(), offset, length)) {
    return false;
  }
  const std::size_t n = std::min(length, kStandInSize);
  _outbox.append(std::move(text), offset, n);
  return write_stand_ins(sink, n);
}

bool SocketStream::send_body(httplib::DataSink& sink, std::shared_ptr<const OpenFile> file,
                             std::size_t offset, std::size_t length) {
  if (!within(file->size(), offset, length)) {
    return false;
  }
  const std::size_t n = std::min(length, kStandInSize);
  _outbox.append(std::move(file), offset, n);
  return write_stand_ins(sink, n);
}

bool SocketStream::write_stand_ins(httplib::DataSink& sink, std::size_t n) {
  _stand_ins += n;
  return sink.write(kStandIns, n);
}

std::optional<std::size_t> SocketStream::request_end() {
  if (_head && (_request_size || _refusal != 0)) {
    return _request_size;
  }
  const std::string_view held(_buffer.data() + _begin, _end - _begin);
  const std::size_t head_end = held.find(kHeadEnd);
  if (head_end == std::string_view::npos) {
    forget_head();
    return std::nullopt;
  }
  const std::size_t body_start = head_end + kHeadEnd.size();
  if (!_head || _head_size != body_start) {
    forget_head();
    RequestHead read = read_head(held.substr(0, body_start));
    if (read.refusal == 0) {
      if (const std::optional<std::string> origin = origin_form(read.target)) {
        // The library routes the origin form alone: the request line is given it so, and the
        // head is read again as it now stands.
        replace(read.method.size() + 1, read.target.size(), *origin);
        return request_end();
      }
    }
    _head = std::move(read);
    _head_size = body_start;
  }
  const RequestHead& head = *_head;
  std::optional<std::size_t> end;
  if (head.refusal != 0 || !head.library_reads_body() || head.framing == BodyFraming::None) {
    end = body_start;  // refused by the request thread without its body, or it has none
  } else if (head.framing == BodyFraming::Length) {
    if (head.length > _body_limit) {
      end = body_start;  // the request thread reads it, or refuses it unread
    } else if (held.size() - body_start >= head.length) {
      end = body_start + head.length;
    }
  } else {
    const ChunkedBody body = read_chunked(held.substr(body_start), _body_limit);
    switch (body.state) {
      case ChunkedBody::State::Refused:
        _refusal = body.refusal;
        return std::nullopt;
      case ChunkedBody::State::Whole:
        replace(body_start, body.size, body.plain);
        end = body_start + body.plain.size();
        break;
      case ChunkedBody::State::Incomplete:
        break;
    }
  }
  if (end) {
    _request_size = end;
    return end;
  }
  if (head.expects_continue && !_continued) {
    // The body is awaited here: the client is told to send it. The library's own "100
    // Continue" may follow later; a client takes any number of them.
    _continued = true;
    (void)!::send(_fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return std::nullopt;
}

void SocketStream::replace(std::size_t from, std::size_t length, std::string_view with) {
  const std::size_t at = _begin + from;
  const std::size_t tail = _end - (at + length);
  if (with.size() > length) {
    const std::size_t needed = _end + (with.size() - length);
    if (needed > _buffer.size()) {
      _buffer.resize(needed);
    }
  }
  std::memmove(_buffer.data() + at + with.size(), _buffer.data() + at + length, tail);
  std::memcpy(_buffer.data() + at, with.data(), with.size());
  _end = at + with.size() + tail;
}

bool SocketStream::request_buffered() {
  return request_end().has_value();
}

SocketStream::Prefill SocketStream::prefill() {
  if (_begin > 0) {
    std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
    _end -= _begin;
    _begin = 0;
  }
  if (_end == 0 && _buffer.size() > kBufferSize) {
    std::vector<char>(kBufferSize).swap(_buffer);  // a body's room is given back
  }
  for (;;) {
    if (request_end()) {
      return Prefill::Ready;
    }
    if (_refusal != 0) {
      return Prefill::Refused;
    }
    if (_end == _buffer.size()) {
      const std::string_view held(_buffer.data(), _end);
      const std::size_t head_end = held.find(kHeadEnd);
      if (head_end == std::string_view::npos) {
        return Prefill::Full;
      }
      // Room for the body that is taken here: one by length fits the limit; a chunked one is
      // refused before it outgrows the room its data and lines may take.
      const bool chunked = _head && _head->framing == BodyFraming::Chunked;
      const std::size_t body_room = chunked ? most_chunked_bytes(_body_limit) + 1 : _body_limit + 2;
      const std::size_t room = std::min(2 * _buffer.size(), head_end + kHeadEnd.size() + body_room);
      if (room <= _buffer.size()) {
        return Prefill::Ready;
      }
      _buffer.resize(room);
    }
    const ssize_t n = ::recv(_fd, _buffer.data() + _end, _buffer.size() - _end, MSG_DONTWAIT);
    if (n > 0) {
      _end += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Prefill::NeedMore;
    }
    return Prefill::Ended;
  }
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = _remote_ip;
  port = _remote_port;
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = _local_ip;
  port = _local_port;
}

}  // namespace dcf::webserver::framework
