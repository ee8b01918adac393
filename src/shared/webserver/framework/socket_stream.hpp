#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dcf::webserver::framework {

// The byte stream of one client connection, read through a buffer, with time limits: each
// read or write waits at most `io_timeout` for the socket; while a request's line and headers
// are read, all reads together end at the head deadline. The stream does not own the socket.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds io_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return _fd; }

  // A new request begins: its line and headers must arrive by `deadline`.
  void begin_request(std::chrono::steady_clock::time_point deadline) { _head_deadline = deadline; }
  // The head has been read; the body's reads have the per-read limit only.
  void end_head() { _head_deadline.reset(); }
  // Whether bytes of a next request are waiting in the buffer.
  bool has_buffered() const { return _begin < _end; }
  // Whether a whole request head is waiting in the buffer.
  bool head_buffered() const;

  enum class Prefill { NeedMore, HeadComplete, Full, Ended };
  // Takes what has arrived, without waiting, until a request's line and headers are complete
  // (or the buffer is full, or the client has ended or failed), so that a request thread is
  // only given a connection whose request can be read at once.
  Prefill prefill();

 private:
  // Waits until the socket is ready for `events` within the current limit.
  bool wait_for(short events) const;

  int _fd;
  std::chrono::milliseconds _io_timeout;
  std::optional<std::chrono::steady_clock::time_point> _head_deadline;
  std::vector<char> _buffer;
  std::size_t _begin = 0;
  std::size_t _end = 0;
  std::string _remote_ip;
  int _remote_port = -1;
  std::string _local_ip;
  int _local_port = -1;
};

}  // namespace dcf::webserver::framework
