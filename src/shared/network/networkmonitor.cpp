#include "network/networkmonitor.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log_handler.hpp"
#include "network/settings.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/rounding.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::network {
namespace {

namespace fs = std::filesystem;
using toolbox::Json;

std::string interface_list_text(const std::vector<std::string>& interfaces) {
  Json list = Json::array();
  for (const std::string& name : interfaces) {
    list.push_back(name);
  }
  return toolbox::py_repr(list);
}

// The whole of a small kernel file; nullopt when it cannot be opened or read.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (n < 0) {
    return std::nullopt;
  }
  return text;
}

// What the history needs of one rotated log, taken while it is decompressed piece by piece (the
// whole text is never held): its first and last line and the lines that hold the monitor's
// name, as "head -n 1", "tail -n 1" and "grep" see the text.
struct LogDigest {
  std::string first;
  std::string last;
  std::vector<std::string> monitor_lines;  // oldest first

  void line(std::string_view text) {
    if (!_seen_line) {
      first = text;
      _seen_line = true;
    }
    if (text.find("NetworkMonitor") != std::string_view::npos) {
      monitor_lines.emplace_back(text);
    }
    last = text;
  }
  // Takes the next piece of the text.
  void feed(std::string_view piece) {
    size_t pos = 0;
    while (true) {
      const size_t end = piece.find('\n', pos);
      if (end == std::string_view::npos) {
        _pending.append(piece.substr(pos));
        return;
      }
      if (_pending.empty()) {
        line(piece.substr(pos, end - pos));
      } else {
        _pending.append(piece.substr(pos, end - pos));
        line(_pending);
        _pending.clear();
      }
      pos = end + 1;
    }
  }
  // The text ended: a last line without its line end still counts.
  void finish() {
    if (!_pending.empty()) {
      line(_pending);
      _pending.clear();
    }
  }

 private:
  bool _seen_line = false;
  std::string _pending;  // the line not ended yet
};

// Decompresses a rotated log into the digest: everything up to the first damage, nothing for a
// file that is not gzip at all. False when the file cannot be opened (gone).
bool digest_archive(const fs::path& path, LogDigest& digest) {
  gzFile file = ::gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  constexpr unsigned PIECE = 128 * 1024;
  ::gzbuffer(file, PIECE);
  std::string buffer(PIECE, '\0');
  while (true) {
    const int n = ::gzread(file, buffer.data(), PIECE);
    if (n <= 0 || ::gzdirect(file) != 0) {
      break;  // the end, damage, or no gzip at all (then nothing was fed)
    }
    digest.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::gzclose(file);
  digest.finish();
  return true;
}

// The bytes as text: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string as_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    const char32_t cp = toolbox::utf8::decode(bytes, pos);
    if (cp == toolbox::utf8::INVALID) {
      toolbox::utf8::append(text, toolbox::utf8::REPLACEMENT);
    } else {
      text.append(bytes.substr(start, pos - start));
    }
  }
  return text;
}

// A command's output as the runner gives it: valid text, blank lines dropped.
std::string output_of(std::string_view bytes) {
  return toolbox::drop_blank_lines(as_text(bytes));
}

// The first `count` characters of the text.
std::string first_characters(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) {
    toolbox::utf8::decode(text, pos);
  }
  return std::string(text.substr(0, pos));
}

// Adds two amounts as numbers add: integers stay integers.
Json add(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    return a.get<int64_t>() + b.get<int64_t>();
  }
  return a.get<double>() + b.get<double>();
}

Json rounded(const Json& value) {
  return value.is_number_integer() ? value : Json(toolbox::round_half_even(value.get<double>(), 2));
}

// The text a pattern "<literal>([\d.]+) Mb" matches before its amount, when the literal part
// holds no pattern character but the escaped parentheses; none otherwise.
std::optional<std::string> literal_before_amount(std::string_view pattern) {
  constexpr std::string_view AMOUNT = R"(([\d.]+) Mb)";
  if (!pattern.ends_with(AMOUNT)) {
    return std::nullopt;
  }
  pattern.remove_suffix(AMOUNT.size());
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == '(' || pattern[i + 1] == ')')) {
      literal += pattern[++i];
    } else if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      literal += c;
    }
  }
  return literal;
}

}  // namespace

NetworkMonitor::NetworkMonitor(std::string log_dir, std::vector<std::string> interface_list)
    : _log(log::LogHandler::instance().get_logger("NetworkMonitor")) {
  _log.info("NetworkMonitor created with interfaces: " + interface_list_text(interface_list));
  _log_dir = std::move(log_dir);
  _net_dir = sys_dir() / "class" / "net";
  _archive_prefix =
      fs::path(utils::get_constant({"log", "log_file"}).get<std::string>()).filename().string() +
      ".";
  for (const std::string& name : interface_list) {
    InterfaceData data;
    data.name = name;
    data.index_path = (_net_dir / name / "ifindex").string();
    data.tx.path = counter_path("tx", name);
    data.rx.path = counter_path("rx", name);
    data.index = read_index(data.index_path);
    data.tx.last_reading = read_counter(data.tx.path);
    data.rx.last_reading = read_counter(data.rx.path);
    _interface_data_info.push_back(std::move(data));
  }
  _boot_id = read_boot_id();
  if (const std::optional<SavedUsage> saved = load_counts()) {
    const bool same_boot = _boot_id && saved->boot_id == _boot_id;
    for (size_t i = 0; i < _interface_data_info.size(); ++i) {
      InterfaceData& data = _interface_data_info[i];
      const SavedInterface& kept = saved->interfaces[i];
      data.tx.counted = kept.tx;
      data.rx.counted = kept.rx;
      // In the same boot the kernel's counters went on while the program was down: the
      // interface goes on from its saved reading (or, made anew since, counts all it has).
      if (same_boot && kept.reading) {
        data.index = kept.index;
        data.tx.last_reading = kept.reading->first;
        data.rx.last_reading = kept.reading->second;
      }
    }
    if (same_boot) {
      update_counts();
    }
  }
  int64_t tx = 0;
  int64_t rx = 0;
  for (const InterfaceData& data : _interface_data_info) {
    tx += data.tx.counted;
    rx += data.rx.counted;
  }
  _saved_bytes = tx + rx;
  _total_tx_show_frequency_passed = step_above(amount(tx));
  _total_rx_show_frequency_passed = step_above(amount(rx));
}

void NetworkMonitor::Counter::take(int64_t reading, bool made_anew) {
  constexpr int64_t WRAP_32 = int64_t{1} << 32;
  if (made_anew) {
    counted += reading;
  } else if (reading >= last_reading) {
    counted += reading - last_reading;
  } else if (last_reading < WRAP_32 && WRAP_32 - last_reading + reading <= POLL_CARRY_BYTES) {
    counted += WRAP_32 - last_reading + reading;
  } else {
    counted += reading;  // the counter was set back (its driver reset it): it counts from 0 again
  }
  last_reading = reading;
}

int64_t NetworkMonitor::step_above(double total) {
  return std::max<int64_t>(1, static_cast<int64_t>(std::floor(total / _MB_SHOW_FREQUENCY)) + 1);
}

std::optional<std::string> NetworkMonitor::read_boot_id() {
  const std::optional<std::string> text =
      read_small_file(proc_dir() / "sys" / "kernel" / "random" / "boot_id");
  if (!text) {
    return std::nullopt;
  }
  std::string id(toolbox::strip(*text));
  return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
}

std::optional<NetworkMonitor::SavedUsage> NetworkMonitor::load_counts() {
  if (_log_dir.empty()) {
    return std::nullopt;
  }
  const fs::path path = fs::path(_log_dir) / USAGE_FILE;
  const std::optional<std::string> text = read_small_file(path);
  if (!text) {
    return std::nullopt;
  }
  // All counts or none: a file that is partly readable starts every count from zero.
  SavedUsage usage;
  usage.interfaces.resize(_interface_data_info.size());
  const auto count = [](const Json& value, const std::string& what) {
    const int64_t n = value.get<int64_t>();
    if (n < 0) {
      throw dcf::ValueError("a negative figure for " + what);
    }
    return n;
  };
  try {
    const Json saved = toolbox::parse_json(*text);
    if (!saved.is_object()) {
      throw dcf::ValueError("not a map of interfaces");
    }
    for (size_t i = 0; i < _interface_data_info.size(); ++i) {
      const std::string& name = _interface_data_info[i].name;
      const auto found = saved.find(name);
      if (found == saved.end()) {
        continue;
      }
      SavedInterface& kept = usage.interfaces[i];
      kept.tx = count(found->at("tx"), name);
      kept.rx = count(found->at("rx"), name);
      if (const auto reading = found->find("reading"); reading != found->end()) {
        kept.reading = {count(reading->at("tx"), name), count(reading->at("rx"), name)};
        if (const auto index = found->find("index"); index != found->end() && !index->is_null()) {
          kept.index = index->get<int64_t>();
        }
      }
    }
    if (const auto boot = saved.find("boot_id"); boot != saved.end() && !boot->is_null()) {
      usage.boot_id = boot->get<std::string>();
    }
  } catch (const std::exception& e) {
    _log.warning("The data-usage counts of " + path.string() + " cannot be read: " + e.what());
    return std::nullopt;
  }
  return usage;
}

void NetworkMonitor::save_counts() {
  if (_log_dir.empty()) {
    return;
  }
  Json saved = Json::object();
  int64_t sum = 0;
  for (const InterfaceData& data : _interface_data_info) {
    saved[data.name] = {{"tx", data.tx.counted},
                        {"rx", data.rx.counted},
                        {"reading", {{"tx", data.tx.last_reading}, {"rx", data.rx.last_reading}}},
                        {"index", data.index ? Json(*data.index) : Json(nullptr)}};
    sum += data.tx.counted + data.rx.counted;
  }
  saved["boot_id"] = _boot_id ? Json(*_boot_id) : Json(nullptr);
  const fs::path path = fs::path(_log_dir) / USAGE_FILE;
  const fs::path tmp = path.string() + ".tmp";
  try {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << toolbox::dump_json(saved) << "\n";
      out.flush();
      if (!out) {
        throw std::runtime_error("cannot write " + tmp.string());
      }
    }
    fs::rename(tmp, path);
    _saved_bytes = sum;
  } catch (const std::exception& e) {
    _log.warning(std::string("The data-usage counts cannot be saved: ") + e.what());
  }
}

bool NetworkMonitor::update_counts() {
  int64_t sum = 0;
  for (InterfaceData& data : _interface_data_info) {
    // An interface that is not there (between a modem reset and its return) has nothing to
    // count; the next one of that name is a new interface.
    const std::optional<int64_t> index = read_index(data.index_path);
    const std::optional<int64_t> tx = read_present_counter(data.tx.path);
    const std::optional<int64_t> rx = read_present_counter(data.rx.path);
    if (index && tx && rx) {
      const bool made_anew = index != data.index;
      data.tx.take(*tx, made_anew);
      data.rx.take(*rx, made_anew);
    }
    data.index = index;
    sum += data.tx.counted + data.rx.counted;
  }
  return sum - _saved_bytes >= SAVE_STEP_BYTES;
}

void NetworkMonitor::take_readings() {
  std::lock_guard lock(_mutex);
  if (update_counts()) {
    save_counts();
  }
}

void NetworkMonitor::save_readings() {
  std::lock_guard lock(_mutex);
  update_counts();
  save_counts();
}

std::string NetworkMonitor::counter_path(std::string_view packet_type,
                                         const std::string& interface) const {
  return (_net_dir / interface / "statistics" / (std::string(packet_type) + "_bytes")).string();
}

int64_t NetworkMonitor::_get_bytes(std::string_view packet_type, const std::string& interface) {
  return read_counter(counter_path(packet_type, interface));
}

int64_t NetworkMonitor::read_counter(const std::string& path) {
  return read_present_counter(path).value_or(0);
}

std::optional<int64_t> NetworkMonitor::read_present_counter(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) {
    return std::nullopt;  // no such interface or counter
  }
  try {
    return toolbox::parse_int(*text);
  } catch (const std::exception& e) {
    _log.info(std::string("_get_bytes| Error: ") + e.what());
    return std::nullopt;  // no figure to count by
  }
}

std::optional<int64_t> NetworkMonitor::read_index(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) {
    return std::nullopt;
  }
  try {
    return toolbox::parse_int(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double NetworkMonitor::amount(int64_t bytes) {
  return toolbox::round_half_even(static_cast<double>(bytes) / static_cast<double>(_CONV_MB), 2);
}

void NetworkMonitor::handle_network_monitoring(bool force_show_message) {
  std::lock_guard lock(_mutex);
  handle_network_monitoring_locked(force_show_message);
}

void NetworkMonitor::handle_network_monitoring_locked(bool force_show_message) {
  const bool save_due = update_counts();
  int64_t tx_bytes = 0;
  int64_t rx_bytes = 0;
  for (const InterfaceData& data : _interface_data_info) {
    tx_bytes += data.tx.counted;
    rx_bytes += data.rx.counted;
  }
  const double total_upload = amount(tx_bytes);
  const double total_download = amount(rx_bytes);
  bool total_written = false;
  if (total_upload > static_cast<double>(_MB_SHOW_FREQUENCY * _total_tx_show_frequency_passed) ||
      force_show_message) {
    _log.info("Total TX (upload): " + toolbox::format_float(total_upload) + " Mb");
    _total_tx_show_frequency_passed = step_above(total_upload);
    total_written = true;
  }
  if (total_download > static_cast<double>(_MB_SHOW_FREQUENCY * _total_rx_show_frequency_passed) ||
      force_show_message) {
    _log.info("Total RX (download): " + toolbox::format_float(total_download) + " Mb");
    _total_rx_show_frequency_passed = step_above(total_download);
    total_written = true;
  }
  if (!force_show_message && !total_written) {
    if (save_due) {
      save_counts();
    }
    return;
  }
  for (InterfaceData& data : _interface_data_info) {
    const double upload = amount(data.tx.counted);
    const double download = amount(data.rx.counted);
    _log.info("Interface " + data.name + " TX (upload): " + toolbox::format_float(upload) + " Mb");
    _log.info("Interface " + data.name + " RX (download): " + toolbox::format_float(download) +
              " Mb");
    data.last_consumed_upload = upload;
    data.last_consumed_download = download;
  }
  save_counts();
}

Json NetworkMonitor::get_consumed_data() {
  Json record = {{"current", Json::object()}};
  {
    std::lock_guard lock(_mutex);
    _add_current_consumed_data(record);
  }
  for (const std::string& log_file : get_logs_network_data()) {
    _process_log_file(log_file, record);
  }
  return record;
}

void NetworkMonitor::_add_current_consumed_data(Json& consumed_data) const {
  Json& current = consumed_data["current"];
  Json total_upload = 0;
  Json total_download = 0;
  for (const InterfaceData& data : _interface_data_info) {
    current[data.name + "_upload"] = data.last_consumed_upload;
    current[data.name + "_download"] = data.last_consumed_download;
    total_upload = add(total_upload, data.last_consumed_upload);
    total_download = add(total_download, data.last_consumed_download);
  }
  current["total_upload"] = rounded(total_upload);
  current["total_download"] = rounded(total_download);
}

std::vector<std::string> NetworkMonitor::get_logs_network_data() {
  struct Archive {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<Archive> archives;
  for (const fs::directory_entry& entry : fs::directory_iterator(_log_dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(_archive_prefix) || !name.ends_with(".gz")) {
      continue;
    }
    std::error_code gone;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), gone);
    if (gone) {
      continue;  // trimmed by the log writer since the listing
    }
    archives.push_back({name, modified});
  }
  std::stable_sort(archives.begin(), archives.end(),
                   [](const Archive& a, const Archive& b) { return a.modified > b.modified; });
  std::vector<std::string> names;
  for (size_t i = 0; i < archives.size() && i < 5; ++i) {
    names.push_back(archives[i].name);
  }
  return names;
}

void NetworkMonitor::_process_log_file(const std::string& log_file, Json& consumed_data) {
  LogDigest digest;
  if (!digest_archive(fs::path(_log_dir) / log_file, digest)) {
    return;  // trimmed by the log writer since the listing
  }
  std::string newest_first;
  for (auto it = digest.monitor_lines.rbegin(); it != digest.monitor_lines.rend(); ++it) {
    newest_first.append(*it).append("\n");
  }
  const std::string first = output_of(digest.first);
  const std::string last = output_of(digest.last);
  const std::string network_info = output_of(newest_first);
  const std::string index =
      first_characters(_clean_ansi(first), 16) + " | " + first_characters(_clean_ansi(last), 16);
  consumed_data[index] = Json::object();
  _add_interface_data(network_info, index, consumed_data);
  _add_total_data(network_info, index, consumed_data);
}

void NetworkMonitor::_add_interface_data(const std::string& network_info, const std::string& index,
                                         Json& consumed_data) const {
  for (const InterfaceData& data : _interface_data_info) {
    const std::optional<double> upload =
        _extract_value(network_info, "Interface " + data.name + R"( TX \(upload\): ([\d.]+) Mb)");
    const std::optional<double> download =
        _extract_value(network_info, "Interface " + data.name + R"( RX \(download\): ([\d.]+) Mb)");
    if (upload) {
      consumed_data[index][data.name + "_upload"] = *upload;
    }
    if (download) {
      consumed_data[index][data.name + "_download"] = *download;
    }
  }
}

void NetworkMonitor::_add_total_data(const std::string& network_info, const std::string& index,
                                     Json& consumed_data) const {
  const std::optional<double> upload = _extract_value(network_info, _TOTAL_UPLOAD_PATTERN);
  const std::optional<double> download = _extract_value(network_info, _TOTAL_DOWNLOAD_PATTERN);
  if (upload) {
    consumed_data[index]["total_upload"] = *upload;
  }
  if (download) {
    consumed_data[index]["total_download"] = *download;
  }
}

std::string NetworkMonitor::_clean_ansi(std::string_view log_text) {
  const auto in = [](char c, char low, char high) { return c >= low && c <= high; };
  std::string clean;
  clean.reserve(log_text.size());
  size_t i = 0;
  while (i < log_text.size()) {
    if (log_text[i] == '\x1b' && i + 1 < log_text.size() && in(log_text[i + 1], '@', '_')) {
      size_t j = i + 2;
      while (j < log_text.size() && in(log_text[j], '0', '?')) {
        ++j;
      }
      while (j < log_text.size() && in(log_text[j], ' ', '/')) {
        ++j;
      }
      if (j < log_text.size() && in(log_text[j], '@', '~')) {
        i = j + 1;  // the whole sequence goes
        continue;
      }
    }
    clean += log_text[i++];
  }
  return clean;
}

std::optional<double> NetworkMonitor::_extract_value(const std::string& text,
                                                     const std::string& pattern) {
  // The monitor's own patterns are a literal text followed by the amount; searched as such they
  // give the regular expression's first match many times faster.
  if (const std::optional<std::string> literal = literal_before_amount(pattern)) {
    size_t at = text.find(*literal);
    while (at != std::string::npos) {
      const size_t start = at + literal->size();
      size_t end = start;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.')) {
        ++end;
      }
      if (end > start && std::string_view(text).substr(end, 3) == " Mb") {
        return toolbox::parse_float(std::string_view(text).substr(start, end - start));
      }
      at = text.find(*literal, at + 1);
    }
    return std::nullopt;
  }
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    return std::nullopt;
  }
  return toolbox::parse_float(match.str(1));
}

}  // namespace dcf::network
