#include "error_reporting/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "error_reporting/crash_report_request.hpp"
#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/timeit.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::error_reporting {
namespace {

constexpr toolbox::TimeitOptions TIMED{.log_level = log::INFO};

// Sets the report flags of the records that still exist, and only those two fields, so that a
// resolution stored or a record pruned since the records were read stands. ARGV[i] is "1" when
// the resolution of KEYS[i] was reported as well.
constexpr std::string_view FLAG_SCRIPT =
    "for i, key in ipairs(KEYS) do "
    "if redis.call('exists', key) == 1 then "
    "if ARGV[i] == '1' then "
    "redis.call('hset', key, 'error_reported', 'true', 'resolution_reported', 'true') "
    "else redis.call('hset', key, 'error_reported', 'true') end "
    "end "
    "end "
    "return 0";

std::mutex settings_mutex;  // guards class_settings
ErrorHandlerSettings class_settings;

// One raw HGETALL: the hash as a mapping of texts, empty when the key is gone.
Json read_hash(const redis_utils::RedisInterface& ri, const std::string& key) {
  return ri.pipeline(false).hgetall(key).execute().front();
}

}  // namespace

redis_utils::LockGuard ErrorHandler::hold_registry_lock() {
  if (!_lock.acquire()) {
    throw TimeoutError(fmt::format("Gave up waiting for the fault registry lock '{}' after {} s",
                                   _lock_key, _settings.lock_wait));
  }
  return redis_utils::LockGuard(_lock, std::adopt_lock);
}

void ErrorHandler::configure(ErrorHandlerSettings settings) {
  std::lock_guard guard(settings_mutex);
  class_settings = std::move(settings);
}

ErrorHandlerSettings ErrorHandler::settings() {
  std::lock_guard guard(settings_mutex);
  return class_settings;
}

ErrorHandler::ErrorHandler(std::optional<int> conn_id)
    : _settings(settings()),
      _ri_volatile(_settings.volatile_sock),
      _ri_persistent(_settings.persistent_sock),
      _logger(log::LogHandler::instance().get_logger("ErrorHandler")),
      _conn_id(conn_id),
      _key_prefix("error:" + std::to_string(this->conn_id()) + ":"),
      _lock(_ri_volatile.lock(std::string(_lock_key), {.timeout = _settings.lock_lifetime,
                                                       .blocking_timeout = _settings.lock_wait})) {}

void ErrorHandler::add_error(ErrorCode code, std::string_view msg) {
  toolbox::ScopedTimer timer("add_error", &_logger, TIMED);
  _logger.warning("Adding error " + error_code_str(code) + ": " + std::string(msg));
  const std::string uuid = toolbox::new_uuid4();
  {
    const redis_utils::LockGuard held = hold_registry_lock();
    _store_new_record(uuid, code, msg);
  }
  CrashReportCommand().enqueue(conn_id(), _ri_volatile);
}

bool ErrorHandler::add_error_unless_open(ErrorCode code, std::string_view msg) {
  toolbox::ScopedTimer timer("add_error_unless_open", &_logger, TIMED);
  const std::string uuid = toolbox::new_uuid4();
  {
    const redis_utils::LockGuard held = hold_registry_lock();
    Json unreadable = Json::array();
    for (const Stored& s : _read_records(_ri_persistent.keys(_listing_pattern()))) {
      if (!s.record) {
        unreadable.push_back(s.key);
      } else if (s.record->code == code && s.record->message == msg &&
                 !s.record->resolution_timestamp) {
        _logger.info("Error " + error_code_str(code) + ": " + std::string(msg) +
                     " is recorded and open already");
        return false;
      }
    }
    if (!unreadable.empty()) {
      _ri_persistent.delete_(unreadable);
    }
    _logger.warning("Adding error " + error_code_str(code) + ": " + std::string(msg));
    _store_new_record(uuid, code, msg);
  }
  CrashReportCommand().enqueue(conn_id(), _ri_volatile);
  return true;
}

void ErrorHandler::_store_new_record(const std::string& uuid, ErrorCode code,
                                     std::string_view msg) {
  const ErrorData record(uuid, code, std::string(msg));
  _ri_persistent.hset(_record_key(uuid), record.to_dict(), {.conversion = false});
  _clean_old_errors();
}

void ErrorHandler::_clean_old_errors() {
  const std::vector<std::string> keys = _ri_persistent.keys(_listing_pattern());
  if (keys.size() <= _max_errors) {
    return;  // nothing can be over the cap
  }
  std::vector<Stored> stored = _read_records(keys);

  Json doomed = Json::array();
  std::vector<const Stored*> readable;
  readable.reserve(stored.size());
  for (const Stored& s : stored) {
    if (s.record) {
      readable.push_back(&s);
    } else {
      doomed.push_back(s.key);
    }
  }
  // Oldest first; a record without creation time counts as the oldest of all.
  std::stable_sort(readable.begin(), readable.end(), [](const Stored* a, const Stored* b) {
    const auto& ta = a->record->creation_timestamp;
    const auto& tb = b->record->creation_timestamp;
    return tb && (!ta || ta->instant < tb->instant);
  });
  for (size_t i = 0; i + _max_errors < readable.size(); ++i) {
    doomed.push_back(readable[i]->key);
  }
  if (!doomed.empty()) {
    _ri_persistent.delete_(doomed);
  }
}

std::vector<ErrorHandler::Stored> ErrorHandler::_read_records(
    const std::vector<std::string>& keys) {
  std::vector<Stored> out;
  out.reserve(keys.size());
  const auto unreadable = [&](const std::string& key) {
    _logger.exception("Failed to fetch error. Deleting key: " + key + "...");
    out.push_back({key, std::nullopt});
  };
  const auto build = [&](const std::string& key, const Json& hash) {
    if (hash.empty()) {
      return;  // deleted since it was listed
    }
    try {
      out.push_back({key, ErrorData::from_dict(hash)});
    } catch (const dcf::Error&) {
      unreadable(key);
    }
  };

  redis_utils::Pipeline batch = _ri_persistent.pipeline(false);
  for (const std::string& key : keys) {
    batch.hgetall(key);
  }
  std::vector<Json> hashes;
  try {
    hashes = batch.execute();
  } catch (const redis_utils::ResponseError&) {
    // A key that holds no hash fails the whole batch: read key by key to find it.
    for (const std::string& key : keys) {
      Json hash;
      try {
        hash = read_hash(_ri_persistent, key);
      } catch (const redis_utils::ResponseError&) {
        unreadable(key);
        continue;
      }
      build(key, hash);
    }
    return out;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    build(keys[i], hashes[i]);
  }
  return out;
}

void ErrorHandler::resolve_error(ErrorCode code) {
  toolbox::ScopedTimer timer("resolve_error", &_logger, TIMED);
  const std::string_view name = error_code_name(code);
  _logger.info(fmt::format("Resolving errors of type: {} ...", name));
  {
    const redis_utils::LockGuard held = hold_registry_lock();
    std::vector<Stored> stored = _read_records(_ri_persistent.keys(_listing_pattern()));
    Json unreadable = Json::array();
    redis_utils::Pipeline writes = _ri_persistent.pipeline();
    for (Stored& s : stored) {
      if (!s.record) {
        unreadable.push_back(s.key);
      } else if (s.record->code == code && !s.record->resolution_timestamp) {
        s.record->resolve();
        // The other fields are as just read under the lock: the resolution time is all that
        // changes (and it can be stored also for a record read without creation time).
        writes.hset(s.key, "resolution_timestamp", s.record->resolution_timestamp->isoformat());
      }
    }
    if (!unreadable.empty()) {
      _ri_persistent.delete_(unreadable);
    }
    if (writes.size() == 0) {
      _logger.debug(fmt::format("There are no active errors of type: {} ...", name));
      return;
    }
    writes.execute();
  }
  CrashReportCommand().enqueue(conn_id(), _ri_volatile);
}

std::vector<ErrorData> ErrorHandler::get_errors_to_report() {
  toolbox::ScopedTimer timer("get_errors_to_report", &_logger, TIMED);
  _logger.info("Getting errors to report ...");
  std::vector<Json> hashes;
  {
    const redis_utils::LockGuard held = hold_registry_lock();
    const std::vector<std::string> keys = _ri_persistent.keys(_listing_pattern());
    if (keys.empty()) {
      _logger.debug("There are no errors registered.");
      return {};
    }
    redis_utils::Pipeline reads = _ri_persistent.pipeline();
    for (const std::string& key : keys) {
      reads.hgetall(key);
    }
    hashes = reads.execute();
  }

  std::vector<ErrorData> pending;
  for (const Json& hash : hashes) {
    if (hash.empty()) {
      continue;
    }
    ErrorData record = ErrorData::from_dict(hash);
    if (!record.error_reported || !record.resolution_reported) {
      pending.push_back(std::move(record));
    }
  }
  if (_logger.is_enabled_for(log::DEBUG)) {
    std::string text = "Errors to report: [";
    for (size_t i = 0; i < pending.size(); ++i) {
      text += i == 0 ? "" : ", ";
      text += pending[i].repr();
    }
    _logger.debug(text + "]");
  } else {
    _logger.info(fmt::format("Total errors to report: {}", pending.size()));
  }
  return pending;
}

void ErrorHandler::flag_as_notified(std::vector<ErrorData>& errors) {
  toolbox::ScopedTimer timer("flag_as_notified", &_logger, TIMED);
  _logger.debug("Flagging errors as notified ...");
  if (errors.empty()) {
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(errors.size());
  for (ErrorData& e : errors) {
    e.error_reported = true;
    if (e.resolution_timestamp) {
      e.resolution_reported = true;
    }
    keys.push_back(_record_key(e.uuid));
  }
  const std::string key_count = std::to_string(keys.size());
  std::vector<std::string_view> args = {"EVAL", FLAG_SCRIPT, key_count};
  args.reserve(3 + 2 * keys.size());
  args.insert(args.end(), keys.begin(), keys.end());
  for (const ErrorData& e : errors) {
    args.push_back(e.resolution_timestamp ? "1" : "0");
  }
  const redis_utils::LockGuard held = hold_registry_lock();
  _ri_persistent.client().command(args);
}

}  // namespace dcf::error_reporting
