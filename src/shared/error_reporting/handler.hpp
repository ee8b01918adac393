#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error_reporting/error_data.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"

namespace dcf::error_reporting {

// Where the registry lives and how long its lock may be held and awaited.
struct ErrorHandlerSettings {
  std::string volatile_sock = std::string(redis_utils::UnixSocketPath::volatile_sock);
  std::string persistent_sock = std::string(redis_utils::UnixSocketPath::persistent_sock);
  // Seconds after which the registry lock expires by itself, so that a holder that dies inside
  // its section does not stop every other registry user for good.
  double lock_lifetime = 10.0;
  // Longest wait for the registry lock, in seconds.
  double lock_wait = 15.0;
};

// The fault registry of one connector id: records faults in the persistent server as one hash per
// occurrence under "error:<conn_id>:<uuid>", keeps the newest 500 per connector id, resolves them
// and hands the unreported ones to the cloud crash report. Every read-modify-write of the records,
// in every process, runs under the one lock "error:lock" of the volatile server. A handler is not
// shared between threads; each component makes its own.
class ErrorHandler {
 public:
  static constexpr size_t _max_errors = 500;
  static constexpr std::string_view _lock_key = "error:lock";

  // The settings of handlers made from now on; the station's sockets unless a test says so.
  static void configure(ErrorHandlerSettings settings);
  static ErrorHandlerSettings settings();

  // Without a connector id the handler files its records under connector 0.
  explicit ErrorHandler(std::optional<int> conn_id = std::nullopt);

  int conn_id() const { return _conn_id.value_or(0); }

  // Records one new fault and requests a crash report for the connector. A wait for the lock
  // beyond its limit raises dcf::TimeoutError and writes nothing.
  void add_error(ErrorCode code, std::string_view msg);
  // As add_error, unless an unresolved record of the same code and message is stored already: a
  // fault that several raisers see at once (one power stage behind several connectors) is then
  // recorded once. The check and the write share one hold of the lock. True when it recorded.
  bool add_error_unless_open(ErrorCode code, std::string_view msg);
  // Stamps the resolution time on every unresolved record of `code` and, when there was one,
  // requests a crash report. Records that cannot be read are deleted.
  void resolve_error(ErrorCode code);
  // The records that the cloud has not been told of, or whose resolution it has not been told
  // of, in listing order.
  std::vector<ErrorData> get_errors_to_report();
  // Marks the records (those of get_errors_to_report, after a sent report) as reported, in the
  // list and in the store. Only the flags are written, and only of records still stored, so that
  // a resolution or a pruning made in the meantime stands.
  void flag_as_notified(std::vector<ErrorData>& errors);

 private:
  // One stored record of the connector, as read under the lock; `record` is empty when the hash
  // could not be read or built.
  struct Stored {
    std::string key;
    std::optional<ErrorData> record;
  };

  // Holds the registry lock for a scope; dcf::TimeoutError when the wait for it runs out.
  redis_utils::LockGuard hold_registry_lock();

  // Writes a new record and prunes; called with the lock held.
  void _store_new_record(const std::string& uuid, ErrorCode code, std::string_view msg);
  // Prunes the connector down to _max_errors records; called with the lock held.
  void _clean_old_errors();
  // Reads every listed key (gone keys left out), reporting unreadable ones with an ERROR line.
  std::vector<Stored> _read_records(const std::vector<std::string>& keys);
  std::string _record_key(std::string_view uuid) const { return _key_prefix + std::string(uuid); }
  std::string _listing_pattern() const { return _key_prefix + "*"; }

  ErrorHandlerSettings _settings;
  redis_utils::RedisInterface _ri_volatile;
  redis_utils::RedisInterface _ri_persistent;
  log::Logger& _logger;
  std::optional<int> _conn_id;
  std::string _key_prefix;  // "error:<conn_id>:"
  redis_utils::Lock _lock;
};

}  // namespace dcf::error_reporting
