#include "toolbox/appupdater/update_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolbox/errors.hpp"

namespace dcf::appupdater {

UpdateLock::UpdateLock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw OSError(err, "cannot open the update lock " + file.string() + ": " + std::strerror(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return;
    }
    throw OSError(err, "cannot take the update lock " + file.string() + ": " + std::strerror(err));
  }
  _fd = fd;
}

UpdateLock::~UpdateLock() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

}  // namespace dcf::appupdater
