#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::network {

// Counts the data sent and received over each network interface, writes the usage into the
// application log (logger "NetworkMonitor") and reads its own lines back from the rotated,
// compressed logs. An interface made anew (as the modem's is at every modem reset) is told by its
// interface index, whatever its counters read: all it counts adds to the usage so far. A counter
// of the same interface that goes down wrapped at 32 bits only when what it passed up to the wrap
// and on to its new reading fits in what one poll can carry; any other drop is a reset of the
// counter, which counts from 0 again. The counts are kept in USAGE_FILE of the log folder with each
// interface's last reading and index and the boot they were read in, so that they go on after a
// restart of the program: a start in the same boot counts from the saved readings, so that what
// passed while the program was down is not lost. Its operations may be called from any thread.
class NetworkMonitor {
 public:
  static constexpr int64_t _CONV_MB = 1048576;
  static constexpr int _MB_SHOW_FREQUENCY = 10;
  static constexpr const char* _TOTAL_UPLOAD_PATTERN = R"(Total TX \(upload\): ([\d.]+) Mb)";
  static constexpr const char* _TOTAL_DOWNLOAD_PATTERN = R"(Total RX \(download\): ([\d.]+) Mb)";
  // The counts of every interface so far, in bytes, with the kernel's figures they were last
  // brought up to date from: {"<iface>": {"tx": n, "rx": n, "reading": {"tx": n, "rx": n},
  // "index": n or null (the interface was not there)}, ..., "boot_id": "<boot>"}. A file of the
  // earlier form, {"<iface>": {"tx": n, "rx": n}, ...}, gives the counts alone.
  static constexpr const char* USAGE_FILE = "network_usage.json";
  // The counts are written again once one of them has grown by this much, and at every report.
  static constexpr int64_t SAVE_STEP_BYTES = _CONV_MB;
  // The most one interface carries between two readings: a poll's 60 s at 300 Mbit/s, more than
  // the board's interfaces reach. A counter can only have wrapped at 32 bits when the traffic
  // the wrap implies (from its last reading up to 2^32 and on to its new one) is within this.
  static constexpr int64_t POLL_CARRY_BYTES = int64_t{60} * 300'000'000 / 8;

  // Takes the counts kept from earlier runs (none when the file is missing or unreadable, with a
  // warning for the latter). Saved in this boot (the package's /proc tells it), each interface
  // goes on from its saved reading; otherwise its counters now (under the package's /sys
  // folder) are its baseline.
  NetworkMonitor(std::string log_dir, std::vector<std::string> interface_list);

  // One counter: "tx" or "rx" bytes of the interface; 0 when it cannot be read, with an info
  // line when its text is no integer.
  int64_t _get_bytes(std::string_view packet_type, const std::string& interface);
  // One report cycle: the counts brought up to date; the totals' lines each time a total passes
  // its next 10 MB (or always when forced), and then every interface's lines. After a line the
  // next threshold is the first multiple of 10 MB above the total.
  void handle_network_monitoring(bool force_show_message = false);
  // The counts brought up to date, and nothing written to the log: taken right before an
  // interface goes (the modem's reset), so that what passed since the last cycle is not lost.
  void take_readings();
  // The counts brought up to date and saved, also when they grew by less than SAVE_STEP_BYTES:
  // the orderly stop's last reading, from which the next start in this boot goes on.
  void save_readings();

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
    // Takes a new reading into the count: all of it from an interface made anew, else its
    // growth, across a 32-bit wrap too.
    void take(int64_t reading, bool made_anew);
  };
  // What the usage file holds of one interface.
  struct SavedInterface {
    int64_t tx = 0;
    int64_t rx = 0;
    // The readings the counts were brought up to date from, and the index they were read on
    // (none: the interface was not there); both none in the earlier form.
    std::optional<std::pair<int64_t, int64_t>> reading;
    std::optional<int64_t> index;
  };
  struct SavedUsage {
    std::vector<SavedInterface> interfaces;  // in the monitor's order; zeros for one not saved
    std::optional<std::string> boot_id;
  };
  struct InterfaceData {
    std::string name;
    std::string index_path;
    std::optional<int64_t> index;  // the interface index at the last reading; none while absent
    Counter tx;
    Counter rx;
    toolbox::Json last_consumed_download = 0;  // MB of the last report with interface lines
    toolbox::Json last_consumed_upload = 0;
  };

  std::string counter_path(std::string_view packet_type, const std::string& interface) const;
  int64_t read_counter(const std::string& path);
  // A counter's figure; none when the interface or the counter is not there, or its text is no
  // integer (with the info line of _get_bytes).
  std::optional<int64_t> read_present_counter(const std::string& path);
  // The interface's index; none when it is not there.
  static std::optional<int64_t> read_index(const std::string& path);
  // Reads every counter into its count; true when a count grew by SAVE_STEP_BYTES since saved.
  bool update_counts();
  void handle_network_monitoring_locked(bool force_show_message);
  // The usage file's content; none when it is missing or unreadable (with a warning).
  std::optional<SavedUsage> load_counts();
  void save_counts();
  // The kernel's id of the running boot; none when it cannot be read.
  static std::optional<std::string> read_boot_id();
  // The first threshold step above a total.
  static int64_t step_above(double total);
  // The megabytes of a byte difference, rounded to two places.
  static double amount(int64_t bytes);
  void _add_interface_data(const std::string& network_info, const std::string& index,
                           toolbox::Json& consumed_data) const;
  void _add_total_data(const std::string& network_info, const std::string& index,
                       toolbox::Json& consumed_data) const;

  // Guards everything below but the logger and the paths: the data-usage task reports, the
  // modem's reset takes readings, the set-up page asks for the record.
  mutable std::mutex _mutex;
  log::Logger& _log;
  std::string _log_dir;
  std::filesystem::path _net_dir;  // <sys>/class/net
  std::string _archive_prefix;     // the log file's base name and "."
  std::vector<InterfaceData> _interface_data_info;
  std::optional<std::string> _boot_id;  // the boot the readings are taken in
  int64_t _saved_bytes = 0;             // the sum of the counts when they were last saved
  int64_t _total_tx_show_frequency_passed = 1;
  int64_t _total_rx_show_frequency_passed = 1;
};

}  // namespace dcf::network
