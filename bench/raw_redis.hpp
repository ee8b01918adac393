#pragma once

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dcf::bench {

// The least that one command needs of a Redis server: the request's bytes, made once, written
// on a socket of its own, and the answer's bytes read back, waited for with poll as the command
// clients wait. Nothing is formatted or parsed in the exchange; a command's answer length is
// learnt once, from one exchange read with hiredis's reader. For floors whose answers keep their
// length from one exchange to the next.
class RawRedis {
 public:
  // A command's request bytes and the length of its answer.
  struct Command {
    std::string request;
    std::size_t answer_bytes = 0;
  };

  explicit RawRedis(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
      throw std::runtime_error("socket path too long: " + socket_path);
    }
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0) {
      throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(_fd);
      throw std::runtime_error("cannot connect to " + socket_path + ": " + std::strerror(errno));
    }
  }
  ~RawRedis() { ::close(_fd); }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  // The command of these words, its answer length learnt from one exchange on this socket.
  Command command(std::initializer_list<std::string_view> words) {
    Command made{request_bytes(words), 0};
    write_all(made.request);
    redisReader* reader = redisReaderCreate();
    void* reply = nullptr;
    while (reply == nullptr) {
      const std::size_t got = read_some();
      made.answer_bytes += got;
      if (redisReaderFeed(reader, _buffer, got) != REDIS_OK ||
          redisReaderGetReply(reader, &reply) != REDIS_OK) {
        redisReaderFree(reader);
        throw std::runtime_error("no answer of the server to read");
      }
    }
    freeReplyObject(reply);
    redisReaderFree(reader);
    return made;
  }

  // One exchange of `command`: its request written, its answer's bytes read.
  void exchange(const Command& command) {
    write_all(command.request);
    read_exactly(command.answer_bytes);
  }

  // Reads what the server sent without a request (a message of a subscription): `bytes` of it.
  void receive(std::size_t bytes) { read_exactly(bytes); }

  // The request bytes of a command of these words.
  static std::string request_bytes(std::initializer_list<std::string_view> words) {
    std::string text = "*" + std::to_string(words.size()) + "\r\n";
    for (std::string_view word : words) {
      text += "$" + std::to_string(word.size()) + "\r\n";
      text += word;
      text += "\r\n";
    }
    return text;
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw std::runtime_error(std::string("write to the server failed: ") +
                                 std::strerror(errno));
      }
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  void read_exactly(std::size_t bytes) {
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t got = read_some();
      left = got >= left ? 0 : left - got;
    }
  }

  std::size_t read_some() {
    for (;;) {
      pollfd fd{_fd, POLLIN, 0};
      ::poll(&fd, 1, -1);
      const ssize_t n = ::read(_fd, _buffer, sizeof _buffer);
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        throw std::runtime_error("the server closed the connection");
      }
    }
  }

  int _fd = -1;
  char _buffer[16 * 1024];
};

}  // namespace dcf::bench
