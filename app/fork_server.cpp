#include "app/fork_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace dcf::app {
namespace {

// How long the supervisor waits for an answer: a fork in a process of one thread, or the status
// of a child that has ended.
constexpr std::chrono::milliseconds REPLY_PATIENCE{10000};
// How long the server waits for the end of a child whose status is asked for.
constexpr std::chrono::milliseconds COLLECT_PATIENCE{1000};

enum Kind : std::uint32_t { START = 1, COLLECT = 2 };

// The server's end of the socket, closed in every child it forks; and, while the server is
// forked, the supervisor's end, which the server closes.
int server_socket = -1;
int supervisor_socket = -1;

void close_server_socket_in_child() {
  if (server_socket >= 0) {
    ::close(server_socket);
    server_socket = -1;
  }
}

[[noreturn]] void fail(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

// Each answer carries the number of its request: one that comes after its request was given up
// on is passed over.
struct ForkServer::Request {
  std::uint32_t number;
  std::uint32_t kind;
  std::uint32_t index;  // START: the entry
  std::int32_t pid;     // START: the run replaced; COLLECT: the child
  std::int32_t exit_code;
};

struct ForkServer::Reply {
  std::uint32_t number;
  std::int32_t value;  // START: the new process id; COLLECT: the status
  std::int32_t error;  // 0, or the errno of the failure
};

ForkServer::ForkServer(ProcessTable& processes)
    : ChildProcess("ForkServer"), _processes(processes) {}

ForkServer::~ForkServer() {
  end();
}

void ForkServer::launch() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    fail(errno, "fork server socket");
  }
  supervisor_socket = fds[0];
  server_socket = fds[1];
  try {
    start();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    supervisor_socket = server_socket = -1;
    throw;
  }
  ::close(fds[1]);
  supervisor_socket = server_socket = -1;
  _socket = fds[0];
}

bool ForkServer::running() {
  return _socket >= 0 && is_alive();
}

void ForkServer::end() {
  if (_socket >= 0) {
    ::close(_socket);
    _socket = -1;
    join();
  }
}

ForkServer::Reply ForkServer::exchange(Request request, int* fd) {
  if (!running()) {
    fail(ESRCH, "the fork server has ended");
  }
  request.number = ++_requests;
  ssize_t n = 0;
  do {
    n = ::send(_socket, &request, sizeof request, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request)) {
    fail(n < 0 ? errno : EPROTO, "request to the fork server");
  }
  const auto deadline = std::chrono::steady_clock::now() + REPLY_PATIENCE;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{_socket, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      fail(ETIMEDOUT, "answer of the fork server");
    }
    Reply reply{};
    iovec iov{&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(_socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    int received = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
      }
    }
    const bool ours = n == static_cast<ssize_t>(sizeof reply) && reply.number == request.number;
    if (ours && fd != nullptr) {
      *fd = received;
    } else if (received >= 0) {
      ::close(received);
    }
    if (ours) {
      return reply;
    }
    if (n != static_cast<ssize_t>(sizeof reply)) {
      fail(n < 0 ? errno : EPROTO, "answer of the fork server");
    }
  }
}

ForkServer::Started ForkServer::start_child(std::size_t index, End replaced) {
  int pidfd = -1;
  const Reply reply = exchange(
      {0, START, static_cast<std::uint32_t>(index), replaced.pid, replaced.exit_code}, &pidfd);
  if (reply.error != 0 || pidfd < 0) {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
    fail(reply.error != 0 ? reply.error : EPROTO, "start by the fork server");
  }
  return {reply.value, pidfd};
}

int ForkServer::collect(pid_t pid) {
  try {
    const Reply reply = exchange({0, COLLECT, 0, pid, 0});
    return reply.error == 0 ? reply.value : -1;
  } catch (const std::system_error&) {
    return -1;
  }
}

// --- in the server ---

void ForkServer::run() {
  ::close(supervisor_socket);
  const int socket = server_socket;
  ::pthread_atfork(nullptr, nullptr, close_server_socket_in_child);
  for (;;) {
    Request request{};
    const ssize_t n = ::recv(socket, &request, sizeof request, 0);
    if (n == 0) {
      break;  // the supervisor has closed its end
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof request)) {
      break;
    }
    if (request.kind == START) {
      serve_start(socket, request);
    } else {
      serve_collect(socket, request);
    }
  }
  // Children that ended and were not asked for are collected here; any that still run end with
  // this process, by their parent-death signals.
  auto& entries = _processes.entries();
  for (std::size_t i = 0; i < entries.size() && i < _started_here.size(); ++i) {
    if (_started_here[i]) {
      entries[i].second->is_alive();
    }
  }
}

void ForkServer::serve_start(int socket, const Request& request) {
  Reply reply{request.number, -1, 0};
  int pidfd = -1;
  auto& entries = _processes.entries();
  _started_here.resize(entries.size(), false);
  if (request.index >= entries.size()) {
    reply.error = EINVAL;
  } else if (log::ChildProcess& child = *entries[request.index].second;
             _started_here[request.index] && child.is_alive()) {
    reply.error = EBUSY;
  } else {
    child.set_replaced({request.pid, request.exit_code});
    try {
      child.start();
      _started_here[request.index] = true;
      reply.value = child.pid();
      pidfd = child.pidfd();
      reply.error = pidfd >= 0 ? 0 : ENOSYS;
    } catch (const std::system_error& e) {
      reply.error = e.code().value();
    }
  }
  iovec iov{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (reply.error == 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  ::sendmsg(socket, &msg, MSG_NOSIGNAL);
}

void ForkServer::serve_collect(int socket, const Request& request) {
  Reply reply{request.number, -1, ESRCH};
  auto& entries = _processes.entries();
  // The copy's other entries hold the process ids of the supervisor's own children.
  for (std::size_t i = 0; i < entries.size() && i < _started_here.size(); ++i) {
    log::ChildProcess* child = entries[i].second.get();
    if (_started_here[i] && child->pid() == request.pid) {
      const bool ended = child->join(COLLECT_PATIENCE);
      reply.value = ended ? child->exit_code().value_or(-1) : -1;
      reply.error = ended ? 0 : EBUSY;
      break;
    }
  }
  ::send(socket, &reply, sizeof reply, MSG_NOSIGNAL);
}

}  // namespace dcf::app
