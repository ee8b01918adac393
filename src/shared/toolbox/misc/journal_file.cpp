/*
 * Keeps a JSON journal on disk: reads as much of it as is usable, replaces or removes it, and sets
 * aside a file that did not read whole. A fault found while reading marks the file as owed a copy,
 * and the next write or removal settles that debt first, so unread content is not lost. Copies
 * carry a time stamp and a number, by which the oldest are dropped. An optional reserve file holds
 * disk blocks that a write can claim when the disk is full; it is refilled after later writes and
 * removals.
 */
#include "toolbox/misc/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "log/log_handler.hpp"
#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::toolbox {
namespace {

constexpr mode_t JOURNAL_MODE = 0600;
constexpr const char* ASIDE_MARK = ".unread-";
// Eight digits, 'T', six digits and 'Z' make 16; kept_order checks the two letters at positions 8
// and 15.
constexpr std::size_t STAMP_LENGTH = 16;  // %Y%m%dT%H%M%SZ

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw OSError(err, what + ": " + std::strerror(err));
}

// Closes without reporting the result, so code that writes through it has to call fsync to learn
// of a late write error.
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

// The mask leaves at most four octal digits, which fit the buffer: 0100664 gives "0664".
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// UTC with fixed-width fields, so that comparing two stamps as text compares them in time.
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
  // A file owned by root is accepted too, whatever user this process runs as.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this process's";
  }
  // Mode 0664 is refused for its group write bit; 0644 passes, since reading by others does not
  // matter here.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by others (mode " + mode_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

// Where a kept file of the journal `name` stands among the others: its stamp and its number
// (1 without one); none for a name that keep_aside does not give.
std::optional<std::pair<std::string, unsigned long>> kept_order(const std::string& name,
                                                                const std::string& other) {
  const std::string prefix = name + ASIDE_MARK;
  if (other.size() < prefix.size() + STAMP_LENGTH || other.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string stamp = other.substr(prefix.size(), STAMP_LENGTH);
  if (stamp[8] != 'T' || stamp[15] != 'Z') {
    return std::nullopt;
  }
  const std::string number = other.substr(prefix.size() + STAMP_LENGTH);
  if (number.empty()) {
    return std::pair{std::move(stamp), 1UL};
  }
  // A dash and one to nine digits: at most 999999999, so std::stoul below cannot overflow. "-3"
  // gives 3. Numbers are compared as numbers, which puts 10 after 9.
  if (number.size() < 2 || number.size() > 10 || number[0] != '-' ||
      !std::all_of(number.begin() + 1, number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::pair{std::move(stamp), std::stoul(number.substr(1))};
}

// Writes the first `bytes` of `name` to the new file `aside` (owner-only, synced). 0, or the
// errno of what failed; nothing is left under `aside` then, unless it stood there before.
int keep_first_part(int dir, const std::string& name, const std::string& aside, std::size_t bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer if a pipe stands at the name.
  const Fd from(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (from.get() < 0) {
    return errno;
  }
  const Fd to(::openat(dir, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       JOURNAL_MODE));
  // Returns without the cleanup below: with EEXIST the file at `aside` belongs to an earlier copy
  // and must stay.
  if (to.get() < 0) {
    return errno;
  }
  const auto failed = [&] {
    // Saved first, because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dir, aside.c_str(), 0);
    return err;
  };
  char chunk[65536];
  while (bytes > 0) {
    const ssize_t n = ::read(from.get(), chunk, std::min(bytes, sizeof chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;  // shorter than it was a moment ago: whatever it holds is kept whole
      }
      return failed();
    }
    // A write may take less than it was given, so the chunk is finished before the next read
    // reuses the buffer.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        return failed();
      }
      done += w;
    }
    bytes -= static_cast<std::size_t>(n);
  }
  if (::fsync(to.get()) != 0) {
    return failed();
  }
  return 0;
}

// A kept file of a journal: where it stands among the others (kept_order), and its path.
using KeptFile = std::pair<std::pair<std::string, unsigned long>, std::filesystem::path>;

// The kept files of the journal `name` in `folder`; `error` says when they cannot be listed.
std::vector<KeptFile> kept_files(const std::filesystem::path& folder, const std::string& name,
                                 std::error_code& error) {
  std::vector<KeptFile> kept;
  // The error_code forms end the loop instead of throwing. A listing that breaks off midway
  // returns what it found with `error` set, and drop_oldest_kept then removes nothing.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (auto order = kept_order(name, it->path().filename().string())) {
      kept.emplace_back(std::move(*order), it->path());
    }
  }
  return kept;
}

// Removes the oldest of `others` (the kept files of `journal` beside the one just made), so that
// KEPT_ASIDE_COUNT are left with the new one, each with a line naming it.
void drop_oldest_kept(std::vector<KeptFile> others, const std::error_code& listing,
                      const std::filesystem::path& journal, log::Logger& log) {
  if (listing) {
    log.error("keep_aside| the files kept aside beside " + journal.string() +
              " cannot be listed, none is dropped: " + listing.message());
    return;
  }
  // `others` lacks the new file, so with fewer than the limit here the total is still within it.
  if (others.size() < JournalFile::KEPT_ASIDE_COUNT) {
    return;
  }
  std::sort(others.begin(), others.end());
  // After the sort the oldest come first, and the vector is cut down to those that must go. With a
  // limit of 5 and 7 others, 7 - 4 = 3 are removed; 4 and the new one remain.
  others.resize(others.size() - (JournalFile::KEPT_ASIDE_COUNT - 1));
  for (const auto& [order, path] : others) {
    std::error_code error;
    // remove_all, because a kept entry can be a folder that keep_aside moved. A failure is only
    // logged, so it does not hold up the journal's own write.
    std::filesystem::remove_all(path, error);
    if (error) {
      log.error("keep_aside| the oldest kept-aside journal " + path.string() +
                " cannot be dropped: " + error.message());
    } else {
      log.warning("keep_aside| dropped the oldest kept-aside journal " + path.string());
    }
  }
}

}  // namespace

// A journal "state.json" gets the reserve "state.reserve". With zero reserve bytes the path stays
// empty and the reserve counts as whole, so write and remove skip refilling; otherwise it starts
// as not whole, and the first write or removal fills it.
JournalFile::JournalFile(std::filesystem::path file, int entries_level, std::size_t reserve_bytes)
    : _file(std::move(file)),
      _entries_level(entries_level),
      _log(&log::LogHandler::instance().get_logger("JournalFile")),
      _reserve(reserve_bytes > 0 ? std::filesystem::path(_file).replace_extension(".reserve")
                                 : std::filesystem::path()),
      _reserve_bytes(reserve_bytes),
      _reserve_whole(reserve_bytes == 0) {}

// Reports problems with the file in `faults` instead of throwing. Each one also sets _aside_owed,
// which a later clean read does not clear; only keep_aside does. A missing file is no fault and
// gives an empty result.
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
  // Examines the open descriptor, so the checks in refusal apply to the very file that is read
  // below, even if the name is given to another file meanwhile.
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
    // The size only saves reallocations; the loop reads until the end, however long the file has
    // become.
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
    // What was parsed stays in `document` even when `broken` is filled, so a caller can get both
    // content and a fault.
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

// Returns the path of the copy, or none when there is no journal to keep. If it throws,
// _aside_owed stays as it was, so a debt is tried again at the next write or removal.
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
  struct stat st {};
  // Only ENOENT ends here. After another failure `st` is still all zero, which is no regular file,
  // so the code below goes for a second name and not a partial copy.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    _aside_owed = false;
    return std::nullopt;
  }
  const std::string stamp = utc_stamp();
  const std::string base = name + ASIDE_MARK + stamp;
  // The new name comes after every kept one of the same second, also once older ones are gone.
  std::error_code listing;
  const std::vector<KeptFile> kept = kept_files(folder, name, listing);
  // If numbers 2 and 3 of this second are left and 1 is gone, the new one becomes 4. Taking 1
  // again would sort it as the oldest and have it dropped first.
  unsigned long n = 1;
  for (const auto& [order, path] : kept) {
    if (order.first == stamp) {
      n = std::max(n, order.second + 1);
    }
  }
  bool cut = S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > KEPT_ASIDE_BYTES;
  // Goes round again only on EEXIST, with the next number, when the name has been taken since the
  // listing or was not listed.
  for (;; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    int err = 0;  // errno of the attempt
    if (cut) {
      err = keep_first_part(dir.get(), name, aside, KEPT_ASIDE_BYTES);
      if (err == 0) {
        _log->warning("keep_aside| " + _file.string() + " is kept aside as its first " +
                      std::to_string(KEPT_ASIDE_BYTES) + " of " + std::to_string(st.st_size) +
                      " bytes");
      } else if (err != EEXIST && err != ENOENT) {
        _log->error("keep_aside| the first part of " + _file.string() +
                    " cannot be written aside, it is kept whole: " + std::strerror(err));
        // Falls through to the link below in the same round, under the same name.
        cut = false;
      }
    }
    // A second name for the file as it stands; the owner's next write replaces the first.
    // Whatever cannot take a second name (a folder) moves to the new one instead.
    if (!cut) {
      // The link shares the file's data with the journal's own name. That works because
      // atomic_write renames a new file over the name; writing in place would change the kept copy
      // as well.
      err = ::linkat(dir.get(), name.c_str(), dir.get(), aside.c_str(), 0) == 0 ? 0 : errno;
    }
    // Linux answers EPERM for a hard link to a folder. RENAME_NOREPLACE turns a taken name into
    // EEXIST, so the loop counts on instead of overwriting a kept file.
    if (err == EPERM) {
      err = ::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
    }
    if (err == 0) {
      ::fsync(dir.get());
      _aside_owed = false;
      // `kept` was listed before the new file was made, so the new one cannot be among those
      // dropped.
      drop_oldest_kept(kept, listing, _file, *_log);
      ::fsync(dir.get());
      return folder / aside;
    }
    if (err == ENOENT) {
      _aside_owed = false;
      return std::nullopt;
    }
    if (err != EEXIST) {
      throw_os_error(err, "cannot keep " + _file.string() + " aside as " + aside);
    }
  }
}

// If keep_aside throws, nothing is written and the unread journal stays where it is.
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
  while (true) {
    try {
      atomic_write(_file, content, {.mode = JOURNAL_MODE});
      break;
    } catch (const OSError& e) {
      const bool no_room = e.error_number() == ENOSPC || e.error_number() == EDQUOT;
      // Each retry follows a cut in the reserve. Once that is empty, give_up_reserve returns false
      // and the error goes to the caller, which ends the loop.
      if (!no_room || !give_up_reserve(content.size() + RESERVE_SLACK)) {
        throw;
      }
      _log->warning("write| no room for " + _file.string() + ": its reserve " + _reserve.string() +
                    " gives up room for it");
    }
  }
  // The result is ignored, as the journal is already in place; a reserve that could not be filled
  // is tried again at the next write or removal.
  if (!_reserve_whole) {
    fill_reserve();
  }
}

void JournalFile::remove() {
  if (_aside_owed) {
    keep_aside();
  }
  durable_remove(_file);
  if (!_reserve_whole) {
    fill_reserve();
  }
}

bool JournalFile::fill_reserve() {
  if (_reserve.empty()) {
    return true;
  }
  std::error_code error;
  std::filesystem::create_directories(_reserve.parent_path(), error);
  // Opened without O_TRUNC, so that blocks the reserve already holds are not given back.
  const Fd fd(::open(_reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, JOURNAL_MODE));
  struct stat before {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    _reserve_whole = false;
    return false;
  }
  // Size alone is not enough, as a sparse file has length without blocks. st_blocks counts units
  // of 512 bytes: a reserve of 1048576 bytes needs 2048 of them.
  const auto held = [&](const struct stat& st) {
    return static_cast<std::size_t>(st.st_size) >= _reserve_bytes &&
           static_cast<std::size_t>(st.st_blocks) * 512 >= _reserve_bytes;
  };
  if (held(before)) {
    _reserve_whole = true;
    return true;
  }
  // Returns the error number itself instead of setting errno.
  const int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(_reserve_bytes));
  struct stat after {};
  if (err == 0 && ::fstat(fd.get(), &after) == 0 && held(after)) {
    // Its blocks outlast a power cut.
    ::fsync(fd.get());
    const Fd dir(::open(_reserve.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
      ::fsync(dir.get());
    }
    _reserve_whole = true;
    return true;
  }
  _reserve_whole = false;
  return false;
}

bool JournalFile::give_up_reserve(std::size_t bytes) {
  if (_reserve.empty()) {
    return false;
  }
  const Fd fd(::open(_reserve.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // An empty reserve has nothing to give, and the false returned here is what stops the retries in
  // write.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return false;
  }
  constexpr off_t BLOCK = 4096;
  const off_t size = st.st_size;
  // Rounds the rest down to whole blocks, so at least `bytes` are cut off: 1048576 less 10000 is
  // 1038576, which becomes 253 * 4096 = 1036288 and gives up 12288. A request as large as the
  // reserve empties it.
  const off_t left =
      size > static_cast<off_t>(bytes) ? (size - static_cast<off_t>(bytes)) / BLOCK * BLOCK : 0;
  // Cleared before the cut, so that the reserve is checked again after the next write even if
  // ftruncate fails.
  _reserve_whole = false;
  return ::ftruncate(fd.get(), left) == 0;
}

}  // namespace dcf::toolbox
