#include "webserver/framework/socket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace dcf::webserver::framework {
namespace {

constexpr std::size_t kBufferSize = 16384;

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

}  // namespace

SocketStream::SocketStream(int fd, std::chrono::milliseconds io_timeout)
    : _fd(fd), _io_timeout(io_timeout), _buffer(kBufferSize) {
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
  if (_head_deadline && (events & POLLIN) != 0) {
    limit = std::min(limit, *_head_deadline);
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
  return wait_for(POLLOUT);
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (size == 0) {
    return 0;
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
  return static_cast<ssize_t>(count);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (!wait_for(POLLOUT)) {
    return -1;
  }
  ssize_t n;
  do {
    n = ::send(_fd, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return 0;
  }
  return n;
}

bool SocketStream::head_buffered() const {
  const std::string_view held(_buffer.data() + _begin, _end - _begin);
  return held.find("\r\n\r\n") != std::string_view::npos;
}

SocketStream::Prefill SocketStream::prefill() {
  if (_begin > 0) {
    std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
    _end -= _begin;
    _begin = 0;
  }
  for (;;) {
    if (head_buffered()) {
      return Prefill::HeadComplete;
    }
    if (_end == _buffer.size()) {
      return Prefill::Full;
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
