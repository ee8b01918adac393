#include "toolbox/misc/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::toolbox {
namespace {

constexpr mode_t JOURNAL_MODE = 0600;

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw OSError(err, what + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string utc_stamp() {
  const std::tm parts = platform::utc_fields(
      std::chrono::floor<std::chrono::seconds>(platform::clock().system_now()));
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Why a file of this process's folder is not read, if it is not.
std::optional<std::string> refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return std::string("is no regular file");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this process's";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by others (mode " + mode_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

}  // namespace

JournalFile::Read JournalFile::read() {
  Read read;
  const auto fault = [&](const std::string& why) {
    read.faults.push_back(_file.string() + " " + why);
    _aside_owed = true;
  };
  const Fd fd(::open(_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return read;
    }
    fault(errno == ELOOP ? std::string("is a link: refused unread")
                         : std::string("cannot be opened: ") + std::strerror(errno));
    return read;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fault(std::string("cannot be examined: ") + std::strerror(errno));
    return read;
  }
  if (const std::optional<std::string> why = refusal(st)) {
    fault(*why + ": refused unread");
    return read;
  }
  try {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        fault(std::string("cannot be read: ") + std::strerror(errno));
        return read;
      }
      if (n == 0) {
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    std::string broken;
    read.document = parse_json_as_far_as_whole(text, _entries_level, broken);
    if (!broken.empty()) {
      fault("does not read whole (" + std::to_string(text.size()) + " bytes): " + broken);
    }
  } catch (const std::exception& e) {  // no memory for it
    read.document = nullptr;
    fault(std::string("cannot be read: ") + e.what());
  }
  return read;
}

std::optional<std::filesystem::path> JournalFile::keep_aside() {
  std::filesystem::path folder = _file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) {
      _aside_owed = false;
      return std::nullopt;
    }
    throw_os_error(errno, "cannot keep " + _file.string() + " aside");
  }
  const std::string name = _file.filename().string();
  const std::string base = name + ".unread-" + utc_stamp();
  for (int n = 1;; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // A second name for the file as it stands; the owner's next write replaces the first.
    // Whatever cannot take a second name (a folder) moves to the new one instead.
    int result = ::linkat(dir.get(), name.c_str(), dir.get(), aside.c_str(), 0);
    if (result != 0 && errno == EPERM) {
      result = ::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE);
    }
    if (result == 0) {
      ::fsync(dir.get());
      _aside_owed = false;
      return folder / aside;
    }
    if (errno == ENOENT) {
      _aside_owed = false;
      return std::nullopt;
    }
    if (errno != EEXIST) {
      throw_os_error(errno, "cannot keep " + _file.string() + " aside as " + aside);
    }
  }
}

void JournalFile::write(std::string_view content) {
  if (_aside_owed) {
    keep_aside();
  }
  std::error_code error;
  std::filesystem::create_directories(_file.parent_path(), error);
  if (error) {
    throw OSError(error.value(),
                  "cannot make " + _file.parent_path().string() + ": " + error.message());
  }
  atomic_write(_file, content, {.mode = JOURNAL_MODE});
}

void JournalFile::remove() {
  if (_aside_owed) {
    keep_aside();
  }
  durable_remove(_file);
}

}  // namespace dcf::toolbox
