#include "redis_utils/redis_interface.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/fork_gate.hpp"
#include "redis_utils/value_text.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::redis_utils {
namespace {

using toolbox::convert_str_to_type;

// The pools of this process, one per socket path compared as exact text.
struct PoolRegistry {
  std::mutex mutex;  // guards the members below; held across fork by the fork guard
  std::map<std::string, ConnectionPool*, std::less<>> pools;
  std::vector<ConnectionPool*> abandoned;  // a parent's pools, kept reachable but never used
  pid_t pid = 0;                           // the process that built `pools`; 0: none yet
};

PoolRegistry& registry() {
  static PoolRegistry* reg = [] {
    auto* r = new PoolRegistry;
    toolbox::register_fork_guarded(r->mutex);
    return r;
  }();
  return *reg;
}

// The class-wide lock, shared by every process forked after the first use.
toolbox::IpcMutex& class_lock() {
  static toolbox::IpcMutex& lock = toolbox::SharedArena::instance().mutex("RedisInterface._lock");
  return lock;
}

// Built before main, while the process has one thread: no fork finds them half made.
[[maybe_unused]] const bool kEarly = (registry(), class_lock(), true);

ConnectionPool& pool_for(std::string_view path) {
  const pid_t pid = current_pid();
  PoolRegistry& reg = registry();
  std::lock_guard ipc(class_lock());
  std::lock_guard guard(reg.mutex);
  if (reg.pid != pid) {
    for (auto& [name, pool] : reg.pools) {
      reg.abandoned.push_back(pool);
    }
    reg.pools.clear();
    reg.pid = pid;
  }
  auto it = reg.pools.find(path);
  if (it == reg.pools.end()) {
    it = reg.pools.emplace(std::string(path), new ConnectionPool(std::string(path))).first;
  }
  return *it->second;
}

Json decode(const redisReply* r) {
  if (r->type == REDIS_REPLY_NIL) {
    return Json(nullptr);
  }
  return convert_str_to_type(std::string_view(r->str, r->len));
}

Json as_text(const redisReply* r) {
  if (r->type == REDIS_REPLY_NIL) {
    return Json(nullptr);
  }
  return Json(std::string(r->str, r->len));
}

// A key that two decoded field names share when they denote the same value (7 and 7.0 alike).
std::string key_identity(const Json& key) {
  if (key.is_number_float()) {
    double d = key.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return toolbox::dump_json(Json(static_cast<int64_t>(d)));
    }
  }
  return toolbox::dump_json(key);
}

log::Logger& listener_logger(log::Logger* own) {
  return own != nullptr ? *own : log::get_logger("RedisInterface");
}

// Sleeps up to `seconds`, returning early once `stop` is set.
void pause(double seconds, const std::atomic<bool>* stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // On a listener's thread its stop ends the pause at once (listener_thread.hpp).
  const int wake = ListenerThread::wake_fd();
  while (std::chrono::steady_clock::now() < until) {
    if (stop != nullptr && stop->load()) {
      return;
    }
    const platform::ForkQuiet quiet;
    if (wake >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pfd{wake, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

constexpr double kListenStep = 0.2;      // seconds per polled read of a stop without wake-up
constexpr double kReconnectFirst = 0.1;  // first pause before reconnecting a listener
constexpr double kReconnectLongest = 5.0;

// How long one read of a listening loop waits: without end when nothing can stop it or when its
// stop wakes the read itself (a listener's thread), else a step after which it looks at `stop`.
double listen_step(const std::atomic<bool>* stop) {
  return stop == nullptr || ListenerThread::wake_fd() >= 0 ? -1.0 : kListenStep;
}

}  // namespace

std::string Timeout::text() const {
  if (!_seconds) {
    return "None";
  }
  if (_integral) {
    return std::to_string(static_cast<int64_t>(*_seconds));
  }
  return toolbox::dump_json(Json(*_seconds));
}

RedisInterface::RedisInterface(std::string_view unix_socket_path)
    : _client(pool_for(unix_socket_path)) {}

// ---------------------------------------------------------------- values, keys, lists, hashes

Json RedisInterface::get(std::string_view key, GetOptions options) const {
  ReplyPtr r = _client.command({"GET", key});
  if (r->type == REDIS_REPLY_NIL) {
    if (options.silent) {
      return Json(nullptr);
    }
    throw dcf::KeyError("Invalid key " + std::string(key));
  }
  return options.conversion ? decode(r.get()) : as_text(r.get());
}

bool RedisInterface::set(std::string_view key, const Json& value, const SetOptions& options) const {
  std::string storage;
  std::array<std::string_view, 9> args;
  size_t n = 0;
  args[n++] = "SET";
  args[n++] = key;
  args[n++] = value_text(value, options.conversion, storage);
  std::optional<NumberText> ex;
  std::optional<NumberText> px;
  if (options.ex) {
    ex.emplace(*options.ex);
    args[n++] = "EX";
    args[n++] = ex->view();
  }
  if (options.px) {
    px.emplace(*options.px);
    args[n++] = "PX";
    args[n++] = px->view();
  }
  if (options.nx) {
    args[n++] = "NX";
  }
  if (options.xx) {
    args[n++] = "XX";
  }
  ReplyPtr r = _client.command(std::span<const std::string_view>(args.data(), n));
  return r->type != REDIS_REPLY_NIL;
}

int64_t RedisInterface::hset(std::string_view name, std::string_view key, const Json& value,
                             ConversionOptions options) const {
  return set_field("HSET", name, key, value, options);
}

bool RedisInterface::hsetnx(std::string_view name, std::string_view key, const Json& value,
                            ConversionOptions options) const {
  return set_field("HSETNX", name, key, value, options) == 1;
}

int64_t RedisInterface::set_field(std::string_view command, std::string_view name,
                                  std::string_view key, const Json& value,
                                  ConversionOptions options) const {
  if (value.is_null()) {
    // An absent value stays absent: it is refused rather than stored as null.
    throw DataError(
        "Invalid input of type: 'NoneType'. Convert to a bytes, string, int or float first.");
  }
  std::string storage;
  const std::string_view text = value_text(value, options.conversion, storage);
  return _client.command({command, name, key, text})->integer;
}

int64_t RedisInterface::hset(std::string_view name, const Json& mapping,
                             ConversionOptions options) const {
  return hset(name, std::nullopt, Json(), mapping, options);
}

int64_t RedisInterface::hset(std::string_view name, std::optional<std::string_view> key,
                             const Json& value, const Json& mapping,
                             ConversionOptions options) const {
  if (!mapping.is_null() && !mapping.is_object()) {
    throw DataError("'hset' mapping must be a mapping");
  }
  const size_t fields = (key ? 1 : 0) + (mapping.is_object() ? mapping.size() : 0);
  if (fields == 0) {
    throw DataError("'hset' with no key value pairs");
  }
  std::vector<std::string> storage(fields);
  std::vector<std::string_view> args;
  args.reserve(2 + 2 * fields);
  args.push_back("HSET");
  args.push_back(name);
  size_t i = 0;
  if (key) {
    if (value.is_null()) {
      throw DataError(
          "Invalid input of type: 'NoneType'. Convert to a bytes, string, int or float first.");
    }
    args.push_back(*key);
    args.push_back(value_text(value, options.conversion, storage[i++]));
  }
  if (mapping.is_object()) {
    for (const auto& [field, v] : mapping.items()) {
      args.push_back(field);
      args.push_back(value_text(v, options.conversion, storage[i++]));
    }
  }
  ReplyPtr r = _client.command(args);
  return r->integer;
}

Json RedisInterface::hget(std::string_view name, std::string_view key,
                          ConversionOptions options) const {
  ReplyPtr r = _client.command({"HGET", name, key});
  return options.conversion ? decode(r.get()) : as_text(r.get());
}

Dict RedisInterface::hgetall(std::string_view name, ConversionOptions options) const {
  ReplyPtr r = _client.command({"HGETALL", name});
  Dict out;
  const size_t pairs = r->elements / 2;
  out.reserve(pairs);
  if (!options.conversion) {
    for (size_t i = 0; i < pairs; ++i) {
      out.emplace_back(as_text(r->element[2 * i]), as_text(r->element[2 * i + 1]));
    }
    return out;
  }
  // Distinct field names collide only when one of them is not read back as the same text.
  bool all_plain = true;
  for (size_t i = 0; i < pairs; ++i) {
    const redisReply* field = r->element[2 * i];
    Json key = decode(field);
    all_plain = all_plain && key.is_string() &&
                key.get_ref<const std::string&>() == std::string_view(field->str, field->len);
    out.emplace_back(std::move(key), decode(r->element[2 * i + 1]));
  }
  if (all_plain) {
    return out;
  }
  Dict merged;
  merged.reserve(out.size());
  std::unordered_map<std::string, size_t> seen;
  for (auto& [key, value] : out) {
    auto [it, fresh] = seen.try_emplace(key_identity(key), merged.size());
    if (fresh) {
      merged.emplace_back(std::move(key), std::move(value));
    } else {
      merged[it->second].second = std::move(value);
    }
  }
  out = std::move(merged);
  return out;
}

namespace {

void push(const Client& client, std::string_view verb, std::string_view name,
          std::span<const Json> values) {
  std::vector<std::string> storage(values.size());
  std::vector<std::string_view> args;
  args.reserve(2 + values.size());
  args.push_back(verb);
  args.push_back(name);
  for (size_t i = 0; i < values.size(); ++i) {
    args.push_back(value_text(values[i], true, storage[i]));
  }
  client.command(args);
}

Json blocking_pop(const Client& client, std::string_view verb,
                  std::span<const std::string_view> keys, std::optional<double> timeout) {
  std::vector<std::string_view> args;
  args.reserve(2 + keys.size());
  args.push_back(verb);
  args.insert(args.end(), keys.begin(), keys.end());
  NumberText seconds(timeout.value_or(0.0));
  args.push_back(seconds.view());
  // The server holds the reply for up to the pop's own time-out (0: for ever).
  std::optional<std::chrono::milliseconds> extra_wait;
  if (timeout.value_or(0.0) > 0) {
    extra_wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*timeout));
  }
  ReplyPtr r = client.command(args, extra_wait);
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
    return Json(nullptr);
  }
  return decode(r->element[1]);
}

}  // namespace

void RedisInterface::rpush(std::string_view name, std::span<const Json> values) const {
  push(_client, "RPUSH", name, values);
}

void RedisInterface::lpush(std::string_view name, std::span<const Json> values) const {
  push(_client, "LPUSH", name, values);
}

Json RedisInterface::rpop(std::string_view name) const {
  return decode(_client.command({"RPOP", name}).get());
}

Json RedisInterface::lpop(std::string_view name) const {
  return decode(_client.command({"LPOP", name}).get());
}

Json RedisInterface::blpop(std::span<const std::string_view> keys,
                           std::optional<double> timeout) const {
  return blocking_pop(_client, "BLPOP", keys, timeout);
}

Json RedisInterface::brpop(std::span<const std::string_view> keys,
                           std::optional<double> timeout) const {
  return blocking_pop(_client, "BRPOP", keys, timeout);
}

int64_t RedisInterface::delete_(const Json& names) const {
  if (names.is_string()) {
    return _client.command({"DEL", names.get_ref<const std::string&>()})->integer;
  }
  if (!names.is_array()) {
    throw dcf::ValueError("The 'names' argument must be a string or a list of strings");
  }
  std::vector<std::string_view> args;
  args.reserve(1 + names.size());
  args.push_back("DEL");
  for (const Json& n : names) {
    if (!n.is_string()) {
      throw dcf::ValueError("All elements in 'names' list must be strings");
    }
    args.push_back(n.get_ref<const std::string&>());
  }
  return _client.command(args)->integer;
}

std::vector<std::string> RedisInterface::keys(std::string_view pattern) const {
  return reply_texts(_client.command({"KEYS", pattern}).get());
}

std::vector<std::optional<std::string>> RedisInterface::mget(
    std::span<const std::string> keys) const {
  std::vector<std::string_view> args;
  args.reserve(1 + keys.size());
  args.push_back("MGET");
  args.insert(args.end(), keys.begin(), keys.end());
  ReplyPtr r = _client.command(args);
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements);
  for (size_t i = 0; i < r->elements; ++i) {
    out.push_back(reply_text(r->element[i]));
  }
  return out;
}

std::optional<std::string> RedisInterface::lindex(std::string_view name, int64_t index) const {
  NumberText i(index);
  return reply_text(_client.command({"LINDEX", name, i.view()}).get());
}

int64_t RedisInterface::llen(std::string_view name) const {
  return _client.command({"LLEN", name})->integer;
}

int64_t RedisInterface::incr(std::string_view name, int64_t amount) const {
  NumberText a(amount);
  return _client.command({"INCRBY", name, a.view()})->integer;
}

double RedisInterface::hincrbyfloat(std::string_view name, std::string_view key,
                                    double amount) const {
  NumberText a(amount);
  ReplyPtr r = _client.command({"HINCRBYFLOAT", name, key, a.view()});
  return std::stod(std::string(r->str, r->len));
}

int64_t RedisInterface::lrem(std::string_view name, int64_t count, const Json& value) const {
  std::string storage;
  NumberText c(count);
  return _client.command({"LREM", name, c.view(), value_text(value, false, storage)})->integer;
}

bool RedisInterface::ltrim(std::string_view name, int64_t start, int64_t end) const {
  NumberText s(start);
  NumberText e(end);
  _client.command({"LTRIM", name, s.view(), e.view()});
  return true;
}

std::vector<std::string> RedisInterface::lrange(std::string_view name, int64_t start,
                                                int64_t end) const {
  NumberText s(start);
  NumberText e(end);
  return reply_texts(_client.command({"LRANGE", name, s.view(), e.view()}).get());
}

int64_t RedisInterface::hdel(std::string_view name, std::span<const std::string_view> keys) const {
  std::vector<std::string_view> args;
  args.reserve(2 + keys.size());
  args.push_back("HDEL");
  args.push_back(name);
  args.insert(args.end(), keys.begin(), keys.end());
  return _client.command(args)->integer;
}

bool RedisInterface::hexists(std::string_view name, std::string_view key) const {
  return _client.command({"HEXISTS", name, key})->integer == 1;
}

int64_t RedisInterface::exists(std::initializer_list<std::string_view> names) const {
  std::vector<std::string_view> args;
  args.reserve(1 + names.size());
  args.push_back("EXISTS");
  args.insert(args.end(), names.begin(), names.end());
  return _client.command(args)->integer;
}

void RedisInterface::expire(std::string_view name, int64_t time, ExpireOptions options) const {
  NumberText t(time);
  std::array<std::string_view, 7> args{"EXPIRE", name, t.view()};
  size_t n = 3;
  for (auto [on, word] : {std::pair{options.nx, "NX"}, std::pair{options.xx, "XX"},
                          std::pair{options.gt, "GT"}, std::pair{options.lt, "LT"}}) {
    if (on) {
      args[n++] = word;
    }
  }
  _client.command(std::span<const std::string_view>(args.data(), n));
}

void RedisInterface::persist(std::string_view name) const {
  _client.command({"PERSIST", name});
}

bool RedisInterface::rename(std::string_view src, std::string_view dst) const {
  _client.command({"RENAME", src, dst});
  return true;
}

// ---------------------------------------------------------------- publish and subscribe

int64_t RedisInterface::publish(std::string_view channel, const Json& message) const {
  std::string storage;
  return _client.command({"PUBLISH", channel, value_text(message, true, storage)})->integer;
}

PubSub RedisInterface::subscribe_to_channel(std::string_view channel) const {
  PubSub sub = _client.pubsub({.ignore_subscribe_messages = true});
  subscribe_to_channel(channel, sub);
  return sub;
}

PubSub& RedisInterface::subscribe_to_channel(std::string_view channel, PubSub& pubsub) const {
  if (log::Logger* lg = logger()) {
    lg->debug("Subscribing to channel " + std::string(channel));
  }
  pubsub.subscribe(channel);
  return pubsub;
}

void RedisInterface::subscribe(std::string_view channel, const Callback& callback,
                               const std::atomic<bool>* stop,
                               const std::function<void()>& resubscribed) const {
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  auto lost = [&](const std::exception& e) {
    listener_logger(logger()).warning("Lost connection of channel " + std::string(channel) + ": " +
                                      e.what());
  };
  PubSub sub = _client.pubsub({.ignore_subscribe_messages = true});
  bool connected = false;
  try {
    subscribe_to_channel(channel, sub);
    connected = true;
  } catch (const dcf::ConnectionError& e) {
    lost(e);
  }
  double wait = kReconnectFirst;
  while (!stopped()) {
    if (!connected) {
      pause(wait, stop);
      try {
        sub.reconnect();
        connected = true;
        wait = kReconnectFirst;
        listener_logger(logger()).info("Subscribed again to channel " + std::string(channel));
      } catch (const std::exception&) {
        wait = std::min(wait * 2, kReconnectLongest);
        continue;
      }
      if (resubscribed) {
        try {
          resubscribed();
        } catch (...) {
          listener_logger(logger()).exception("Unexpected exception");
        }
      }
      continue;
    }
    std::optional<Message> record;
    try {
      record = sub.get_message(listen_step(stop));
    } catch (const dcf::ConnectionError& e) {
      lost(e);
      connected = false;
      continue;
    } catch (const RedisError& e) {
      listener_logger(logger()).error("Dropped a malformed record on channel " +
                                      std::string(channel) + ": " + e.what());
      continue;
    }
    if (!record || record->type != "message") {
      continue;
    }
    try {
      callback(toolbox::convert_str_to_type(record->data));
    } catch (...) {
      listener_logger(logger()).exception("Unexpected exception");
    }
  }
}

ListenerThread RedisInterface::subscribe_in_thread(std::string_view channel, Callback callback,
                                                   std::function<void()> resubscribed) const {
  if (log::Logger* lg = logger()) {
    lg->debug("Subscribing in thread to channel " + std::string(channel));
  }
  return ListenerThread("sub:" + std::string(channel),
                        [this, channel = std::string(channel), callback = std::move(callback),
                         resubscribed = std::move(resubscribed)](const std::atomic<bool>& stop) {
                          subscribe(channel, callback, &stop, resubscribed);
                        });
}

Json RedisInterface::until_message(std::string_view channel, const Timeout& timeout,
                                   const std::atomic<bool>* stop) const {
  using Clock = std::chrono::steady_clock;
  PubSub sub = subscribe_to_channel(channel);
  const std::optional<Clock::time_point> deadline =
      timeout.seconds()
          ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(*timeout.seconds())))
          : std::nullopt;
  // The caller's own thread reads in steps of 1 s; a stoppable one as its stop allows.
  const double step = stop != nullptr ? listen_step(stop) : 1.0;
  while (!(stop != nullptr && stop->load())) {
    double wait = step;
    if (deadline) {
      const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
      if (left <= 0) {
        break;
      }
      wait = wait < 0 ? left : std::min(wait, left);
    }
    std::optional<Message> record = sub.get_message(wait);
    if (record && record->type == "message") {
      return toolbox::convert_str_to_type(record->data);
    }
  }
  if (stop != nullptr && stop->load()) {
    return Json(nullptr);
  }
  if (log::Logger* lg = logger()) {
    lg->warning("Did not get message in channel " + std::string(channel) + " after " +
                timeout.text() + " seconds");
  }
  return Json(nullptr);
}

Json RedisInterface::subscribe_until_get_message(std::string_view channel, Timeout timeout) const {
  return until_message(channel, timeout, nullptr);
}

ListenerThread RedisInterface::subscribe_in_thread_until_get_message(std::string_view channel,
                                                                     ResultCallback callback,
                                                                     Timeout timeout) const {
  if (log::Logger* lg = logger()) {
    lg->debug("Subscribing in thread until get message in channel " + std::string(channel));
  }
  ListenerThread thread("until:" + std::string(channel),
                        [this, channel = std::string(channel), callback = std::move(callback),
                         timeout](const std::atomic<bool>& stop) {
                          Json result = until_message(channel, timeout, &stop);
                          if (stop.load()) {
                            return;
                          }
                          callback(result);
                        });
  thread.start();
  return thread;
}

PubSub RedisInterface::pubsub(PubSubOptions options) const {
  if (log::Logger* lg = logger()) {
    lg->debug("Getting pubsub object");
  }
  return _client.pubsub(options);
}

void RedisInterface::unsubscribe(PubSub& pubsub, std::string_view channel) const {
  if (log::Logger* lg = logger()) {
    lg->debug("Unsubscribing from channel " + std::string(channel));
  }
  pubsub.unsubscribe(channel);
}

// ---------------------------------------------------------------- server commands

void RedisInterface::flushdb() const {
  _client.command({"FLUSHDB"});
}

void RedisInterface::bgrewriteaof() const {
  _client.command({"BGREWRITEAOF"});
}

bool RedisInterface::ping() const {
  ReplyPtr r = _client.command({"PING"});
  return r->type == REDIS_REPLY_STATUS;
}

}  // namespace dcf::redis_utils
