#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dcf::sim::central_system {

// Serves control commands on a Unix socket, in the messages of the device simulator's control
// requests: words separated by NUL in, the answer text out, refused or not. Each client
// connection is served by its own coroutine, so a command that waits holds up no other.
class ControlServer {
 public:
  // Runs one command: its answer, or std::exception whose text is the refusal.
  using Handler = std::function<boost::asio::awaitable<std::string>(std::vector<std::string>)>;

  // Binds the socket. Throws std::runtime_error when it cannot, or when a live server answers
  // there; a socket left by a dead one is replaced.
  ControlServer(const boost::asio::any_io_executor& executor, std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void start();
  // Takes no more commands, ends the client connections and removes the socket. Idempotent.
  void stop();

 private:
  using Protocol = boost::asio::generic::seq_packet_protocol;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Protocol::socket> client);

  std::string _path;
  Handler _handler;
  boost::asio::basic_socket_acceptor<Protocol> _acceptor;
  std::set<std::shared_ptr<Protocol::socket>> _clients;  // the connections being served
  bool _stopped = false;
};

}  // namespace dcf::sim::central_system
