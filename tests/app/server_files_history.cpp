/*
 * Records, on a background thread, the size of each regular file in a folder and its direct
 * subfolders, with the text of small ones, and can later put the folder back to one of those
 * records. The constructor opens the folder and starts the thread, which appends stamped snapshots
 * under a mutex while dropping old ones. A restore copies the matching snapshot out under that
 * mutex, then works on the disk through the same folder descriptor. The destructor stops the
 * thread before closing that descriptor.
 */
#include "tests/app/server_files_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <utility>

#include "tests/app/station_namespace.hpp"

namespace dcf::testing::station {
namespace {

// Up to this many bytes a file's text is kept whole: the manifest, not the data files.
constexpr long long SMALL_FILE_BYTES = 4096;
constexpr auto EVERY = std::chrono::milliseconds(10);
// Seconds of history kept.
constexpr double KEPT_S = 10.0;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The regular files below the folder `dir` (one level of folders deep), by relative path; the
// server's log left out.
template <class Visit>
void each_file(int dir, const std::string& prefix, int depth, const Visit& visit) {
  // Opening "." anew gives the listing its own read position; a duplicate of dir would share one
  // between walks.
  const int fd =
      ::openat(dir, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // On success the stream owns fd, so closedir closes it; only the failure path closes it by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // A file can vanish between the listing and this call; it is then left out.
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode) && depth > 0) {
      each_file(dir, path, depth - 1, visit);
    } else if (S_ISREG(st.st_mode) && !ends_with(name, ".log")) {
      visit(path, st);
    }
  }
  ::closedir(listing);
}

}  // namespace

ServerFilesHistory::ServerFilesHistory(const std::string& folder)
    : _dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (_dir >= 0) {
    _thread = std::thread([this] { keep(); });
  }
}

ServerFilesHistory::~ServerFilesHistory() {
  // The thread lists through _dir, so it is joined before the descriptor is closed.
  _stop = true;
  if (_thread.joinable()) {
    _thread.join();
  }
  if (_dir >= 0) {
    ::close(_dir);
  }
}

ServerFilesHistory::Snapshot ServerFilesHistory::snapshot() const {
  Snapshot files;
  each_file(_dir, "", 1, [&](const std::string& path, const struct stat& st) {
    File file{static_cast<long long>(st.st_size), std::nullopt};
    if (st.st_size <= SMALL_FILE_BYTES) {
      const int fd = ::openat(_dir, path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        std::string text(static_cast<std::size_t>(SMALL_FILE_BYTES), '\0');
        const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        ::close(fd);
        if (n >= 0) {
          text.resize(static_cast<std::size_t>(n));
          // The file may have changed since the stat, so the size follows the bytes read and
          // matches the text.
          file.size = n;
          file.text = std::move(text);
        }
      }
    }
    files.emplace(path, std::move(file));
  });
  return files;
}

void ServerFilesHistory::keep() {
  std::mutex sleeping;
  std::condition_variable never;
  while (!_stop) {
    Snapshot files = snapshot();
    // Stamped after the walk, so no size in the snapshot was read later than its stamp.
    const double now = monotonic_now();
    {
      std::lock_guard hold(_mutex);
      _history.emplace_back(now, std::move(files));
      // The first entry goes only once the second is over 10 s old: with entries at 0.01 and 0.02
      // and now 10.015, 0.01 stays, so a restore to 10 s ago still finds one.
      while (_history.size() > 2 && now - _history[1].first > KEPT_S) {
        _history.erase(_history.begin());
      }
    }
    std::unique_lock lock(sleeping);
    never.wait_for(lock, EVERY, [this] { return _stop.load(); });
  }
}

std::string ServerFilesHistory::restore(double at) {
  Snapshot then;
  {
    std::lock_guard hold(_mutex);
    const std::pair<double, Snapshot>* found = nullptr;
    // Stamps ascend, so the last match is the newest: for 5.015 among 5.00, 5.01 and 5.02, it is
    // 5.01.
    for (const auto& entry : _history) {
      if (entry.first <= at) {
        found = &entry;
      }
    }
    if (found == nullptr) {
      return "no record of the server's files that old";
    }
    // Copied under the lock, since keep() may move or erase the entry afterwards.
    then = found->second;
  }
  std::string made_since;
  each_file(_dir, "", 1, [&](const std::string& path, const struct stat&) {
    if (then.find(path) == then.end()) {
      made_since += path + " ";
    }
  });
  for (const auto& [path, file] : then) {
    const int fd = ::openat(_dir, path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return path + " is gone";
    }
    struct stat st {};
    bool right = ::fstat(fd, &st) == 0;
    if (right && file.text) {
      right = ::pwrite(fd, file.text->data(), file.text->size(), 0) ==
              static_cast<ssize_t>(file.text->size());
    } else if (right && st.st_size < file.size) {
      ::close(fd);
      return path + " is shorter than it was";
    }
    right = right && ::ftruncate(fd, file.size) == 0;
    ::close(fd);
    if (!right) {
      return path + " could not be cut back";
    }
  }
  // Made since (a rewrite begun): gone with the cut.
  std::size_t from = 0;
  for (std::size_t space; (space = made_since.find(' ', from)) != std::string::npos;
       from = space + 1) {
    ::unlinkat(_dir, made_since.substr(from, space - from).c_str(), 0);
  }
  return "";
}

}  // namespace dcf::testing::station
