#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "sim/hub/hub.hpp"

namespace dcf::sim::hub {

// The control socket "hub.sock" in the simulator's folder. A client writes one command, its
// words separated by NUL bytes, and closes its side; the answer is "ok" or "error <reason>" on
// the first line, then the command's output, and the server closes the connection.
class ControlServer {
 public:
  static constexpr const char* SOCKET_NAME = "hub.sock";

  ControlServer(boost::asio::io_context& io, Hub& hub);
  ~ControlServer();

  boost::asio::awaitable<void> serve();
  void close();

 private:
  boost::asio::awaitable<void> answer(boost::asio::local::stream_protocol::socket socket);

  boost::asio::io_context& _io;
  Hub& _hub;
  std::string _path;
  boost::asio::local::stream_protocol::acceptor _acceptor;
};

}  // namespace dcf::sim::hub
