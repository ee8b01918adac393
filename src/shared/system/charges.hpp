#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::system {

inline constexpr std::string_view CHARGE_KEY_PREFIX = "charge";

// The history of the saved charges (hashes "charge-<conn_id>:<session id>" of the persistent
// server) for the set-up page and its CSV download. Owns no data: every call reads all records
// afresh. One instance per process; configure() first, before any fork.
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
  // the earliest), oldest first unless `newest_first`; equal times keep the server's listing
  // order either way. Errors of the server reach the caller.
  std::vector<toolbox::Json> get_ordered_charges(bool newest_first = false) const;

  // Writes the rows as CSV (header line, CR LF line ends) to `file_path`, or to a new file of
  // mode 0600 in the system's temporary folder whose name ends in ".csv". Returns the path
  // written and a file name: the path's last component, or "charges_<local time
  // %Y-%m-%d_%H:%M:%S>.csv" for a new file. All rows are read before any file is touched.
  std::pair<std::string, std::string> save_csv(std::optional<std::string> file_path = {},
                                               bool newest_first = false) const;

 private:
  friend class toolbox::Singleton<Charges>;
  Charges();

  log::Logger& _logger;
  redis_utils::RedisInterface _ri_persistent;
};

// A value of a row as its text, as the export and the set-up page give it: a text as it is, none
// as the empty text, a number (or a list) in the decimal form in which it was stored.
std::string charge_value_text(const toolbox::Json& value);
// A row with each of its seven fields as that text; a value that was not stored stays none.
toolbox::Json charge_row_texts(const toolbox::Json& row);

// The CSV text of rows, header first; texts of "rfidCode" and "rfidName" that a spreadsheet would
// read as a formula get a leading apostrophe.
std::string charges_csv(const std::vector<toolbox::Json>& rows);

}  // namespace dcf::system
