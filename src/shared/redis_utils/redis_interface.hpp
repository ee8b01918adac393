#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/client.hpp"
#include "redis_utils/errors.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/lock.hpp"
#include "redis_utils/pipeline.hpp"
#include "redis_utils/pubsub.hpp"
#include "toolbox/json.hpp"

namespace dcf::redis_utils {

using Json = toolbox::Json;
// A decoded hash: field names may decode to numbers, booleans or null, so keys are values too.
// Fields keep the server's order.
using Dict = std::vector<std::pair<Json, Json>>;

// Converting operations encode what they write with convert_type_to_str and decode what they
// read with convert_str_to_type; `conversion` false passes texts through (and refuses to write
// anything but text, raw bytes and numbers, with DataError).
struct ConversionOptions {
  bool conversion = true;
};
struct GetOptions {
  bool silent = false;  // a missing key gives null instead of KeyError
  bool conversion = true;
};
struct SetOptions {
  bool conversion = true;
  std::optional<int64_t> ex;  // expiry in seconds
  std::optional<int64_t> px;  // expiry in milliseconds
  bool nx = false;            // store only when the key is absent
  bool xx = false;            // store only when the key exists
};
struct ExpireOptions {
  bool nx = false;
  bool xx = false;
  bool gt = false;
  bool lt = false;
};

// A wait in seconds as the caller gave it (integer or real), or none for no limit.
class Timeout {
 public:
  Timeout() = default;
  Timeout(std::nullopt_t) {}
  template <std::integral T>
  Timeout(T seconds) : _seconds(static_cast<double>(seconds)), _integral(true) {}
  Timeout(double seconds) : _seconds(seconds) {}
  const std::optional<double>& seconds() const { return _seconds; }
  // "2.5", "30", "0.0", "None"
  std::string text() const;

 private:
  std::optional<double> _seconds;
  bool _integral = false;
};

// The one client of the station's Redis servers. An instance is bound to the server on
// `unix_socket_path`; all instances of a process for one path share one connection pool, and a
// forked process builds pools of its own. Construction sends nothing. Thread-safe.
class RedisInterface {
 public:
  using Callback = std::function<void(const Json& msg)>;
  using ResultCallback = std::function<void(const Json& result)>;

  explicit RedisInterface(std::string_view unix_socket_path);

  // The raw client, for commands this class does not wrap; nothing converted.
  const Client& client() const { return _client; }
  // Where the publish and subscribe operations write their messages; nullptr silences them.
  void set_logger(log::Logger* logger) { _logger.store(logger, std::memory_order_release); }

  // --- values, keys, lists, hashes, counters ---

  // KeyError "Invalid key <key>" for a missing key unless `silent`.
  Json get(std::string_view key, GetOptions options = {}) const;
  // True once stored; false when `nx` / `xx` prevented the write.
  bool set(std::string_view key, const Json& value, const SetOptions& options = {}) const;
  // Sets one field; a null `value` is refused with DataError. Returns the count of new fields.
  int64_t hset(std::string_view name, std::string_view key, const Json& value,
               ConversionOptions options = {}) const;
  // Sets every member of the object `mapping` (null values become the text null).
  int64_t hset(std::string_view name, const Json& mapping, ConversionOptions options = {}) const;
  // Both in one command: `key` (when given) with `value`, then the members of `mapping` (when not
  // null). DataError when there is nothing to set.
  int64_t hset(std::string_view name, std::optional<std::string_view> key, const Json& value,
               const Json& mapping, ConversionOptions options = {}) const;
  // Sets one field only when the hash lacks it; true when it was set. A null `value` is refused
  // with DataError.
  bool hsetnx(std::string_view name, std::string_view key, const Json& value,
              ConversionOptions options = {}) const;
  // Null for a missing field or hash.
  Json hget(std::string_view name, std::string_view key, ConversionOptions options = {}) const;
  // With conversion, field names are decoded too ("7" gives the key 7); when two names decode
  // to the same key the later field wins. Empty for a missing hash.
  Dict hgetall(std::string_view name, ConversionOptions options = {}) const;

  void rpush(std::string_view name, std::span<const Json> values) const;
  void rpush(std::string_view name, std::initializer_list<Json> values) const {
    rpush(name, std::span<const Json>(values.begin(), values.size()));
  }
  void lpush(std::string_view name, std::span<const Json> values) const;
  void lpush(std::string_view name, std::initializer_list<Json> values) const {
    lpush(name, std::span<const Json>(values.begin(), values.size()));
  }
  // The decoded element; null for an empty list.
  Json rpop(std::string_view name) const;
  Json lpop(std::string_view name) const;
  // The decoded element of the first non-empty list; null when `timeout` (seconds; none: no
  // limit) passed.
  Json blpop(std::span<const std::string_view> keys, std::optional<double> timeout = {}) const;
  Json blpop(std::string_view key, std::optional<double> timeout = {}) const {
    return blpop(std::span<const std::string_view>(&key, 1), timeout);
  }
  Json brpop(std::span<const std::string_view> keys, std::optional<double> timeout = {}) const;
  Json brpop(std::string_view key, std::optional<double> timeout = {}) const {
    return brpop(std::span<const std::string_view>(&key, 1), timeout);
  }

  // `names`: one key as text or a list of texts; ValueError otherwise. Returns the count removed.
  int64_t delete_(const Json& names) const;

  std::vector<std::string> keys(std::string_view pattern = "*") const;
  std::vector<std::optional<std::string>> mget(std::span<const std::string> keys) const;
  std::optional<std::string> lindex(std::string_view name, int64_t index) const;
  int64_t llen(std::string_view name) const;
  int64_t incr(std::string_view name, int64_t amount = 1) const;
  double hincrbyfloat(std::string_view name, std::string_view key, double amount = 1.0) const;
  // `value` is compared with the stored texts: text, raw bytes and numbers only.
  int64_t lrem(std::string_view name, int64_t count, const Json& value) const;
  bool ltrim(std::string_view name, int64_t start, int64_t end) const;
  std::vector<std::string> lrange(std::string_view name, int64_t start, int64_t end) const;
  // The count of fields removed.
  int64_t hdel(std::string_view name, std::span<const std::string_view> keys) const;
  int64_t hdel(std::string_view name, std::initializer_list<std::string_view> keys) const {
    return hdel(name, std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  bool hexists(std::string_view name, std::string_view key) const;
  int64_t exists(std::initializer_list<std::string_view> names) const;
  void expire(std::string_view name, int64_t time, ExpireOptions options = {}) const;
  void persist(std::string_view name) const;
  bool rename(std::string_view src, std::string_view dst) const;

  // --- publish and subscribe ---

  // The number of subscribers that received the message.
  int64_t publish(std::string_view channel, const Json& message) const;
  // A new subscription, confirmations dropped, subscribed to `channel`.
  PubSub subscribe_to_channel(std::string_view channel) const;
  // Adds `channel` to an existing subscription and returns it.
  PubSub& subscribe_to_channel(std::string_view channel, PubSub& pubsub) const;
  // Calls `callback` with every decoded message of `channel`, in order, in the calling thread,
  // until `stop` is set (never, without one). A failing callback is logged and the loop goes on;
  // a lost connection is opened again with back-off and the channel subscribed again, after which
  // `resubscribed` (when given) runs in the same thread: messages published meanwhile are gone.
  void subscribe(std::string_view channel, const Callback& callback,
                 const std::atomic<bool>* stop = nullptr,
                 const std::function<void()>& resubscribed = {}) const;
  // The same loop in a thread of its own, returned not yet started. The thread uses this
  // instance: keep the instance alive until the thread is stopped and joined.
  ListenerThread subscribe_in_thread(std::string_view channel, Callback callback,
                                     std::function<void()> resubscribed = {}) const;
  // The decoded first message that arrives within `timeout`; null (and a warning) when none did.
  Json subscribe_until_get_message(std::string_view channel, Timeout timeout = {}) const;
  // The same in a thread of its own, already started; `callback` gets the result, null included
  // (not called when the thread is stopped first). Keep the instance alive as above.
  ListenerThread subscribe_in_thread_until_get_message(std::string_view channel,
                                                       ResultCallback callback,
                                                       Timeout timeout = {}) const;
  PubSub pubsub(PubSubOptions options = {}) const;
  void unsubscribe(PubSub& pubsub, std::string_view channel) const;

  // --- locks, batches, server commands ---

  Lock lock(std::string name, LockOptions options = {}) const {
    return _client.lock(std::move(name), options);
  }
  Pipeline pipeline(bool transaction = true) const { return _client.pipeline(transaction); }
  void flushdb() const;
  void bgrewriteaof() const;
  bool ping() const;

 protected:
  Client _client;

 private:
  // HSET or HSETNX of one field; the command's integer reply.
  int64_t set_field(std::string_view command, std::string_view name, std::string_view key,
                    const Json& value, ConversionOptions options) const;
  Json until_message(std::string_view channel, const Timeout& timeout,
                     const std::atomic<bool>* stop) const;
  log::Logger* logger() const { return _logger.load(std::memory_order_acquire); }

  std::atomic<log::Logger*> _logger{nullptr};
};

}  // namespace dcf::redis_utils
