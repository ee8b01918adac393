#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charge_index.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::system {

// The history of the saved charges (hashes "charge-<conn_id>:<session id>" of the persistent
// server) for the set-up page and its downloads. Reads the records in the order of their index
// by start time (system/charge_index.hpp), which the first reading of a store builds from the
// records it holds; a page reads only its own rows, and the whole history goes to its file a
// batch of rows at a time. A listing is no snapshot: a record saved or removed meanwhile may or
// may not be in it. One instance per process; configure() first, before any fork.
//
// A row is an object with "id" (the connector's device id, "-" when the connector has none),
// "startTime" and "endTime" (the record's UTC "start" / "end" in local time,
// "%Y-%m-%d %H:%M:%S"; without "start" the key's tail, without "end" ""), "energy" and
// "energyByHour" (as stored, "0.0" when absent), "rfidCode" and "rfidName" (as stored, the text
// "null" giving "", null when absent).
class Charges : public toolbox::Singleton<Charges> {
 public:
  static void configure(std::string persistent_socket, std::vector<std::string> device_ids);

  // Rows ordered by start time (a start time that does not read as "%Y-%m-%d %H:%M:%S" counts as
  // the earliest), oldest first unless `newest_first`; equal times in the order of their keys
  // either way. A record whose key has not the shape above is passed over with the warning
  // "Invalid charge key format: <key>" (when the index is built). Errors of the server reach the
  // caller. The whole history in memory: for_each_charge or the files for large ones.
  std::vector<toolbox::Json> get_ordered_charges(bool newest_first = false) const;

  // The rows at positions [offset, offset + limit) of that order; reads only these records.
  std::vector<toolbox::Json> get_charges_page(bool newest_first, std::size_t offset,
                                              std::size_t limit) const;

  // Hands the rows at positions [offset, offset + limit) of that order (to the end without a
  // limit) to `take` one by one, reading the records a batch at a time.
  void for_each_charge(bool newest_first, const std::function<void(const toolbox::Json& row)>& take,
                       std::size_t offset = 0, std::optional<std::size_t> limit = {}) const;

  // Writes the rows as CSV (header line, CR LF line ends; texts of "rfidCode" and "rfidName"
  // that a spreadsheet would read as a formula with a leading apostrophe) to `file_path`, or to a
  // new file of mode 0600 in the system's temporary folder whose name ends in ".csv". Returns the
  // path written and a file name: the path's last component, or "charges_<local time
  // %Y-%m-%d_%H:%M:%S>.csv" for a new file. A failure leaves no new file behind and a given
  // path as it was (its new content goes in under another name and replaces it whole).
  std::pair<std::string, std::string> save_csv(std::optional<std::string> file_path = {},
                                               bool newest_first = false) const;

  // Writes the rows of for_each_charge as a JSON array of their texts (charge_row_texts; the
  // system's JSON text, ", " between rows) to a new file of mode 0600 in the system's temporary
  // folder whose name ends in ".json"; its path. A failure leaves no file behind.
  std::string save_json(bool newest_first = false, std::size_t offset = 0,
                        std::optional<std::size_t> limit = {}) const;

 private:
  friend class toolbox::Singleton<Charges>;
  Charges();

  // Builds the index of a store that has none yet.
  void ensure_indexed() const;
  // The rows of these index entries, in their order. Entries whose records are gone are
  // removed from the index: `removed` counts them.
  std::vector<toolbox::Json> rows_of(const std::vector<std::string>& keys,
                                     std::size_t& removed) const;

  log::Logger& _logger;
  redis_utils::RedisInterface _ri_persistent;
  mutable std::mutex _build_mutex;  // one build of the index at a time in this process
};

// A value of a row as its text, as the export and the set-up page give it: a text as it is, none
// as the empty text, a number (or a list) in the decimal form in which it was stored.
std::string charge_value_text(const toolbox::Json& value);
// A row with each of its seven fields as that text; a value that was not stored stays none.
toolbox::Json charge_row_texts(const toolbox::Json& row);

}  // namespace dcf::system
