/*
 * Replaces or removes single files and syncs their folder afterwards, and unpacks zip archives
 * beneath a folder. Work below a folder goes through its open descriptor and the *at calls, so the
 * path to that folder is not walked again between steps. An extraction first checks the archive's
 * whole directory, then goes through the same members by index and opens one folder level at a
 * time. A write fills a temporary file and settles its owner and mode before the rename gives it
 * the final name. File system failures become OSError, and archive failures ValueError.
 */
#include "toolbox/misc/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

// Modes of what an extraction makes without a stored mode, whatever the umask.
constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t NEW_FOLDER_MODE = 0755;

// Callers hand over errno by value at the point of failure, before building the message or closing
// a descriptor can change it. The text reads like "[Errno 2] No such file or directory: 'a/b'".
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                         path.string() + "'");
}

// Owns one descriptor, with -1 standing for none. A move leaves -1 behind, so that only the last
// holder closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : _fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  int get() const { return _fd; }
  // Closes now and reports the result (a delayed write error shows here).
  int close() { return ::close(std::exchange(_fd, -1)); }
  // Makes no system call at -1. The retry loop in atomic_write needs this: errno of a failed open
  // must outlast the assignment to a still empty Fd.
  void reset() {
    if (_fd >= 0) {
      ::close(std::exchange(_fd, -1));
    }
  }

 private:
  int _fd;
};

// Six letters or digits for a temporary name, from the kernel's random source.
std::string random_suffix() {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    throw_os_error(errno, "getrandom");
  }
  std::string suffix;
  for (unsigned char b : bytes) {
    // The modulus is 62, as sizeof also counts the terminating zero: byte 200 gives 200 % 62 = 14,
    // the letter 'o'.
    suffix += LETTERS[b % (sizeof LETTERS - 1)];
  }
  return suffix;
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data; that part is cut off the front and the rest goes
    // into the next round. A call that a signal interrupted is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

// ---- zip ----

class Archive {
 public:
  explicit Archive(const std::filesystem::path& path) {
    int code = 0;
    _zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (_zip == nullptr) {
      zip_error_t error;
      // Takes the system part of the error from errno, so no call that could change errno may come
      // between this and zip_open.
      zip_error_init_with_code(&error, code);
      // Copied into a string, because zip_error_fini frees the text behind the returned pointer.
      std::string message = zip_error_strerror(&error);
      int sys = zip_error_code_system(&error);
      zip_error_fini(&error);
      if (code == ZIP_ER_NOENT) {
        throw_os_error(ENOENT, path);
      }
      if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ) && sys != 0) {
        throw_os_error(sys, path);
      }
      throw ValueError(message + ": '" + path.string() + "'");
    }
  }
  // An archive the caller holds open and keeps.
  explicit Archive(zip_t* borrowed) : _zip(borrowed), _owned(false) {}
  ~Archive() {
    if (_owned) {
      zip_discard(_zip);
    }
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  zip_t* get() const { return _zip; }

  [[noreturn]] void fail(std::string_view what) const {
    throw ValueError(std::string(what) + ": " + zip_strerror(_zip));
  }

 private:
  zip_t* _zip;
  bool _owned = true;
};

// One member opened for reading, closed on every way out, including an exception thrown by a sink.
// It must not outlive the archive it was opened from.
class ArchiveFile {
 public:
  ArchiveFile(const Archive& archive, zip_uint64_t index, const std::string& name)
      : _file(zip_fopen_index(archive.get(), index, 0)) {
    if (_file == nullptr) {
      archive.fail("cannot read member '" + name + "'");
    }
  }
  ~ArchiveFile() { zip_fclose(_file); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Hands every chunk of the member's data to `sink`.
  template <typename Sink>
  void read_all(const std::string& name, Sink&& sink) {
    char buf[65536];
    while (true) {
      zip_int64_t n = zip_fread(_file, buf, sizeof buf);
      if (n < 0) {
        throw ValueError("cannot read member '" + name + "': " + zip_file_strerror(_file));
      }
      if (n == 0) {
        return;
      }
      sink(std::string_view(buf, size_t(n)));
    }
  }

 private:
  zip_file_t* _file;
};

struct Member {
  std::string name;
  std::vector<std::string> parts;  // the path below dst, without empty and "." components
  bool is_dir = false;
  mode_t mode = 0;  // the stored Unix mode word, file-type bits included; 0 when none
};

// "a//b/./c/" gives {"a", "b", "c"}. The loop also runs with start at the very end, where a
// trailing slash leaves an empty part that is dropped. ".." is kept for the callers to judge.
std::vector<std::string> split_path(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Whether a link stored at `parts` with `target` resolves outside the folder that holds it all.
bool link_leaves(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') {
    return true;
  }
  // Needs at least one part, or the subtraction wraps. For a link at a/b/link the depth is 2:
  // target "../../x" goes 1, 0, 1 and stays inside, while "../../../x" meets its third ".." at
  // depth 0 and leaves. Only the text is counted; nothing on disk is looked at.
  size_t depth = parts.size() - 1;  // the folders above the link
  for (const auto& part : split_path(target)) {
    if (part == "..") {
      if (depth == 0) {
        return true;
      }
      --depth;
    } else {
      ++depth;
    }
  }
  return false;
}

// Checks all members before extract_all touches the disk, so that one refused name stops the whole
// archive. Position i in the result is the member's index in the archive, which extract_all relies
// on.
std::vector<Member> read_members(const Archive& archive) {
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<Member> members;
  members.reserve(size_t(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    Member m;
    const char* name = zip_get_name(archive.get(), zip_uint64_t(i), 0);
    if (name == nullptr) {
      archive.fail("cannot read the archive directory");
    }
    m.name = name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes) !=
        0) {
      archive.fail("cannot read the archive directory");
    }
    // The upper 16 bits hold the Unix mode: 0x81A40000 gives 0x81A4, which is 0100644, a regular
    // file with mode 0644.
    m.mode = mode_t(attributes >> 16);
    m.is_dir = !m.name.empty() && m.name.back() == '/';
    if (!m.name.empty() && m.name.front() == '/') {
      throw ValueError("refused archive member with an absolute path: '" + m.name + "'");
    }
    m.parts = split_path(m.name);
    for (const auto& part : m.parts) {
      if (part == "..") {
        throw ValueError("refused archive member with a '..' component: '" + m.name + "'");
      }
    }
    // A name like "." leaves no parts, yet extract_member takes parts.size() - 1 and parts.back()
    // for a file.
    if (m.parts.empty() && !m.is_dir) {
      throw ValueError("refused archive member without a file name: '" + m.name + "'");
    }
    if (S_ISLNK(m.mode)) {
      std::string target;
      ArchiveFile file(archive, zip_uint64_t(i), m.name);
      file.read_all(m.name, [&](std::string_view chunk) {
        // Tested before the append, so an oversized target ends the read instead of growing the
        // string.
        if (target.size() + chunk.size() > PATH_MAX) {
          throw ValueError("refused archive member: link target too long: '" + m.name + "'");
        }
        target.append(chunk);
      });
      // The test for empty parts must come first, since link_leaves subtracts one from their
      // number.
      if (m.parts.empty() || link_leaves(m.parts, target)) {
        throw ValueError("refused archive member linking outside the target folder: '" + m.name +
                         "'");
      }
    }
    members.push_back(std::move(m));
  }
  return members;
}

// Opens (making it when missing) the folder `name` below `parent` without following a link.
Fd open_subdir(int parent, const std::string& name, const std::filesystem::path& shown) {
  const bool made = ::mkdirat(parent, name.c_str(), NEW_FOLDER_MODE) == 0;
  if (!made && errno != EEXIST) {
    throw_os_error(errno, shown);
  }
  // EEXIST above says only that something has this name. O_DIRECTORY and O_NOFOLLOW make the open
  // fail unless it is a folder itself, not a link to one.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throw_os_error(errno, shown);
  }
  Fd folder(fd);
  if (made && ::fchmod(fd, NEW_FOLDER_MODE) != 0) {  // mkdirat applied the umask
    throw_os_error(errno, shown);
  }
  return folder;
}

// The stored permission bits, or `fallback` for a member without a stored mode.
void apply_mode(int fd, mode_t stored, mode_t fallback, const std::filesystem::path& shown) {
  // A stored 0104755 gives 0755: file type, set-id and sticky bits are masked off. The mode is set
  // by fchmod because the umask cuts down a mode given at creation.
  if (::fchmod(fd, stored != 0 ? stored & 0777 : fallback) != 0) {
    throw_os_error(errno, shown);
  }
}

void extract_member(const Archive& archive, zip_uint64_t index, const Member& m, int dst_fd,
                    const std::filesystem::path& dst) {
  std::filesystem::path shown = dst;
  Fd holder;
  int dir = dst_fd;
  // "a/b/c.txt" has two folders to open before the file; "a/b/" has two as well, the last being
  // the member itself.
  size_t folders = m.is_dir ? m.parts.size() : m.parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    shown /= m.parts[i];
    // The next folder is opened through `dir` first; only then does the assignment close the
    // descriptor `dir` stood for.
    holder = open_subdir(dir, m.parts[i], shown);
    dir = holder.get();
  }
  if (m.is_dir) {
    // For a member such as "./" the loop above has not run, and the mode goes to `dst` itself.
    apply_mode(dir, m.mode, NEW_FOLDER_MODE, shown);
    return;
  }
  shown /= m.parts.back();
  // The member is opened first, so that one that cannot be read leaves no empty file.
  ArchiveFile file(archive, index, m.name);
  // A file made here is open to its owner only until its content is complete. An existing file is
  // emptied and rewritten in place, so a later member of the same name overwrites an earlier one.
  Fd out(::openat(dir, m.parts.back().c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    throw_os_error(errno, shown);
  }
  file.read_all(m.name, [&](std::string_view chunk) {
    if (int err = write_all(out.get(), chunk); err != 0) {
      throw_os_error(err, shown);
    }
  });
  apply_mode(out.get(), m.mode, NEW_FILE_MODE, shown);
  if (out.close() != 0) {
    throw_os_error(errno, shown);
  }
}

}  // namespace

// The order is content, owner, mode, sync, rename: the final name must not lead to data that has
// not reached the storage device. Once the temporary file exists, every failure passes through the
// catch block that removes it.
void atomic_write(const std::filesystem::path& filename, std::string_view content,
                  const AtomicWriteOptions& options) {
  std::filesystem::path folder = filename.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const std::string name = filename.filename().string();
  // Held until the end, so that the temporary file, the rename and the cleanup all refer to the
  // same folder even if its path changes meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    throw_os_error(errno, folder);
  }
  // What stands at the name now, never followed: only a regular file lends its mode and owner.
  struct stat old {};
  const bool replaces_file =
      ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // A fresh name: O_EXCL refuses anything planted there, a link included.
  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = "." + name + "." + random_suffix() + "~";
    fd = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    // Only a name already taken is worth another try, and the 101st such collision is thrown too.
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 100)) {
      throw_os_error(errno, folder / temp);
    }
  }
  try {
    if (int err = write_all(fd.get(), content); err != 0) {
      throw_os_error(err, folder / temp);
    }
    // An explicit mode wins. Otherwise a replaced file of mode 0640 passes on 0640, and a new name
    // or a replaced link gets new_mode.
    const mode_t mode =
        options.mode ? *options.mode : (replaces_file ? old.st_mode & 07777 : options.new_mode);
    if (options.keep_owner && replaces_file && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      throw_os_error(errno, folder / temp);
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd.get(), mode) != 0) {
      throw_os_error(errno, folder / temp);
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
      throw_os_error(errno, folder / temp);
    }
    // Replaces whatever stands at the name, a link too, and follows nothing.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
      throw_os_error(errno, filename);
    }
  } catch (...) {
    // Has nothing to close when close() above has already given up the descriptor, whether or not
    // it succeeded.
    fd.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
  // The rename itself reaches the storage device; the content is in place whatever this says.
  ::fsync(dir.get());
}

bool durable_remove(const std::filesystem::path& filename) {
  std::filesystem::path folder = filename.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    // A missing folder means a missing file, so this is the same answer as for the name itself.
    if (errno == ENOENT) {
      return false;
    }
    throw_os_error(errno, folder);
  }
  if (::unlinkat(dir.get(), filename.filename().c_str(), 0) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw_os_error(errno, filename);
  }
  ::fsync(dir.get());
  return true;
}

namespace {

// Returns before `dst` is made when the archive has no members, and throws before that when
// read_members refuses one.
void extract_all(const Archive& archive, const std::filesystem::path& dst) {
  std::vector<Member> members = read_members(archive);
  if (members.empty()) {
    return;
  }
  std::error_code ec;
  platform::make_folders(dst, NEW_FOLDER_MODE, ec);
  if (ec) {
    throw_os_error(ec.value(), dst);
  }
  Fd dst_fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst_fd.get() < 0) {
    throw_os_error(errno, dst);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    extract_member(archive, zip_uint64_t(i), members[i], dst_fd.get(), dst);
  }
}

}  // namespace

void extract_zip_with_permissions(const std::filesystem::path& zip_path,
                                  const std::filesystem::path& dst) {
  // The temporary Archive lives until extract_all returns or throws, and is then discarded.
  extract_all(Archive(zip_path), dst);
}

void extract_zip_with_permissions(zip_t* archive, const std::filesystem::path& dst) {
  extract_all(Archive(archive), dst);
}

}  // namespace dcf::toolbox
