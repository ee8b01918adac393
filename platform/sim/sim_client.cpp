#include "platform/sim/sim_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fork_guard.hpp"

namespace dcf::platform::sim {
namespace {

// Made at start-up, before any thread or fork, so no thread ever builds it.
struct ProcessConnection {
  ProcessConnection() { register_fork_guarded(connection.mutex()); }
  Connection connection;
};
ProcessConnection process_connection_holder;

}  // namespace

Connection& process_connection() {
  return process_connection_holder.connection;
}

std::string error_text(int err) {
  char buffer[128];
  return ::strerror_r(err, buffer, sizeof(buffer));
}

int connect_socket(const std::string& dir, const std::string& socket_name,
                   std::chrono::milliseconds patience, int& fd) {
  const std::string path = dir + "/" + socket_name;
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return ENAMETOOLONG;
  }
  const int made = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (made < 0) {
    return errno;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(made, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(made);
    return err;
  }
  const auto ms = patience.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(made, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(made, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  fd = made;
  return 0;
}

Connection::~Connection() {
  if (_fd >= 0 && _pid == current_pid()) {
    ::close(_fd);
  }
}

void Connection::drop_locked() {
  if (_fd >= 0) {
    ::close(_fd);
  }
  _fd = -1;
}

int Connection::connect_locked(const std::string& dir) {
  if (_fd >= 0 && _pid == current_pid() && _dir == dir) {
    return 0;
  }
  // A descriptor inherited from the parent is only this process's copy: closing it leaves the
  // parent's connection alone.
  drop_locked();
  int fd = -1;
  if (const int err = connect_socket(dir, _socket_name, _patience, fd)) {
    return err;
  }
  _fd = fd;
  _pid = current_pid();
  _dir = dir;
  return 0;
}

int Connection::call(const std::string& dir, const Request& request,
                     std::span<const std::uint8_t> out, Reply& reply, std::span<std::uint8_t> in,
                     std::size_t* in_length) {
  std::lock_guard lock(_mutex);
  if (const int err = connect_locked(dir)) {
    return err;
  }
  iovec send_parts[2] = {{const_cast<Request*>(&request), sizeof(Request)},
                         {const_cast<std::uint8_t*>(out.data()), out.size()}};
  msghdr message{};
  message.msg_iov = send_parts;
  message.msg_iovlen = out.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(_fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno == EAGAIN ? ETIMEDOUT : errno;
    drop_locked();
    return err;
  }
  iovec receive_parts[2] = {{&reply, sizeof(Reply)}, {in.data(), in.size()}};
  message = msghdr{};
  message.msg_iov = receive_parts;
  message.msg_iovlen = in.empty() ? 1 : 2;
  do {
    n = ::recvmsg(_fd, &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) < sizeof(Reply) || (message.msg_flags & MSG_TRUNC)) {
    // A closed simulator reads as end of file, a silent one as a time-out.
    const int err = n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : (n == 0 ? ECONNRESET : EPROTO);
    drop_locked();
    return err;
  }
  if (in_length != nullptr) {
    *in_length = static_cast<std::size_t>(n) - sizeof(Reply);
  }
  return reply.status;
}

}  // namespace dcf::platform::sim
