#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/child_process.hpp"
#include "log/log_queue.hpp"
#include "log/logger.hpp"

namespace dcf::log {

// Subscribes to power-loss notices: calls the callback with whether power was lost, on a thread of
// its own, for every notice. Fails (throws) when the subscription cannot be made.
using PowerLossSubscribe = std::function<void(std::function<void(bool power_lost)>)>;

struct LogWriterOptions {
  std::string log_file;
  std::string rotated_log_dir;
  std::uint64_t max_log_size = 10485760;
  std::uint64_t max_log_folder_size = 104857600;
  std::optional<double> save_interval = 3600.0;  // none: no rotation by time
  PowerLossSubscribe subscribe_power_loss;       // none: no power-loss hook
};

// The one process that owns the log file: drains the shared log queue in batches into the file
// on the RAM disk and rotates it into gzip archives in the archive folder, trimmed to its size.
// SIGTERM and SIGINT are ignored (with a warning); SIGUSR1 stops it after it has written every
// line still queued, its own included, and made a last rotation.
class LogWriter : public ChildProcess {
 public:
  LogWriter(LogQueue& queue, LogWriterOptions options, std::string process_name = "LogWriter");

  // Appends the lines to the log file and rotates when it has reached its size or the rotation
  // interval has passed.
  void write_messages(const std::vector<std::string>& messages);
  // Compresses the log file into a new archive, empties it, and trims the archive folder.
  void save_logs();
  // Size in bytes of an entry of the archive folder (a folder's apparent size, all files below).
  std::uint64_t get_path_size(const std::string& path);
  // The archive's file name for a rotation at that wall time.
  std::string archive_name(double wall_time) const;
  double next_save_time() const { return _next_save_time.load(); }

 protected:
  void run() override;

 private:
  void _save_logs();
  // The reason the archive could not be written, or the empty text once it is in place.
  std::string _compress(const std::string& archive_path);
  void _empty_log_file();
  // Whether a batch that left the log file at `size` bytes starts a rotation.
  bool _rotation_due(std::uint64_t size) const;
  void _on_failed_archive(const std::string& archive_path, const std::string& problem);
  // Drops the oldest half of the log file (from a line start on), with one error line.
  void _drop_oldest_half();
  void _trim_archive_folder();
  // Takes what the queue holds into `batch` (waiting at most `wait` seconds for the first line).
  void _gather(std::vector<std::string>& batch, double wait);
  void _append(const std::vector<std::string>& messages);
  void _on_signals(unsigned long long pending);

  Logger& _logger;
  std::atomic<bool> _stop_event{false};
  LogQueue& _queue;
  std::string _log_file;
  std::string _rotated_log_dir;
  std::uint64_t _max_log_size;
  std::uint64_t _max_log_folder_size;
  double _save_int;
  std::atomic<double> _next_save_time;
  std::recursive_mutex _lock;  // guards the log file and the two members below
  // While archiving fails, the next attempt waits for the time trigger or for the file to reach
  // `_retry_size`: a full or blocked archive folder never makes each batch rotate again.
  bool _archiving_fails = false;
  std::uint64_t _retry_size = 0;
  PowerLossSubscribe _subscribe_power_loss;
};

// A byte count as the system shows it: in "B", "KB" or "MB", whole when it has no fraction, else
// with one or two decimals; the unit appended on request ("12.5", "100MB").
std::string fmt_fsize(std::uint64_t n_bytes, const std::string& unit = "B",
                      bool append_unit = false);

}  // namespace dcf::log
