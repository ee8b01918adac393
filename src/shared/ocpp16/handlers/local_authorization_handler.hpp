#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/datatypes.hpp"
#include "ocpp/v16/enum_value.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::AuthorizationData;
using ocpp::v16::AuthorizationStatus;
using ocpp::v16::EnumValue;
using ocpp::v16::IdTagInfo;
using ocpp::v16::Nested;
using ocpp::v16::UpdateStatus;
using ocpp::v16::UpdateType;

// What the local authorisation list and the authorisation cache keep per id tag.
struct CustomIdTagInfo {
  // The tag's status, parent id tag and expiry date: a record, or, on its way in, the mapping as a
  // message brought it (written with the members it has, in its own order). Read back, a record.
  Nested<IdTagInfo> id_tag_info;
  // UTC time of the write, TIME_FORMAT: fixed width, so comparing the texts orders by time.
  std::string last_updated;

  // {"id_tag_info": {...}, "last_updated": "..."}; a record gives "status", "parent_id_tag" and
  // "expiry_date", absent ones null.
  toolbox::Json to_json() const;
  // The stored text: the system's JSON writer (", " and ": ", non-ASCII escaped).
  std::string to_text() const;
};

// Id tag -> record as to_json gives it, in order of first appearance.
using AuthRecords = toolbox::Json;

// The store of id tags behind the local list and the cache: one hash of the persistent server
// per concrete store (its queue_name), field = the id tag exactly as given, value = the text of
// its CustomIdTagInfo. Nothing is held in memory. An entry whose expiry date has passed answers
// Expired; a stored text that cannot be read as a record counts as not stored (logged with hash
// and tag). Redis failures reach the caller.
class LocalAuthHandler {
 public:
  virtual ~LocalAuthHandler() = default;
  LocalAuthHandler(const LocalAuthHandler&) = delete;
  LocalAuthHandler& operator=(const LocalAuthHandler&) = delete;

  // The name of the store's hash.
  virtual std::string_view queue_name() const = 0;

  std::int64_t auth_list_size() const;
  // Every id tag with its stored text, in the server's order.
  std::vector<std::pair<std::string, std::string>> get_auth_list() const;
  // Writes the records of the named tags in one command; the others stay byte for byte.
  void _update_auth_list(const AuthRecords& new_list);
  // Replaces the whole list by `auth_list` in one step (an empty one leaves no hash).
  void _set_auth_list(const AuthRecords& auth_list);
  // Writes one entry as given (last_updated included), replacing any earlier one.
  void set_auth_list_item(std::string_view id_tag, const CustomIdTagInfo& custom_id_tag_info);
  // The records of a received list, each stamped with the clock's present UTC time; a tag named
  // twice keeps its last record. dcf::ValueError, before anything is stamped, for an entry
  // without id_tag_info.
  static AuthRecords serialize_list(const std::vector<AuthorizationData>& local_auth_list);

  // The stored record, none for a tag not stored (or stored empty, or unreadable).
  std::optional<CustomIdTagInfo> get_custom_id_tag_info(std::string_view id_tag) const;
  // The stored information as it is (an expiry date is not looked at).
  std::optional<IdTagInfo> get_id_tag_info(std::string_view id_tag) const;
  std::optional<std::string> get_parent_id_tag(std::string_view id_tag) const;
  // Whether the tag may charge: its status now is Accepted.
  bool is_authorized(std::string_view id_tag) const;
  // The stored status, or Expired once the expiry date lies before the clock's present time (a
  // date that cannot be read counts as passed); none for a tag not stored.
  std::optional<EnumValue<AuthorizationStatus>> authorization_status(std::string_view id_tag) const;
  void remove_from_auth_list(std::string_view id_tag);

 protected:
  LocalAuthHandler(std::string_view redis_persistent_sock, log::Logger& log);

  // The record a stored text holds; none, with an error line naming hash and tag, when it holds
  // none.
  std::optional<CustomIdTagInfo> read_record(std::string_view id_tag, std::string_view text) const;
  // The status that counts now: Expired once the expiry date has passed.
  EnumValue<AuthorizationStatus> status_now(std::string_view id_tag, const IdTagInfo& info) const;
  // Queues the replacement of the whole list (DEL, then one HSET of every record).
  void queue_replace(redis_utils::Pipeline& pipeline, const AuthRecords& records) const;
  // Queues one HSET of the records, when there are any.
  void queue_merge(redis_utils::Pipeline& pipeline, const AuthRecords& records) const;
  // Deletes the fields in one command; nothing is sent for none.
  void remove_all(const std::vector<std::string>& id_tags) const;

  log::Logger& _log;
  redis_utils::RedisInterface _ri;
};

// The local authorisation list that the central system installs with SendLocalList, and its
// version, in "OCPP:local_auth_list" and "OCPP:local_auth_list.version". Each update is one step
// on the server: a reader never sees the list half written, nor a version without its list.
class LocalAuthListHandler final : public LocalAuthHandler {
 public:
  static constexpr std::string_view QUEUE_NAME = "OCPP:local_auth_list";
  static constexpr std::string_view VERSION_KW = "OCPP:local_auth_list.version";

  explicit LocalAuthListHandler(std::string_view redis_persistent_sock = REDIS_PERSISTENT_SOCK);

  std::string_view queue_name() const override { return QUEUE_NAME; }
  // The stored version; 0 before the first update.
  std::int64_t version() const;
  // The most entries of an update, and of the list an update leaves.
  static constexpr std::int64_t max_size() { return AUTH_MAX_TAGS; }
  void set_version(std::int64_t version);

  // Applies one update with its version: Full replaces the list (every entry must carry its
  // information: dcf::ValueError otherwise, nothing written), Differential writes the named tags
  // (replaced or added; a tag whose last entry carries no information is removed; the others
  // stay byte for byte). Failed, with nothing written, for an update of more than max_size()
  // entries or a Differential one that would leave more than max_size() tags; else Accepted.
  // Versions are not compared here.
  UpdateStatus set_local_list(std::int64_t list_version,
                              const std::vector<AuthorizationData>& local_auth_list,
                              const EnumValue<UpdateType>& update_type);
};

// The authorisation cache of the central system's answers, "OCPP:local_auth_cache", at most
// AUTH_MAX_TAGS entries. A write that finds it full first removes the entries that cannot be
// read, are not Accepted or have expired, then the ten oldest of the rest (equal times in the
// order the server lists them).
class LocalAuthCacheHandler final : public LocalAuthHandler {
 public:
  static constexpr std::string_view QUEUE_NAME = "OCPP:local_auth_cache";
  // How many of the oldest entries a full cache gives up for a write.
  static constexpr std::int64_t EVICTED_OLDEST = 10;

  explicit LocalAuthCacheHandler(std::string_view redis_persistent_sock = REDIS_PERSISTENT_SOCK);

  std::string_view queue_name() const override { return QUEUE_NAME; }

  // Caches the central system's answer for the tag, stamped with the present UTC time.
  void update_cache_item(std::string_view id_tag, Nested<IdTagInfo> id_tag_info);
  // Applies the capacity rule, then stores the record as given.
  void add_to_cache(std::string_view id_tag, const CustomIdTagInfo& custom_id_tag_info);
  // Removes every entry that cannot be read, is not Accepted or has expired.
  void remove_deauthorized_items();
  // Removes the `n` entries with the oldest time stamps (unreadable ones first).
  void remove_oldest_n_items(std::int64_t n);
  // Removes every entry.
  void clear_cache();

 private:
  struct Entry {
    std::string id_tag;
    std::optional<CustomIdTagInfo> record;  // none: unreadable
  };
  std::vector<Entry> entries() const;
  // Whether the entry goes in the sweep: unreadable, not Accepted or expired.
  bool deauthorized(const Entry& entry) const;
  // The `n` oldest of `candidates` (unreadable ones first; equal times in their order).
  static std::vector<std::string> oldest(std::vector<const Entry*> candidates, std::int64_t n);
};

}  // namespace dcf::ocpp16
