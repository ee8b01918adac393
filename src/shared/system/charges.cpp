#include "system/charges.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>

#include "log/log_handler.hpp"
#include "platform/calendar.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "system/local_time.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::system {

namespace {

using toolbox::Json;

struct Settings {
  std::string persistent_socket{redis_utils::UnixSocketPath::persistent_sock};
  std::vector<std::string> device_ids{"-", "-"};
};

// Replaced whole by configure(); each listing uses the record it saw.
std::atomic<std::shared_ptr<const Settings>>& settings() {
  static std::atomic<std::shared_ptr<const Settings>> s{std::make_shared<const Settings>()};
  return s;
}

// Records read in one exchange with the server.
constexpr size_t BATCH = 256;

constexpr const char* COLUMNS[] = {"id",           "startTime", "endTime", "energy",
                                   "energyByHour", "rfidCode",  "rfidName"};

// The connector id of a key "charge-<n>:<tail>": the second "-" piece of the part before the
// first ":"; none for a key of another shape. The tail goes to `tail`.
std::optional<uint64_t> connector_of(std::string_view key, std::string_view& tail) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  tail = key.substr(colon + 1);
  const std::string_view conn_part = key.substr(0, colon);
  const size_t dash = conn_part.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view piece = conn_part.substr(dash + 1);
  piece = piece.substr(0, piece.find('-'));
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
  if (ec != std::errc()) {
    return UINT64_MAX;  // a number, though beyond every connector
  }
  return id;
}

// A stored UTC "%Y-%m-%d %H:%M:%S" in the board's local time, same form; other values unchanged.
Json utc_to_local(const Json& stored) {
  if (!stored.is_string()) {
    return stored;
  }
  const auto utc = parse_local(stored.get_ref<const std::string&>());
  if (!utc) {
    return stored;
  }
  // The zone's rules are the system's: a date beyond its time type is refused (OverflowError).
  const std::tm local = platform::local_fields(
      std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(utc->time_since_epoch())));
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

const Json* field(const Json& record, const char* name) {
  const auto at = record.find(name);
  return at == record.end() ? nullptr : &*at;
}

Json decoded(const Json* stored, Json absent) {
  if (stored == nullptr) {
    return absent;
  }
  return stored->is_string() ? toolbox::convert_str_to_type(stored->get_ref<const std::string&>())
                             : *stored;
}

Json card_field(const Json& record, const char* name) {
  Json value = decoded(field(record, name), nullptr);
  if (value.is_string() && value.get_ref<const std::string&>() == "null") {
    return "";
  }
  return value;
}

// One row of a record (its fields as stored texts).
Json make_row(const std::string& device_id, std::string_view tail, const Json& record) {
  Json row = Json::object();
  row["id"] = device_id;
  const Json* start = field(record, "start");
  row["startTime"] = start ? utc_to_local(decoded(start, nullptr)) : Json(std::string(tail));
  const Json* end = field(record, "end");
  row["endTime"] = end ? utc_to_local(decoded(end, nullptr)) : Json("");
  row["energy"] = decoded(field(record, "energy"), "0.0");
  row["energyByHour"] = decoded(field(record, "energy_by_hour"), "0.0");
  row["rfidCode"] = card_field(record, "rfid_code");
  row["rfidName"] = card_field(record, "rfid_name");
  return row;
}

// The sort key of a row: seconds of its start time, or none (earliest) when it does not read.
std::optional<int64_t> start_key(const Json& row) {
  const Json& start = row["startTime"];
  if (!start.is_string()) {
    return std::nullopt;
  }
  const auto when = parse_local(start.get_ref<const std::string&>());
  if (!when) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

bool formula_start(const std::string& text) {
  return !text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr;
}

void append_field(std::string& out, const Json& value, bool card) {
  std::string text = charge_value_text(value);
  if (card && value.is_string() && formula_start(text)) {
    text.insert(text.begin(), '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

void write_all(int fd, const std::string& path, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw OSError(errno, "Cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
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
  // Closes now, reporting a failure (a full disk may show only here).
  void close(const std::string& path) {
    const int fd = std::exchange(_fd, -1);
    if (::close(fd) != 0) {
      throw OSError(errno, "Cannot write " + path + ": " + std::strerror(errno));
    }
  }

 private:
  int _fd;
};

}  // namespace

void Charges::configure(std::string persistent_socket, std::vector<std::string> device_ids) {
  settings().store(std::make_shared<const Settings>(
      Settings{std::move(persistent_socket), std::move(device_ids)}));
}

Charges::Charges()
    : _logger(log::LogHandler::instance().get_logger("Charges")),
      _ri_persistent([&]() -> std::string {
        const auto s = settings().load();
        _logger.info("Created with persistence socket: " + s->persistent_socket +
                     " - device_ids: " + toolbox::py_str(Json(s->device_ids)));
        return s->persistent_socket;
      }()) {}

std::vector<Json> Charges::get_ordered_charges(bool newest_first) const {
  const std::shared_ptr<const Settings> s = settings().load();
  const std::vector<std::string> keys = _ri_persistent.keys(std::string(CHARGE_KEY_PREFIX) + "*");
  std::vector<Json> rows;
  rows.reserve(keys.size());
  for (size_t first = 0; first < keys.size(); first += BATCH) {
    const size_t last = std::min(keys.size(), first + BATCH);
    redis_utils::Pipeline batch = _ri_persistent.pipeline(false);
    for (size_t i = first; i < last; ++i) {
      batch.hgetall(keys[i]);
    }
    const std::vector<Json> records = batch.execute();
    for (size_t i = first; i < last; ++i) {
      const Json& record = records[i - first];
      if (record.empty()) {
        continue;  // gone since the listing
      }
      std::string_view tail;
      const auto conn_id = connector_of(keys[i], tail);
      if (!conn_id) {
        _logger.warning("Invalid charge key format: " + keys[i]);
        continue;
      }
      static const std::string NO_DEVICE = "-";
      const std::string& device_id =
          *conn_id < s->device_ids.size() ? s->device_ids[*conn_id] : NO_DEVICE;
      rows.push_back(make_row(device_id, tail, record));
    }
  }
  std::vector<std::optional<int64_t>> sort_keys;
  sort_keys.reserve(rows.size());
  for (const Json& row : rows) {
    sort_keys.push_back(start_key(row));
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return newest_first ? sort_keys[b] < sort_keys[a] : sort_keys[a] < sort_keys[b];
  });
  std::vector<Json> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) {
    sorted.push_back(std::move(rows[i]));
  }
  return sorted;
}

std::string charge_value_text(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.is_null() ? std::string() : toolbox::py_str(value);
}

Json charge_row_texts(const Json& row) {
  Json texts = Json::object();
  for (const char* column : COLUMNS) {
    const auto at = row.find(column);
    texts[column] = at == row.end() ? std::string() : charge_value_text(*at);
  }
  return texts;
}

std::string charges_csv(const std::vector<Json>& rows) {
  std::string out = "id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n";
  for (const Json& row : rows) {
    bool first = true;
    for (const char* column : COLUMNS) {
      if (!first) {
        out += ',';
      }
      first = false;
      const auto at = row.find(column);
      const bool card = column[0] == 'r';
      append_field(out, at == row.end() ? Json(nullptr) : *at, card);
    }
    out += "\r\n";
  }
  return out;
}

std::pair<std::string, std::string> Charges::save_csv(std::optional<std::string> file_path,
                                                      bool newest_first) const {
  const std::vector<Json> rows = get_ordered_charges(newest_first);
  const std::string text = charges_csv(rows);
  std::string path;
  std::string name;
  int fd = -1;
  if (file_path) {
    path = *file_path;
    name = std::filesystem::path(path).filename().string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw OSError(errno, "Cannot open " + path + ": " + std::strerror(errno));
    }
  } else {
    std::string stamp = format_local(local_now());
    std::replace(stamp.begin(), stamp.end(), ' ', '_');
    name = "charges_" + stamp + ".csv";
    std::string pattern = (std::filesystem::temp_directory_path() / "tmpXXXXXX.csv").string();
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);  // mode 0600
    if (fd < 0) {
      throw OSError(errno, "Cannot create a temporary file: " + std::string(std::strerror(errno)));
    }
    path = pattern;
  }
  Fd file(fd);
  try {
    write_all(file.get(), path, text);
    file.close(path);
  } catch (...) {
    if (!file_path) {
      ::unlink(path.c_str());  // a new file that nobody will learn the name of
    }
    throw;
  }
  _logger.info("Saved temporarily " + std::to_string(rows.size()) + " charges to " + path);
  return {path, name};
}

}  // namespace dcf::system
