#include "platform/sim/sim_control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/sim/sim_protocol.hpp"
#include "platform/thread_name.hpp"

namespace dcf::platform::sim {

std::vector<std::string> split_control_words(std::string_view payload) {
  std::vector<std::string> words;
  if (payload.empty()) {
    return words;
  }
  for (;;) {
    const auto end = payload.find('\0');
    words.emplace_back(payload.substr(0, end));
    if (end == std::string_view::npos) {
      return words;
    }
    payload = payload.substr(end + 1);
  }
}

ControlServer::ControlServer(std::string path, Handler handler)
    : _path(std::move(path)), _handler(std::move(handler)) {
  sockaddr_un addr{};
  if (_path.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("control socket path too long: " + _path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, _path.c_str(), _path.size() + 1);
  // A socket left by a server that died is removed; a live one is not taken over.
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(probe);
    if (live) {
      throw std::runtime_error("a server already answers on " + _path);
    }
  }
  ::unlink(_path.c_str());
  _listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(_listen_fd, 16) != 0) {
    const std::string reason = std::strerror(errno);
    if (_listen_fd >= 0) {
      ::close(_listen_fd);
    }
    throw std::runtime_error("cannot serve control commands on " + _path + ": " + reason);
  }
  _wake_fd = ::eventfd(0, EFD_CLOEXEC);
  _accept_thread = std::thread([this] {
    name_this_thread("sim-control");
    accept_loop();
  });
}

ControlServer::~ControlServer() {
  stop();
  ::close(_listen_fd);
  ::close(_wake_fd);
  ::unlink(_path.c_str());
}

void ControlServer::stop() {
  if (_stopping.exchange(true)) {
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(_wake_fd, &one, sizeof one);
  _accept_thread.join();
  std::lock_guard lock(_clients_mutex);
  for (auto& client : _clients) {
    ::shutdown(client->fd, SHUT_RDWR);
  }
  for (auto& client : _clients) {
    client->thread.join();
    ::close(client->fd);
  }
  _clients.clear();
}

void ControlServer::accept_loop() {
  while (!_stopping.load()) {
    pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (_stopping.load()) {
      return;
    }
    if (!(fds[0].revents & POLLIN)) {
      continue;
    }
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(_clients_mutex);
    reap_locked();
    auto& client = _clients.emplace_back(std::make_unique<Client>());
    client->fd = fd;
    Client* c = client.get();
    client->thread = std::thread([this, c] {
      name_this_thread("sim-client");
      serve(*c);
    });
  }
}

void ControlServer::reap_locked() {
  for (auto it = _clients.begin(); it != _clients.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = _clients.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::serve(Client& client) {
  std::vector<std::uint8_t> in(sizeof(Request) + MAX_PAYLOAD);
  for (;;) {
    const ssize_t n = ::recv(client.fd, in.data(), in.size(), 0);
    if (n < static_cast<ssize_t>(sizeof(Request))) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    Request request{};
    std::memcpy(&request, in.data(), sizeof request);
    Reply reply{};
    std::string answer;
    if (request.op != Op::control) {
      reply.status = EINVAL;
    } else {
      const std::string_view payload(reinterpret_cast<const char*>(in.data()) + sizeof request,
                                     static_cast<std::size_t>(n) - sizeof request);
      try {
        answer = _handler(split_control_words(payload));
      } catch (const std::exception& e) {
        answer = e.what();
        reply.value = 1;  // refused; the text says why
      }
      if (answer.size() > MAX_PAYLOAD) {
        answer.resize(MAX_PAYLOAD);
      }
    }
    iovec parts[2] = {{&reply, sizeof reply}, {answer.data(), answer.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = answer.empty() ? 1 : 2;
    if (::sendmsg(client.fd, &message, MSG_NOSIGNAL) < 0) {
      break;
    }
  }
  client.done = true;
}

}  // namespace dcf::platform::sim
