/*
 * Turns stored charge records into rows of the history and exports them as CSV or JSON files. Each
 * listing runs through for_each_charge, which makes sure the start index is built, takes keys from
 * it in batches, reads their records in one pipeline and hands each row to a callback, so an
 * export need not hold the whole history in memory. Index entries whose records are gone are
 * removed on the way, and the paging position allows for it. The process-wide settings supply the
 * socket path once, at construction, and the device names anew for each batch.
 */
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

// A device's position in device_ids is the connector id taken from the record's key.
struct Settings {
  std::string persistent_socket{redis_utils::UnixSocketPath::persistent_sock};
  std::vector<std::string> device_ids{"-", "-"};
};

// Replaced whole by configure(); each listing uses the record it saw.
std::atomic<std::shared_ptr<const Settings>>& settings() {
  // Created on first use. A reader's shared_ptr keeps the old settings alive while configure()
  // puts new ones in place.
  static std::atomic<std::shared_ptr<const Settings>> s{std::make_shared<const Settings>()};
  return s;
}

// Records read in one exchange with the server: short enough (well under a millisecond of the
// server's time) not to hold up the other processes that share it.
constexpr size_t BATCH = 128;

// The order of the CSV fields, which must match CSV_HEADER; charge_row_texts takes its keys from
// here too.
constexpr const char* COLUMNS[] = {"id",           "startTime", "endTime", "energy",
                                   "energyByHour", "rfidCode",  "rfidName"};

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
  // The day can change as well: 23:30:00 stored on a board one hour ahead of UTC becomes 00:30:00
  // of the next day.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

// The pointer leads into `record`, so it holds only while the record lives unchanged. Null means
// the field is absent, which callers treat differently from a stored value.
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

// A value that decodes to the text "null" is shown as empty text, while a field that was not
// stored stays a JSON null.
Json card_field(const Json& record, const char* name) {
  Json value = decoded(field(record, name), nullptr);
  if (value.is_string() && value.get_ref<const std::string&>() == "null") {
    return "";
  }
  return value;
}

// The fields of a record that its row shows: all that is read of it.
constexpr std::string_view ROW_FIELDS[] = {"start",          "end",       "energy",
                                           "energy_by_hour", "rfid_code", "rfid_name"};

// One row of a record (its ROW_FIELDS as stored texts).
Json make_row(const std::string& device_id, std::string_view tail, const Json& record) {
  Json row = Json::object();
  row["id"] = device_id;
  const Json* start = field(record, "start");
  // The key's tail is already local time, so it is shown as it stands; only a stored start is
  // converted from UTC.
  row["startTime"] = start ? utc_to_local(decoded(start, nullptr)) : Json(std::string(tail));
  const Json* end = field(record, "end");
  row["endTime"] = end ? utc_to_local(decoded(end, nullptr)) : Json("");
  // Not stored: none, not a measured 0.
  row["energy"] = decoded(field(record, "energy"), nullptr);
  row["energyByHour"] = decoded(field(record, "energy_by_hour"), nullptr);
  row["rfidCode"] = card_field(record, "rfid_code");
  row["rfidName"] = card_field(record, "rfid_name");
  return row;
}

// Spreadsheet programs may take a cell that begins with one of these characters as a formula.
bool formula_start(const std::string& text) {
  return !text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr;
}

void append_field(std::string& out, const Json& value, bool card) {
  std::string text = charge_value_text(value);
  // The apostrophe goes in before the test for quoting, so it ends up inside the quotes: the card
  // text =A,"b" is written as "'=A,""b""". Only card texts get it; a negative number keeps its
  // plain sign.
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

void write_all(int fd, const std::string& path, std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    // One write may take less than it was given, so the loop goes on from what is done; an
    // interrupted call is simply repeated.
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

// Text for a file, written out whenever this much has come together.
constexpr size_t FILE_PIECE = 64 * 1024;

// Gathers text so that many short rows cost few system calls. It neither owns the descriptor nor
// flushes on destruction: whoever creates it must call flush() at the end, or the last piece is
// lost.
class FileSink {
 public:
  FileSink(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
  // The text waiting to be written; add to it, then call wrote().
  std::string& text() { return _text; }
  void wrote() {
    if (_text.size() >= FILE_PIECE) {
      flush();
    }
  }
  void flush() {
    write_all(_fd, _path, _text);
    _text.clear();
  }

 private:
  int _fd;
  std::string _path;
  std::string _text;
};

// Closes now, reporting a failure (a full disk may show only here).
void close_file(int fd, const std::string& path) {
  if (::close(fd) != 0) {
    throw OSError(errno, "Cannot write " + path + ": " + std::strerror(errno));
  }
}

// Writes what `write` gives into a new file of mode 0600: `file_path` when given (written under
// a temporary name beside it, which then replaces it whole), else a file of the system's
// temporary folder whose name ends in `suffix`. The path written; nothing new is left behind
// when writing fails.
std::string write_file(const std::optional<std::string>& file_path, const char* suffix,
                       const std::function<void(FileSink&)>& write) {
  // mkostemps fills in the six X's in place, so afterwards `pattern` holds the real name. A given
  // path gets its temporary file in the same folder, since rename cannot cross file systems.
  std::string pattern =
      file_path ? *file_path + ".XXXXXX"
                : (std::filesystem::temp_directory_path() / "tmpXXXXXX").string() + suffix;
  // Tells mkostemps how many characters follow the X's: 4 for ".csv", 0 when the X's end the name.
  const int suffix_length = file_path ? 0 : static_cast<int>(std::strlen(suffix));
  const int fd = ::mkostemps(pattern.data(), suffix_length, O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    throw OSError(errno, "Cannot create " + pattern + ": " + std::strerror(errno));
  }
  const std::string& path = file_path ? *file_path : pattern;
  bool open = true;
  try {
    FileSink sink(fd, path);
    write(sink);
    sink.flush();
    // Cleared before the close, because the descriptor may be released even when close reports an
    // error. Closing it again in the handler could hit a file that another thread has just opened
    // under the same number.
    open = false;
    close_file(fd, path);
    // The new file takes the name only after a successful close, so an earlier file at that path
    // survives any failure before this.
    if (file_path && ::rename(pattern.c_str(), file_path->c_str()) != 0) {
      throw OSError(errno, "Cannot write " + path + ": " + std::strerror(errno));
    }
  } catch (...) {
    // Also reached when `write` itself throws, for example on a store error halfway through a
    // listing.
    if (open) {
      ::close(fd);
    }
    ::unlink(pattern.c_str());
    throw;
  }
  return path;
}

constexpr std::string_view CSV_HEADER =
    "id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n";

void append_csv_row(std::string& out, const Json& row) {
  bool first = true;
  for (const char* column : COLUMNS) {
    if (!first) {
      out += ',';
    }
    first = false;
    const auto at = row.find(column);
    // Among COLUMNS, just rfidCode and rfidName begin with 'r'. A new column with that first
    // letter would be treated as card text too.
    const bool card = column[0] == 'r';
    append_field(out, at == row.end() ? Json(nullptr) : *at, card);
  }
  out += "\r\n";
}

}  // namespace

// Existing Charges objects keep the socket they were built with, but use the new device names from
// their next batch on.
void Charges::configure(std::string persistent_socket, std::vector<std::string> device_ids) {
  settings().store(std::make_shared<const Settings>(
      Settings{std::move(persistent_socket), std::move(device_ids)}));
}

Charges::Charges()
    : _logger(log::LogHandler::instance().get_logger("Charges")),
      _ri_persistent([&]() -> std::string {
        // This runs while the members are being initialised and uses _logger, so _logger must stay
        // declared before _ri_persistent in the class.
        const auto s = settings().load();
        _logger.info("Created with persistence socket: " + s->persistent_socket +
                     " - device_ids: " + toolbox::py_str(Json(s->device_ids)));
        return s->persistent_socket;
      }()) {}

void Charges::ensure_indexed() const {
  const ChargeIndex index(_ri_persistent);
  if (index.built()) {
    return;
  }
  // The first check spares the lock once the index exists; the second keeps a request that waited
  // here from building again. The built mark is set last, so a build that throws is repeated by
  // the next listing.
  std::lock_guard hold(_build_mutex);
  if (index.built()) {
    return;  // built by another request meanwhile
  }
  const size_t entered = index.build([this](std::string_view key) {
    std::string_view tail;
    if (charge_key_connector(key, tail)) {
      return true;
    }
    _logger.warning("Invalid charge key format: " + std::string(key));
    return false;
  });
  _logger.info("Indexed " + std::to_string(entered) + " saved charges by their start");
}

// Gives the rows in the order of `keys`, possibly fewer than asked: gone records and malformed
// keys have none. `removed` counts only entries taken out of the index, since a malformed key
// still holds its position there.
std::vector<Json> Charges::rows_of(const std::vector<std::string>& keys, size_t& removed) const {
  removed = 0;
  if (keys.empty()) {
    return {};
  }
  const std::shared_ptr<const Settings> s = settings().load();
  redis_utils::Pipeline batch = _ri_persistent.pipeline(false);
  // The command is put together once; slot 1 is overwritten with each record's key.
  std::vector<std::string_view> hmget{"HMGET", ""};
  hmget.insert(hmget.end(), std::begin(ROW_FIELDS), std::end(ROW_FIELDS));
  for (const std::string& key : keys) {
    hmget[1] = key;
    batch.command(hmget);
  }
  std::vector<Json> replies = batch.execute();
  std::vector<Json> records(keys.size(), Json::object());
  std::vector<std::string> empty;  // records without any of the fields, or gone
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t f = 0; f < std::size(ROW_FIELDS); ++f) {
      // HMGET answers in the order of ROW_FIELDS, with null for a missing field. Leaving nulls out
      // lets make_row see the field as absent.
      if (!replies[i][f].is_null()) {
        records[i][std::string(ROW_FIELDS[f])] = std::move(replies[i][f]);
      }
    }
    if (records[i].empty()) {
      empty.push_back(keys[i]);
    }
  }
  std::vector<std::string> gone;
  // HMGET gives all nulls both for a missing key and for a hash without these fields, so EXISTS
  // has to tell them apart. A record that exists still gets a row, with its start taken from the
  // key.
  if (!empty.empty()) {
    redis_utils::Pipeline exists = _ri_persistent.pipeline(false);
    for (const std::string& key : empty) {
      exists.command({"EXISTS", key});
    }
    const std::vector<Json> found = exists.execute();
    for (size_t i = 0; i < empty.size(); ++i) {
      if (found[i] == 0) {
        gone.push_back(empty[i]);  // removed without its entry
      }
    }
  }
  std::vector<Json> rows;
  rows.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::find(gone.begin(), gone.end(), keys[i]) != gone.end()) {
      continue;
    }
    std::string_view tail;
    const auto conn_id = charge_key_connector(keys[i], tail);
    if (!conn_id) {
      _logger.warning("Invalid charge key format: " + keys[i]);
      continue;
    }
    static const std::string NO_DEVICE = "-";
    // With two device names, connector 2 and above, up to the UINT64_MAX of an overflowing number,
    // show "-".
    const std::string& device_id =
        *conn_id < s->device_ids.size() ? s->device_ids[*conn_id] : NO_DEVICE;
    rows.push_back(make_row(device_id, tail, records[i]));
  }
  // The server checks each key again before removing its entry, so the count can be lower than
  // gone.size(). The caller's position depends on the real number.
  removed = ChargeIndex(_ri_persistent).forget_gone(gone);
  return rows;
}

void Charges::for_each_charge(bool newest_first, const std::function<void(const Json& row)>& take,
                              size_t offset, std::optional<size_t> limit) const {
  ensure_indexed();
  const ChargeIndex index(_ri_persistent);
  size_t at = offset;
  size_t left = limit.value_or(SIZE_MAX);
  while (left > 0) {
    // A limit of 300 is read as 128, 128 and 44 when nothing is removed.
    const size_t want = std::min(left, BATCH);
    const std::vector<std::string> keys = index.keys(newest_first, at, want);
    size_t removed = 0;
    for (const Json& row : rows_of(keys, removed)) {
      take(row);
    }
    // A short page means the end of the index. Without a limit, 256 entries therefore take a third
    // read, which finds nothing.
    if (keys.size() < want) {
      return;
    }
    // The entries removed no longer count: those after them have moved up.
    const size_t kept = keys.size() - removed;
    // If 3 of the first 128 entries were removed, the next page starts at 125, where the entry
    // once at 128 now stands. Moving on by 128 would skip three records.
    at += kept;
    left -= kept;
  }
}

std::vector<Json> Charges::get_charges_page(bool newest_first, size_t offset, size_t limit) const {
  std::vector<Json> rows;
  for_each_charge(
      newest_first, [&rows](const Json& row) { rows.push_back(row); }, offset, limit);
  return rows;
}

// Holds the whole history in memory, unlike the file exports.
std::vector<Json> Charges::get_ordered_charges(bool newest_first) const {
  std::vector<Json> rows;
  for_each_charge(newest_first, [&rows](const Json& row) { rows.push_back(row); });
  return rows;
}

// Both exports use this, so a number or list reads the same in CSV and JSON. Null becomes empty
// text here, but charge_row_texts keeps it as null.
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
    texts[column] = at == row.end() || at->is_null() ? Json(nullptr) : Json(charge_value_text(*at));
  }
  return texts;
}

std::pair<std::string, std::string> Charges::save_csv(std::optional<std::string> file_path,
                                                      bool newest_first) const {
  size_t count = 0;
  const std::string path = write_file(file_path, ".csv", [&](FileSink& sink) {
    sink.text() += CSV_HEADER;
    for_each_charge(newest_first, [&](const Json& row) {
      append_csv_row(sink.text(), row);
      sink.wrote();
      ++count;
    });
  });
  // The name offered for the file, apart from where it lies: a temporary file has a random name on
  // disk, so a time-stamped one is made up for it.
  std::string name;
  if (file_path) {
    name = std::filesystem::path(path).filename().string();
  } else {
    std::string stamp = format_local(local_now());
    std::replace(stamp.begin(), stamp.end(), ' ', '_');
    name = "charges_" + stamp + ".csv";
  }
  _logger.info("Saved temporarily " + std::to_string(count) + " charges to " + path);
  return {path, name};
}

std::string Charges::save_json(bool newest_first, size_t offset,
                               std::optional<size_t> limit) const {
  return write_file(std::nullopt, ".json", [&](FileSink& sink) {
    // Empty before the first row and ", " afterwards, so a listing without rows gives "[]" and no
    // comma trails.
    const char* between = "";
    sink.text() += '[';
    for_each_charge(
        newest_first,
        [&](const Json& row) {
          sink.text() += between;
          sink.text() += toolbox::dump_json(charge_row_texts(row));
          sink.wrote();
          between = ", ";
        },
        offset, limit);
    sink.text() += ']';
  });
}

}  // namespace dcf::system
