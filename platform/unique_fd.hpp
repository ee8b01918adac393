#pragma once

#include <unistd.h>

namespace dcf::platform {

// Owns one file descriptor and closes it when it goes (a negative one is none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : _fd(fd) {}
  ~UniqueFd() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace dcf::platform
