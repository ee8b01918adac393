#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform::sim {

// One connection to the device simulator. A call sends one request and receives its reply; the
// reply's payload lands in `in` (at most in.size() bytes; `in_length` tells how many came).
// Calls return 0 or the errno of the failure: a transport failure drops the connection, and the
// next call connects again. Thread-safe: calls of several threads take turns. Another simulator
// that speaks the same messages is reached through its own socket name in its folder.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds patience = std::chrono::seconds(5),
                      std::string socket_name = SOCKET_NAME)
      : _patience(patience), _socket_name(std::move(socket_name)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int call(const std::string& dir, const Request& request, std::span<const std::uint8_t> out,
           Reply& reply, std::span<std::uint8_t> in = {}, std::size_t* in_length = nullptr);

  // The mutex that guards the connection (for the program's fork guard).
  std::mutex& mutex() { return _mutex; }

 private:
  int connect_locked(const std::string& dir);
  void drop_locked();

  const std::chrono::milliseconds _patience;
  const std::string _socket_name;
  std::mutex _mutex;  // guards all members below
  int _fd = -1;
  int _pid = 0;  // the process that made _fd: a forked child connects anew
  std::string _dir;
};

// Opens a connection of its own to the socket `socket_name` in `dir`, with `patience` for each
// send and receive: 0 with `fd` set, or the errno of the failure.
int connect_socket(const std::string& dir, const std::string& socket_name,
                   std::chrono::milliseconds patience, int& fd);

// The process's connection for transfers and line operations, registered with the fork guard.
Connection& process_connection();

// The text of an errno value.
std::string error_text(int err);

}  // namespace dcf::platform::sim
