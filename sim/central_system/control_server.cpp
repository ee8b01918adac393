#include "sim/central_system/control_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/sim/sim_protocol.hpp"

namespace dcf::sim::central_system {
namespace {

namespace asio = boost::asio;
namespace proto = dcf::platform::sim;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("control socket path too long: " + path);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const auto end = text.find('\0');
    words.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return words;
}

}  // namespace

ControlServer::ControlServer(const asio::any_io_executor& executor, std::string path,
                             Handler handler)
    : _path(std::move(path)), _handler(std::move(handler)), _acceptor(executor) {
  const sockaddr_un address = unix_address(_path);
  // A socket left by a server that died is removed; a live one is not taken over.
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (live) {
      throw std::runtime_error("a central system already serves " + _path);
    }
  }
  ::unlink(_path.c_str());
  const Protocol::endpoint endpoint(&address, sizeof(address), 0);
  boost::system::error_code ec;
  _acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    _acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    throw std::runtime_error("cannot serve control commands on " + _path + ": " + ec.message());
  }
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::start() {
  asio::co_spawn(_acceptor.get_executor(), accept_loop(), asio::detached);
}

void ControlServer::stop() {
  if (_stopped) {
    return;
  }
  _stopped = true;
  boost::system::error_code ignored;
  _acceptor.close(ignored);
  for (const auto& client : _clients) {
    client->close(ignored);
  }
  ::unlink(_path.c_str());
}

asio::awaitable<void> ControlServer::accept_loop() {
  while (!_stopped) {
    auto client = std::make_shared<Protocol::socket>(_acceptor.get_executor());
    auto [ec] = co_await _acceptor.async_accept(*client, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (_stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      continue;
    }
    _clients.insert(client);
    asio::co_spawn(
        _acceptor.get_executor(),
        [this, client]() -> asio::awaitable<void> {
          co_await serve(client);
          _clients.erase(client);
        },
        asio::detached);
  }
}

asio::awaitable<void> ControlServer::serve(std::shared_ptr<Protocol::socket> client) {
  // One byte more than the largest message, so that a longer one shows as cut.
  std::vector<char> in(sizeof(proto::Request) + proto::MAX_PAYLOAD + 1);
  for (;;) {
    asio::socket_base::message_flags flags = 0;
    auto [ec, n] = co_await client->async_receive(asio::buffer(in), flags,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec || n < sizeof(proto::Request)) {
      break;  // closed, stopped or not our peer
    }
    proto::Request request;
    std::memcpy(&request, in.data(), sizeof(request));
    proto::Reply reply{};
    std::string answer;
    if (request.op != proto::Op::control) {
      reply.status = EINVAL;
    } else if (n == in.size() || (flags & MSG_TRUNC)) {
      answer = "command longer than " + std::to_string(proto::MAX_PAYLOAD) + " bytes";
      reply.value = 1;
    } else {
      try {
        std::vector<std::string> words =
            split_words(std::string_view(in.data() + sizeof(request), n - sizeof(request)));
        answer = co_await _handler(std::move(words));
      } catch (const std::exception& e) {
        answer = e.what();
        reply.value = 1;
      }
      if (answer.size() > proto::MAX_PAYLOAD) {
        answer = "answer of " + std::to_string(answer.size()) + " bytes is longer than " +
                 std::to_string(proto::MAX_PAYLOAD);
        reply.value = 1;
      }
    }
    if (_stopped) {
      break;
    }
    const std::array<asio::const_buffer, 2> out = {asio::buffer(&reply, sizeof(reply)),
                                                   asio::buffer(answer)};
    auto [send_error, sent] =
        co_await client->async_send(out, 0, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_error) {
      break;
    }
  }
}

}  // namespace dcf::sim::central_system
