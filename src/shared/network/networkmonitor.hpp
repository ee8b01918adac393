#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::network {

// Counts the data sent and received over each network interface, writes the usage into the
// application log (logger "NetworkMonitor") and reads its own lines back from the rotated,
// compressed logs. A kernel counter that goes down (its interface made anew, as at every modem
// reset, or a 32-bit counter that wrapped) starts a new count that adds to the usage so far. The
// counts are kept in USAGE_FILE of the log folder, so that they go on after a restart of the
// program. Not thread-safe: one caller at a time.
class NetworkMonitor {
 public:
  static constexpr int64_t _CONV_MB = 1048576;
  static constexpr int _MB_SHOW_FREQUENCY = 10;
  static constexpr const char* _TOTAL_UPLOAD_PATTERN = R"(Total TX \(upload\): ([\d.]+) Mb)";
  static constexpr const char* _TOTAL_DOWNLOAD_PATTERN = R"(Total RX \(download\): ([\d.]+) Mb)";
  // The counts of every interface so far, in bytes: {"<iface>": {"tx": n, "rx": n}, ...}.
  static constexpr const char* USAGE_FILE = "network_usage.json";
  // The counts are written again once one of them has grown by this much, and at every report.
  static constexpr int64_t SAVE_STEP_BYTES = _CONV_MB;

  // Takes each interface's counters (under the package's /sys folder) as its baseline, and the
  // counts kept from earlier runs (none when the file is missing or unreadable, with a warning
  // for the latter).
  NetworkMonitor(std::string log_dir, std::vector<std::string> interface_list);

  // One counter: "tx" or "rx" bytes of the interface; 0 when it cannot be read, with an info
  // line when its text is no integer.
  int64_t _get_bytes(std::string_view packet_type, const std::string& interface);
  // One report cycle: the counts brought up to date; the totals' lines each time a total passes
  // its next 10 MB (or always when forced), and then every interface's lines. After a line the
  // next threshold is the first multiple of 10 MB above the total.
  void handle_network_monitoring(bool force_show_message = false);

  // {"current": {<iface>_upload, <iface>_download, ..., total_upload, total_download}, then one
  // entry per rotated log, newest first, keyed "<first line> | <last line>" (16 characters each)}.
  toolbox::Json get_consumed_data();
  // The names of the newest five rotated logs of the folder, newest first.
  std::vector<std::string> get_logs_network_data();

  // The record's "current" entry: the figures of the last report with interface lines.
  void _add_current_consumed_data(toolbox::Json& consumed_data) const;
  // Sets the entry of one rotated log (a name in the folder); a file gone since the listing
  // sets none, a damaged one gives what could be read.
  void _process_log_file(const std::string& log_file, toolbox::Json& consumed_data);

  // The text without terminal escape sequences.
  static std::string _clean_ansi(std::string_view log_text);
  // The first group of the first match of `pattern` in `text`, as a number; none without a
  // match. dcf::ValueError when the group is no number.
  static std::optional<double> _extract_value(const std::string& text, const std::string& pattern);

 private:
  // One kernel counter and the count it adds to.
  struct Counter {
    std::string path;
    int64_t last_reading = 0;  // the kernel's figure at the last reading
    int64_t counted = 0;       // bytes counted so far, earlier runs included
    // Takes a new reading into the count: its growth, or all of it when it went down.
    void take(int64_t reading);
  };
  struct InterfaceData {
    std::string name;
    Counter tx;
    Counter rx;
    toolbox::Json last_consumed_download = 0;  // MB of the last report with interface lines
    toolbox::Json last_consumed_upload = 0;
  };

  std::string counter_path(std::string_view packet_type, const std::string& interface) const;
  int64_t read_counter(const std::string& path);
  // Reads every counter into its count; true when a count grew by SAVE_STEP_BYTES since saved.
  bool update_counts();
  void load_counts();
  void save_counts();
  // The first threshold step above a total.
  static int64_t step_above(double total);
  // The megabytes of a byte difference, rounded to two places.
  static double amount(int64_t bytes);
  void _add_interface_data(const std::string& network_info, const std::string& index,
                           toolbox::Json& consumed_data) const;
  void _add_total_data(const std::string& network_info, const std::string& index,
                       toolbox::Json& consumed_data) const;

  log::Logger& _log;
  std::string _log_dir;
  std::filesystem::path _net_dir;  // <sys>/class/net
  std::string _archive_prefix;     // the log file's base name and "."
  std::vector<InterfaceData> _interface_data_info;
  int64_t _saved_bytes = 0;  // the sum of the counts when they were last saved
  int64_t _total_tx_show_frequency_passed = 1;
  int64_t _total_rx_show_frequency_passed = 1;
};

}  // namespace dcf::network
