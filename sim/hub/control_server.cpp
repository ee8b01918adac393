#include "sim/hub/control_server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace dcf::sim::hub {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// A command is a few words, one of them perhaps a direct method's payload, which the hub takes up
// to 128 KB; anything longer is no command of ours.
constexpr std::size_t MAX_REQUEST = 160 * 1024;

std::vector<std::string> split_words(const std::string& request) {
  std::vector<std::string> words;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = request.find('\0', begin);
    words.push_back(request.substr(begin, end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  return words;
}

}  // namespace

ControlServer::ControlServer(asio::io_context& io, Hub& hub)
    : _io(io), _hub(hub), _path(hub.folder() + "/" + SOCKET_NAME), _acceptor(io) {
  ::unlink(_path.c_str());
  _acceptor.open(stream_protocol());
  _acceptor.bind(stream_protocol::endpoint(_path));
  _acceptor.listen();
}

ControlServer::~ControlServer() {
  close();
}

void ControlServer::close() {
  if (_acceptor.is_open()) {
    boost::system::error_code ignored;
    _acceptor.close(ignored);
    ::unlink(_path.c_str());
  }
}

asio::awaitable<void> ControlServer::serve() {
  while (_acceptor.is_open()) {
    auto [ec, socket] = co_await _acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!_acceptor.is_open()) {
        break;
      }
      continue;
    }
    asio::co_spawn(_io, answer(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ControlServer::answer(stream_protocol::socket socket) {
  std::string request;
  auto buffer = asio::dynamic_buffer(request, MAX_REQUEST + 1);
  auto [ec, n] = co_await asio::async_read(socket, buffer, asio::as_tuple(asio::use_awaitable));
  Answer result{false, "request too long"};
  if (ec == asio::error::eof && request.size() <= MAX_REQUEST) {
    result = co_await _hub.execute(split_words(request));
  } else if (ec != asio::error::eof && request.size() <= MAX_REQUEST) {
    co_return;  // the client went away
  }
  std::string reply = result.ok ? "ok\n" + result.text : "error " + result.text + "\n";
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

}  // namespace dcf::sim::hub
