#include "log/log_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "log/log_handler.hpp"
#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/stop_request.hpp"

namespace fs = std::filesystem;

namespace dcf::log {
namespace {

constexpr double kGatherWait = 0.25;
// Whatever the umask: others read the log and its archives, only the writer writes them.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

double monotonic() {
  return platform::clock().monotonic();
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all of `data` to `fd` at `offset`; false with errno set on failure.
bool pwrite_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// A file that cannot be read (its folder gone) counts as empty: the writer goes on.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

struct FolderEntry {
  std::string path;
  std::uint64_t size;
  double ctime;
};

}  // namespace

std::string fmt_fsize(std::uint64_t n_bytes, const std::string& unit, bool append_unit) {
  double divisor = unit == "KB" ? 1024.0 : unit == "MB" ? 1048576.0 : 1.0;
  double value = static_cast<double>(n_bytes) / divisor;
  char buf[64];
  if (value == std::floor(value)) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
  } else {
    double hundredths = std::floor(value * 100.0);
    if (static_cast<long long>(hundredths) % 10 == 0) {
      std::snprintf(buf, sizeof buf, "%.1f", hundredths / 100.0);
    } else {
      std::snprintf(buf, sizeof buf, "%.2f", value);
    }
  }
  std::string out = buf;
  if (append_unit) {
    out += unit == "KB" || unit == "MB" ? unit : "B";
  }
  return out;
}

LogWriter::LogWriter(LogQueue& queue, LogWriterOptions options, std::string process_name)
    : ChildProcess(std::move(process_name)),
      _logger(LogHandler::instance().get_logger("LogWriter")),
      _queue(queue),
      _log_file(std::move(options.log_file)),
      _rotated_log_dir(std::move(options.rotated_log_dir)),
      _max_log_size(options.max_log_size),
      _max_log_folder_size(options.max_log_folder_size),
      _save_int(options.save_interval ? *options.save_interval
                                      : std::numeric_limits<double>::infinity()),
      _next_save_time(monotonic() + _save_int),
      _subscribe_power_loss(std::move(options.subscribe_power_loss)) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(_rotated_log_dir, ec))) {
    platform::make_folders(_rotated_log_dir, kFolderMode, ec);
    if (ec) {
      _logger.error("Error creating directory " + _rotated_log_dir + ": " + ec.message());
    } else {
      _logger.info("Directory " + _rotated_log_dir + " created successfully.");
    }
  }
}

void LogWriter::run() {
  SignalRecorder::install({SIGINT, SIGTERM});
  // The stop: it also ends the loop's wait for lines at once.
  SignalRecorder::install({SIGUSR1}, true);
  _logger.critical("Running " + name() + " process");
  if (_subscribe_power_loss) {
    try {
      _subscribe_power_loss([this](bool power_lost) {
        if (power_lost) {
          save_logs();
        }
      });
    } catch (const std::exception& e) {
      _logger.warning(std::string("Can not subscribe to power loss changes. ") + e.what());
    }
  }
  std::vector<std::string> batch;
  {
    const platform::stop_request::Reader reads_stop;
    while (!_stop_event.load()) {
      _gather(batch, kGatherWait);
      if (!batch.empty()) {
        write_messages(batch);
      }
      _on_signals(SignalRecorder::take());
    }
  }
  // Every line queued until now reaches the file before the last rotation, the writer's own
  // lines included; what the rotation and the closing line log is appended afterwards, for the
  // next start's first rotation.
  _gather(batch, 0.0);
  if (!batch.empty()) {
    write_messages(batch);
  }
  save_logs();
  _logger.critical(name() + " process finished");
  _gather(batch, 0.0);
  if (!batch.empty()) {
    std::lock_guard lock(_lock);
    _append(batch);
  }
}

int LogWriter::parent_death_signal() const {
  return SIGUSR1;
}

void LogWriter::_on_signals(unsigned long long pending) {
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    if (!(pending & (1ULL << sig))) {
      continue;
    }
    if (sig == SIGUSR1) {
      _logger.info("Received " + signal_name(sig) + ". Stopping process gracefully ...");
      _stop_event.store(true);
    } else {
      _logger.warning("Received " + signal_name(sig) + " but it's masked and it will be ignored");
    }
  }
}

void LogWriter::_gather(std::vector<std::string>& batch, double wait) {
  batch.clear();
  _queue.get_all(batch, std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(wait)));
}

void LogWriter::_append(const std::vector<std::string>& messages) {
  std::string text;
  std::size_t total = 0;
  for (const auto& m : messages) {
    total += m.size() + 1;
  }
  text.reserve(total);
  for (const auto& m : messages) {
    text += m;
    text += '\n';
  }
  int fd =
      platform::open_for_writing(_log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category());
  }
  bool ok = write_all(fd, text.data(), text.size());
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    throw std::system_error(err, std::generic_category());
  }
}

void LogWriter::write_messages(const std::vector<std::string>& messages) {
  std::lock_guard lock(_lock);
  try {
    _append(messages);
  } catch (const std::system_error& e) {
    _logger.error("Error writing to log file: " + e.code().message());
    if (!_archiving_fails) {
      save_logs();
    } else if (file_size(_log_file) >= _max_log_size) {
      // A rotation would fail again: the live file makes room itself.
      _drop_oldest_half();
    }
  }
  if (_rotation_due(file_size(_log_file))) {
    save_logs();
  }
}

bool LogWriter::_rotation_due(std::uint64_t size) const {
  return size >= (_archiving_fails ? _retry_size : _max_log_size) || monotonic() > _next_save_time;
}

void LogWriter::save_logs() {
  double started = monotonic();
  _save_logs();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", monotonic() - started);
  _logger.info(std::string("Sync function _save_logs executed in ") + elapsed + " seconds");
}

std::string LogWriter::archive_name(double wall_time) const {
  double whole = std::floor(wall_time);
  const std::chrono::sys_seconds secs{std::chrono::seconds(static_cast<std::int64_t>(whole))};
  auto micros = static_cast<long>(std::llround((wall_time - whole) * 1e6));
  if (micros >= 1000000) {
    micros = 999999;
  }
  const std::tm parts = platform::local_or_utc_fields(secs);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H:%M:%S", &parts);
  std::string name = fs::path(_log_file).filename().string() + "." + stamp;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    name += frac;
  }
  return name + ".gz";
}

void LogWriter::_save_logs() {
  _logger.info("Moving log from " + _log_file + " to " + _rotated_log_dir);
  _next_save_time.store(monotonic() + _save_int);
  std::string archive =
      (fs::path(_rotated_log_dir) / archive_name(platform::clock().time())).string();
  {
    std::lock_guard lock(_lock);
    const std::string problem = _compress(archive);
    if (problem.empty()) {
      _archiving_fails = false;
      _empty_log_file();
    } else {
      _on_failed_archive(archive, problem);
    }
  }
  _trim_archive_folder();
}

// The failure is logged once per run of failures. The lines stay in the live file, which is
// kept under twice its size limit, and the next attempt waits until the file has grown by
// another size limit (or the time trigger comes).
void LogWriter::_on_failed_archive(const std::string& archive_path, const std::string& problem) {
  if (!_archiving_fails) {
    _logger.error("Error compressing " + _log_file + " to " + archive_path + ": " + problem);
    _archiving_fails = true;
  }
  std::uint64_t size = file_size(_log_file);
  if (size >= 2 * _max_log_size) {
    _drop_oldest_half();
    size = file_size(_log_file);
  }
  _retry_size = size + _max_log_size;
}

void LogWriter::_drop_oldest_half() {
  const int fd = ::open(_log_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  std::vector<char> buf(1 << 16);
  off_t from = -1;
  if (::fstat(fd, &st) == 0) {
    // The kept part starts at the first line after the middle.
    for (off_t pos = st.st_size / 2; from < 0;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
      if (n <= 0) {
        from = st.st_size;
        break;
      }
      const auto* end = static_cast<const char*>(std::memchr(buf.data(), '\n', n));
      if (end != nullptr) {
        from = pos + (end - buf.data()) + 1;
      }
      pos += n;
    }
  }
  std::string problem;
  off_t kept = 0;
  if (from < 0) {
    problem = errno_text(errno);
  } else {
    // Moves the newer half to the front in place: the RAM disk needs no room for a copy.
    for (off_t pos = from;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
      if (n < 0) {
        problem = errno_text(errno);
        break;
      }
      if (n == 0) {
        break;
      }
      if (!pwrite_all(fd, buf.data(), static_cast<std::size_t>(n), kept)) {
        problem = errno_text(errno);
        break;
      }
      kept += n;
      pos += n;
    }
    if (problem.empty() && ::ftruncate(fd, kept) != 0) {
      problem = errno_text(errno);
    }
  }
  ::close(fd);
  if (!problem.empty()) {
    _logger.error("Error dropping the oldest lines of " + _log_file + ": " + problem);
    return;
  }
  _logger.error("Log archiving fails: dropped the oldest " + std::to_string(from) + " bytes of " +
                _log_file);
}

// Writes the gzip archive through a temporary file in the same folder, so that a crash leaves no
// half-written archive under the final name. When it fails the log file is left as it is for a
// later rotation.
std::string LogWriter::_compress(const std::string& archive_path) {
  std::error_code ec;
  platform::make_folders(_rotated_log_dir, kFolderMode, ec);
  std::string tmp = archive_path + ".tmp";
  std::string problem;
  int in = ::open(_log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) {
    problem = errno_text(errno);
  }
  gzFile out = nullptr;
  if (problem.empty()) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0 || ::fchmod(fd, kFileMode) != 0) {
      problem = errno_text(errno);
    } else if ((out = ::gzdopen(fd, "wb")) == nullptr) {
      problem = "cannot open archive";
    }
    if (!problem.empty() && fd >= 0) {
      ::close(fd);
    }
  }
  if (problem.empty() && in >= 0) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        problem = errno_text(errno);
        break;
      }
      if (n == 0) {
        break;
      }
      if (::gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
        int zerr = 0;
        const char* msg = ::gzerror(out, &zerr);
        problem = zerr == Z_ERRNO ? errno_text(errno) : msg;
        break;
      }
    }
  }
  if (in >= 0) {
    ::close(in);
  }
  if (out) {
    int rc = ::gzclose(out);
    if (problem.empty() && rc != Z_OK) {
      problem = rc == Z_ERRNO ? errno_text(errno) : "compression failed";
    }
  }
  if (problem.empty() && ::rename(tmp.c_str(), archive_path.c_str()) != 0) {
    problem = errno_text(errno);
  }
  if (!problem.empty()) {
    fs::remove(tmp, ec);
  }
  return problem;
}

void LogWriter::_empty_log_file() {
  int fd = platform::open_for_writing(_log_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "empty " + _log_file);
  }
  ::close(fd);
}

void LogWriter::_trim_archive_folder() {
  std::vector<FolderEntry> entries;
  std::error_code list_error;
  fs::directory_iterator it(_rotated_log_dir, list_error);
  for (; !list_error && it != fs::directory_iterator(); it.increment(list_error)) {
    std::string path = it->path().string();
    struct stat st {};
    // Follows links; an entry that vanished since the listing is skipped.
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      continue;
    }
    double ctime = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
    entries.push_back({path, get_path_size(path), ctime});
  }
  if (list_error) {
    _logger.error("Error listing " + _rotated_log_dir + ": " + list_error.message());
    return;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.ctime > b.ctime; });
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    total += e.size;
  }
  _logger.info("Log folder size: " + fmt_fsize(total, "MB") + "/" +
               fmt_fsize(_max_log_folder_size, "MB", true));
  while (!entries.empty() && total > _max_log_folder_size) {
    FolderEntry oldest = std::move(entries.back());
    entries.pop_back();
    _logger.debug("Deleting " + oldest.path + " to free " + fmt_fsize(oldest.size, "MB", true));
    std::error_code ec;
    auto status = fs::status(oldest.path, ec);
    if (fs::is_regular_file(status)) {
      fs::remove(oldest.path, ec);
    } else if (fs::is_directory(status)) {
      fs::remove_all(oldest.path, ec);
    } else {
      continue;
    }
    if (ec) {
      _logger.error("Error deleting " + oldest.path + ": " + ec.message());
      continue;
    }
    total -= std::min(total, oldest.size);
  }
}

std::uint64_t LogWriter::get_path_size(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (fs::is_regular_file(status)) {
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(status)) {
    return 0;
  }
  // The apparent size of everything below, as "du -sb" counts it, without running a shell.
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  struct stat top {};
  if (::stat(path.c_str(), &top) == 0) {
    total += static_cast<std::uint64_t>(top.st_size);
  }
  return total;
}

}  // namespace dcf::log
