#include "platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dcf::platform {

bool make_folders(const std::filesystem::path& path, mode_t mode, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) == 0) {
    if (!path.empty() && !S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    return false;
  }
  const std::filesystem::path parent = path.parent_path();
  bool made = false;
  if (parent != path && !parent.empty()) {
    made = make_folders(parent, mode, ec);
    if (ec) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) {
      ec.assign(errno, std::generic_category());
    }
    return made;
  }
  // mkdir applies the umask; the folder gets the mode asked for.
  if (::chmod(path.c_str(), mode) != 0) {
    ec.assign(errno, std::generic_category());
  }
  return true;
}

int open_for_writing(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags & ~O_CREAT);
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    // Made by someone else in between: open what is there.
    return errno == EEXIST ? ::open(path, flags & ~O_CREAT) : -1;
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace dcf::platform
