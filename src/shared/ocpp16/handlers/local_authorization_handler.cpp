/*
 * Keeps the authorization records of id tags in Redis hashes, one field per tag with a JSON text
 * as its value. The base class reads, writes and judges the records of the hash that queue_name()
 * names. The list adds a version, written in one step with its records, and the cache adds
 * eviction once it is full. A text that cannot be parsed counts as no record. Expiry is judged
 * against the clock at each status query, while the stored status stays as it is.
 */
#include "ocpp16/handlers/local_authorization_handler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "log/logger.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

namespace {

using toolbox::Json;

// The record that a stored text holds: an object whose "id_tag_info" is an IdTagInfo object
// (status required; parent_id_tag and expiry_date optional; nothing else) and whose
// "last_updated" is a text. Throws when it holds none.
CustomIdTagInfo parse_record(std::string_view text) {
  // A syntax error throws here, and the checks below throw for valid JSON of the wrong shape, so a
  // caller has one way to learn that a text is no record.
  const Json json = toolbox::parse_json(text);
  if (!json.is_object()) {
    throw TypeError(std::string("the record is a JSON ") + json.type_name() + ", not an object");
  }
  const auto info = json.find("id_tag_info");
  if (info == json.end() || !info->is_object()) {
    throw TypeError("the record's id_tag_info is missing or not an object");
  }
  const auto stamp = json.find("last_updated");
  if (stamp == json.end() || !stamp->is_string()) {
    throw TypeError("the record's last_updated is missing or not a text");
  }
  // The info is a typed one, which is why later code may dereference record() of a stored entry
  // without asking.
  return {IdTagInfo::from_field_dict(*info), stamp->get<std::string>()};
}

// HSET of every record, as one command of the pipeline.
void queue_hset(redis_utils::Pipeline& pipeline, std::string_view name,
                const AuthRecords& records) {
  // args holds views, so every text is finished before the first view is taken; growing the vector
  // afterwards could move a short string away from its view. Both passes walk the same object in
  // the same order, which keeps texts[i] with its tag. Two records give 2 + 2 * 2 = 6 arguments.
  std::vector<std::string> texts;
  texts.reserve(records.size());
  std::vector<std::string_view> args{"HSET", name};
  args.reserve(2 + 2 * records.size());
  for (const auto& [id_tag, record] : records.items()) {
    texts.push_back(toolbox::dump_json(record));
  }
  std::size_t i = 0;
  for (const auto& [id_tag, record] : records.items()) {
    args.push_back(id_tag);
    args.push_back(texts[i++]);
  }
  pipeline.command(args);
}

}  // namespace

// ---------------------------------------------------------------------------- CustomIdTagInfo

Json CustomIdTagInfo::to_json() const {
  Json json = Json::object();
  if (const IdTagInfo* record = id_tag_info.record()) {
    json["id_tag_info"] = record->to_field_dict();
  } else {
    json["id_tag_info"] = *id_tag_info.received();
  }
  json["last_updated"] = last_updated;
  return json;
}

std::string CustomIdTagInfo::to_text() const {
  return toolbox::dump_json(to_json());
}

// --------------------------------------------------------------------------- LocalAuthHandler

LocalAuthHandler::LocalAuthHandler(std::string_view redis_persistent_sock, log::Logger& log)
    : _log(log), _ri(redis_persistent_sock) {}

std::int64_t LocalAuthHandler::auth_list_size() const {
  return _ri.client().command({"HLEN", queue_name()})->integer;
}

std::vector<std::pair<std::string, std::string>> LocalAuthHandler::get_auth_list() const {
  const redis_utils::ReplyPtr reply = _ri.client().command({"HGETALL", queue_name()});
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(reply->elements / 2);
  // HGETALL answers with one flat array of field, value, field, value: four elements become the
  // pairs (0, 1) and (2, 3). The lengths are passed on so that a zero byte does not cut a text
  // short.
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    entries.emplace_back(std::string(reply->element[i]->str, reply->element[i]->len),
                         std::string(reply->element[i + 1]->str, reply->element[i + 1]->len));
  }
  return entries;
}

void LocalAuthHandler::_update_auth_list(const AuthRecords& new_list) {
  // The merge is at most one HSET, which Redis carries out whole, so it needs no transaction; the
  // replacement below can be two commands and does.
  redis_utils::Pipeline pipeline = _ri.pipeline(false);
  queue_merge(pipeline, new_list);
  pipeline.execute();
}

void LocalAuthHandler::_set_auth_list(const AuthRecords& auth_list) {
  redis_utils::Pipeline pipeline = _ri.pipeline(true);
  queue_replace(pipeline, auth_list);
  pipeline.execute();
}

// Only queues; nothing changes until the caller executes the pipeline. With no records just the
// DEL remains, which empties the list.
void LocalAuthHandler::queue_replace(redis_utils::Pipeline& pipeline,
                                     const AuthRecords& records) const {
  pipeline.command({"DEL", queue_name()});
  queue_merge(pipeline, records);
}

void LocalAuthHandler::queue_merge(redis_utils::Pipeline& pipeline,
                                   const AuthRecords& records) const {
  // Redis refuses an HSET without fields.
  if (!records.empty()) {
    queue_hset(pipeline, queue_name(), records);
  }
}

void LocalAuthHandler::set_auth_list_item(std::string_view id_tag,
                                          const CustomIdTagInfo& custom_id_tag_info) {
  const std::string text = custom_id_tag_info.to_text();
  _ri.client().command({"HSET", queue_name(), id_tag, text});
}

AuthRecords LocalAuthHandler::serialize_list(
    const std::vector<AuthorizationData>& local_auth_list) {
  // Checked for all entries before any record is built, so the dereference below cannot meet an
  // empty info.
  for (const AuthorizationData& entry : local_auth_list) {
    if (!entry.id_tag_info) {
      throw ValueError("The entry of id tag " + toolbox::py_repr_str(entry.id_tag) +
                       " carries no id_tag_info");
    }
  }
  AuthRecords records = Json::object();
  for (const AuthorizationData& entry : local_auth_list) {
    // A tag that occurs twice keeps its last entry, as the object has one value per key.
    records[entry.id_tag] = CustomIdTagInfo{*entry.id_tag_info, utc_now_text()}.to_json();
  }
  return records;
}

std::optional<CustomIdTagInfo> LocalAuthHandler::read_record(std::string_view id_tag,
                                                             std::string_view text) const {
  // One damaged record must not fail the reading of all the others, so the failure ends here as a
  // logged "not stored".
  try {
    return parse_record(text);
  } catch (const std::exception&) {
    _log.error("get_custom_id_tag_info| the record of id tag " + toolbox::py_repr_str(id_tag) +
               " in " + std::string(queue_name()) +
               " cannot be read, taken as not stored: " + log::describe_current_exception());
    return std::nullopt;
  }
}

std::optional<CustomIdTagInfo> LocalAuthHandler::get_custom_id_tag_info(
    std::string_view id_tag) const {
  const redis_utils::ReplyPtr reply = _ri.client().command({"HGET", queue_name(), id_tag});
  const std::optional<std::string> text = redis_utils::reply_text(reply.get());
  // An unknown tag is an ordinary case and an empty value is treated alike; returning here keeps
  // both out of the error log.
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return read_record(id_tag, *text);
}

std::optional<IdTagInfo> LocalAuthHandler::get_id_tag_info(std::string_view id_tag) const {
  std::optional<CustomIdTagInfo> record = get_custom_id_tag_info(id_tag);
  if (!record) {
    return std::nullopt;
  }
  return std::move(*record->id_tag_info.record());
}

// None means either that no readable record is stored or that the tag has no parent. The expiry
// date plays no part here.
std::optional<std::string> LocalAuthHandler::get_parent_id_tag(std::string_view id_tag) const {
  const std::optional<IdTagInfo> info = get_id_tag_info(id_tag);
  return info ? info->parent_id_tag : std::nullopt;
}

bool LocalAuthHandler::is_authorized(std::string_view id_tag) const {
  const std::optional<EnumValue<AuthorizationStatus>> status = authorization_status(id_tag);
  return status && *status == AuthorizationStatus::accepted;
}

std::optional<EnumValue<AuthorizationStatus>> LocalAuthHandler::authorization_status(
    std::string_view id_tag) const {
  const std::optional<IdTagInfo> info = get_id_tag_info(id_tag);
  if (!info) {
    return std::nullopt;
  }
  return status_now(id_tag, *info);
}

// A passed expiry date overrides whatever status is stored, Blocked included; without a date the
// stored status stands. The instant of expiry still counts as valid: an expiry of 12:00:00 passes
// at 12:00:00, and one second later the answer is expired.
EnumValue<AuthorizationStatus> LocalAuthHandler::status_now(std::string_view id_tag,
                                                            const IdTagInfo& info) const {
  if (!info.expiry_date) {
    return info.status;
  }
  try {
    const auto expiry = toolbox::safe_str_to_utc(*info.expiry_date).instant();
    if (expiry >= platform::clock().system_now()) {
      return info.status;
    }
  } catch (const ValueError&) {
    // A date that cannot be read falls through to expired, so a damaged date does not authorize a
    // tag for ever.
    _log.warning("authorization_status| the expiry date " +
                 toolbox::py_repr_str(*info.expiry_date) + " of id tag " +
                 toolbox::py_repr_str(id_tag) + " in " + std::string(queue_name()) +
                 " cannot be read, taken as passed");
  }
  return AuthorizationStatus::expired;
}

void LocalAuthHandler::remove_from_auth_list(std::string_view id_tag) {
  _ri.client().command({"HDEL", queue_name(), id_tag});
}

void LocalAuthHandler::remove_all(const std::vector<std::string>& id_tags) const {
  // HDEL without fields is an error in Redis, so an empty list sends nothing.
  if (id_tags.empty()) {
    return;
  }
  std::vector<std::string_view> args{"HDEL", queue_name()};
  args.insert(args.end(), id_tags.begin(), id_tags.end());
  _ri.client().command(args);
}

// ----------------------------------------------------------------------- LocalAuthListHandler

LocalAuthListHandler::LocalAuthListHandler(std::string_view redis_persistent_sock)
    : LocalAuthHandler(redis_persistent_sock, log::get_logger("LocalAuthListHandler")) {}

std::int64_t LocalAuthListHandler::version() const {
  const redis_utils::ReplyPtr reply = _ri.client().command({"GET", VERSION_KW});
  const std::optional<std::string> text = redis_utils::reply_text(reply.get());
  // A missing or empty version reads as 0.
  return text && !text->empty() ? toolbox::parse_int(*text) : 0;
}

void LocalAuthListHandler::set_version(std::int64_t version) {
  _ri.client().command({"SET", VERSION_KW, std::to_string(version)});
}

// Works out the change in memory and writes it at the end, so a refusal or an exception on the way
// leaves the stored list and version as they were. A Full update replaces everything; a
// Differential one removes and merges.
UpdateStatus LocalAuthListHandler::set_local_list(
    std::int64_t list_version, const std::vector<AuthorizationData>& local_auth_list,
    const EnumValue<UpdateType>& update_type) {
  // Counts the entries as sent, duplicates and removals included. A Full update needs no second
  // check, as its records cannot outnumber its entries.
  if (static_cast<std::int64_t>(local_auth_list.size()) > max_size()) {
    _log.error("set_local_list| the update carries " + std::to_string(local_auth_list.size()) +
               " entries, more than " + std::to_string(max_size()) + ": refused");
    return UpdateStatus::failed;
  }
  const bool full = update_type == UpdateType::full;
  // A Differential entry without information removes its tag; the last entry of a tag decides.
  std::vector<AuthorizationData> kept;
  std::vector<std::string> removed;
  if (full) {
    // An entry without information is not filtered out here: serialize_list throws ValueError for
    // it, before anything is written.
    kept = local_auth_list;
  } else {
    // Example: [A with info, B without, A without] makes last_has_info false for both, so removed
    // becomes [B, A] and kept loses its A again. [A without, A with] stores A and removes nothing.
    std::unordered_map<std::string, bool> last_has_info;
    for (const AuthorizationData& entry : local_auth_list) {
      last_has_info[entry.id_tag] = entry.id_tag_info.has_value();
    }
    for (const AuthorizationData& entry : local_auth_list) {
      if (entry.id_tag_info) {
        kept.push_back(entry);
      } else if (!last_has_info.at(entry.id_tag)) {
        if (std::find(removed.begin(), removed.end(), entry.id_tag) == removed.end()) {
          removed.push_back(entry.id_tag);
        }
      }
    }
    std::erase_if(kept,
                  [&](const AuthorizationData& entry) { return !last_has_info.at(entry.id_tag); });
  }
  const AuthRecords records = serialize_list(kept);
  // Works out how many tags the merge would leave, counting a tag that is already stored once:
  // stored {A, B, C}, removed [B] and records {C, D} leave {A, C, D}, which is 3. An update that
  // only removes cannot grow the list and skips the query.
  if (!full && !records.empty()) {
    const redis_utils::ReplyPtr reply = _ri.client().command({"HKEYS", QUEUE_NAME});
    std::unordered_set<std::string> tags;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      tags.emplace(reply->element[i]->str, reply->element[i]->len);
    }
    for (const std::string& id_tag : removed) {
      tags.erase(id_tag);
    }
    for (const auto& [id_tag, record] : records.items()) {
      tags.insert(id_tag);
    }
    if (static_cast<std::int64_t>(tags.size()) > max_size()) {
      _log.error("set_local_list| a Differential update of " + std::to_string(records.size()) +
                 " tags would leave " + std::to_string(tags.size()) + " tags, more than " +
                 std::to_string(max_size()) + ": refused");
      return UpdateStatus::failed;
    }
  }
  // The list and its version in one step.
  redis_utils::Pipeline pipeline = _ri.pipeline(true);
  if (full) {
    queue_replace(pipeline, records);
  } else {
    // No tag is both in removed and in records, so these deletions and the merge do not touch each
    // other.
    for (const std::string& id_tag : removed) {
      pipeline.hdel(QUEUE_NAME, id_tag);
    }
    queue_merge(pipeline, records);
  }
  const std::string version_text = std::to_string(list_version);
  pipeline.set(VERSION_KW, version_text);
  pipeline.execute();
  return UpdateStatus::accepted;
}

// ---------------------------------------------------------------------- LocalAuthCacheHandler

LocalAuthCacheHandler::LocalAuthCacheHandler(std::string_view redis_persistent_sock)
    : LocalAuthHandler(redis_persistent_sock, log::get_logger("OCPP_LocalAuthCacheHandler")) {}

void LocalAuthCacheHandler::update_cache_item(std::string_view id_tag,
                                              Nested<IdTagInfo> id_tag_info) {
  add_to_cache(id_tag, CustomIdTagInfo{std::move(id_tag_info), utc_now_text()});
}

void LocalAuthCacheHandler::add_to_cache(std::string_view id_tag,
                                         const CustomIdTagInfo& custom_id_tag_info) {
  if (auth_list_size() >= AUTH_MAX_TAGS) {
    // The sweep and the ten oldest of what it leaves, from one read and in one deletion.
    const std::vector<Entry> all = entries();
    std::vector<std::string> doomed;
    // These point into all, which must stay unchanged until oldest() has copied the tags out.
    std::vector<const Entry*> kept;
    for (const Entry& entry : all) {
      if (deauthorized(entry)) {
        doomed.push_back(entry.id_tag);
      } else {
        kept.push_back(&entry);
      }
    }
    // With three deauthorized entries up to thirteen go: those three and ten of the others.
    for (std::string& id_tag : oldest(std::move(kept), EVICTED_OLDEST)) {
      doomed.push_back(std::move(id_tag));
    }
    remove_all(doomed);
  }
  // Written last, so the tag is stored even when the eviction has just picked its former record.
  set_auth_list_item(id_tag, custom_id_tag_info);
}

void LocalAuthCacheHandler::remove_deauthorized_items() {
  std::vector<std::string> doomed;
  for (const Entry& entry : entries()) {
    if (deauthorized(entry)) {
      doomed.push_back(entry.id_tag);
    }
  }
  remove_all(doomed);
}

// Takes unreadable records first and then the oldest, whatever their status. An n of 0 or less
// removes nothing, and one beyond the size removes every entry read.
void LocalAuthCacheHandler::remove_oldest_n_items(std::int64_t n) {
  const std::vector<Entry> all = entries();
  std::vector<const Entry*> candidates;
  candidates.reserve(all.size());
  for (const Entry& entry : all) {
    candidates.push_back(&entry);
  }
  remove_all(oldest(std::move(candidates), n));
}

// Deletes the tags it has read and not the whole key, so a tag added between the two commands
// stays.
void LocalAuthCacheHandler::clear_cache() {
  const redis_utils::ReplyPtr reply = _ri.client().command({"HKEYS", QUEUE_NAME});
  std::vector<std::string> id_tags;
  id_tags.reserve(reply->elements);
  for (std::size_t i = 0; i < reply->elements; ++i) {
    id_tags.emplace_back(reply->element[i]->str, reply->element[i]->len);
  }
  remove_all(id_tags);
}

std::vector<LocalAuthCacheHandler::Entry> LocalAuthCacheHandler::entries() const {
  std::vector<Entry> out;
  for (auto& [id_tag, text] : get_auth_list()) {
    std::optional<CustomIdTagInfo> record = read_record(id_tag, text);
    out.push_back({std::move(id_tag), std::move(record)});
  }
  return out;
}

// Judged by the status in force now, so an accepted tag whose expiry has passed counts too, as
// does an unreadable record.
bool LocalAuthCacheHandler::deauthorized(const Entry& entry) const {
  if (!entry.record) {
    return true;
  }
  return status_now(entry.id_tag, *entry.record->id_tag_info.record()) !=
         AuthorizationStatus::accepted;
}

std::vector<std::string> LocalAuthCacheHandler::oldest(std::vector<const Entry*> candidates,
                                                       std::int64_t n) {
  // Two unreadable entries compare as equal, which the sort needs for a consistent order. Stamps
  // are compared as text, so age comes out right only while they share one format that runs from
  // year down to second.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Entry* a, const Entry* b) {
    if (!a->record || !b->record) {
      return !a->record && b->record;
    }
    return a->record->last_updated < b->record->last_updated;
  });
  std::vector<std::string> out;
  for (const Entry* entry : candidates) {
    if (static_cast<std::int64_t>(out.size()) >= n) {
      break;
    }
    out.push_back(entry->id_tag);
  }
  return out;
}

}  // namespace dcf::ocpp16
