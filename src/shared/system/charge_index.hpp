#pragma once

// The index of the saved charge records by start time, kept in the persistent store beside the
// records, so that a page of the history reads only its own rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::system {

// A sorted set of the records' keys, each scored by its start (charge_start_score); equal
// scores in key order. Its name does not begin with "charge", so readers that list the records
// by that prefix pass it by.
inline constexpr std::string_view CHARGE_INDEX_KEY = "history:charges_by_start";
// Set once every record that the store held before its index was entered in it.
inline constexpr std::string_view CHARGE_INDEX_BUILT_KEY = "history:charges_by_start:built";
// The beginning of every record's key.
inline constexpr std::string_view CHARGE_KEY_PREFIX = "charge";

// The connector id of a record's key "charge-<n>:<tail>": the second "-" piece of the part
// before the first ":", in decimal (UINT64_MAX beyond the range); none for a key of another
// shape. The tail goes to `tail`.
std::optional<uint64_t> charge_key_connector(std::string_view key, std::string_view& tail);

// The start of a record as the history orders it: its "start" (stored text, none when the
// record has none), UTC "%Y-%m-%d %H:%M:%S", in seconds since the epoch; a record without one
// by its key's tail, the board's local time in that form (the history shows the tail as the
// start); -inf, the earliest, when that does not read as such a time.
double charge_start_score(std::string_view key, const std::optional<std::string>& stored_start);

// Stores a record's fields (each through the store's value codec) and its index entry in one
// transaction: both or neither. Errors of the store reach the caller.
void save_charge_record(const redis_utils::RedisInterface& store, std::string_view key,
                        const toolbox::Json& fields);

// Reads and keeps the index of one store. Keeps no state of its own.
class ChargeIndex {
 public:
  explicit ChargeIndex(const redis_utils::RedisInterface& store) : _store(store) {}

  bool built() const;
  // Enters every record of the store (each hash whose key begins with CHARGE_KEY_PREFIX and is
  // `valid`) by the start it holds, then marks the index built; the number entered. Records
  // saved meanwhile enter themselves with the same score, so building beside them is harmless.
  std::size_t build(const std::function<bool(std::string_view key)>& valid) const;

  // The keys at positions [first, first + count) of the history's order: starts ascending, or
  // descending with `newest_first`; equal starts in key order either way. Reads only these
  // entries (and, newest first, those of the starts they share).
  std::vector<std::string> keys(bool newest_first, std::size_t first, std::size_t count) const;

  // Removes the entries of those of `keys` whose records are gone (each checked and removed in
  // one step on the server, so a record saved again at that moment keeps its entry); the number
  // removed.
  std::size_t forget_gone(std::span<const std::string> keys) const;

 private:
  const redis_utils::RedisInterface& _store;
};

}  // namespace dcf::system
