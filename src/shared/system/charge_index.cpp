#include "system/charge_index.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "platform/calendar.hpp"
#include "redis_utils/reply.hpp"
#include "redis_utils/value_text.hpp"
#include "system/local_time.hpp"
#include "toolbox/codec.hpp"

namespace dcf::system {

namespace {

using redis_utils::ReplyPtr;
using toolbox::Json;

constexpr double EARLIEST = -std::numeric_limits<double>::infinity();
// Keys asked for in one step of the first build: the server stays free for others between steps.
constexpr const char* SCAN_COUNT = "500";

std::string score_text(double score) {
  if (score == EARLIEST) {
    return "-inf";
  }
  return std::to_string(static_cast<int64_t>(score));
}

// A time of the board's wall clock as seconds since the epoch, on the program's own calendar;
// none where the clock never shows it (the hour skipped at the change to summer time), the first
// of the two instants where it shows it twice (the hour repeated at the change back). Past what
// the system's time type holds (2038 on a 32-bit board) the zone's rules are not known and the
// reading is taken as UTC: it still sorts after every earlier one.
std::optional<double> local_seconds(LocalTime local) {
  using namespace std::chrono;
  ::tzset();
  const sys_seconds as_utc{floor<seconds>(local).time_since_epoch()};
  const auto offset_at = [](sys_seconds when) {
    return seconds{platform::local_or_utc_fields(when).tm_gmtoff};
  };
  std::optional<sys_seconds> first;
  // The offsets in force a day before and a day after: the zone changes its offset at most once
  // in between.
  for (const seconds offset : {offset_at(as_utc - days{1}), offset_at(as_utc + days{1})}) {
    const sys_seconds candidate = as_utc - offset;
    if (offset_at(candidate) == offset && (!first || candidate < *first)) {
      first = candidate;
    }
  }
  if (!first) {
    return std::nullopt;
  }
  return static_cast<double>(first->time_since_epoch().count());
}

// A score's run: the keys of one start that the page holds.
struct Run {
  std::string score;
  std::vector<std::string> keys;
};

std::vector<std::string> texts_of(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& text : reply) {
    out.push_back(text.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<uint64_t> charge_key_connector(std::string_view key, std::string_view& tail) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  tail = key.substr(colon + 1);
  const std::string_view conn_part = key.substr(0, colon);
  const size_t dash = conn_part.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view piece = conn_part.substr(dash + 1);
  piece = piece.substr(0, piece.find('-'));
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
  if (ec != std::errc()) {
    return UINT64_MAX;  // a number, though beyond every connector
  }
  return id;
}

double charge_start_score(std::string_view key, const std::optional<std::string>& stored_start) {
  if (stored_start) {
    const Json start = toolbox::convert_str_to_type(*stored_start);
    if (!start.is_string()) {
      return EARLIEST;
    }
    // Read as a zone-less time, which is UTC here.
    const auto utc = parse_local(start.get_ref<const std::string&>());
    return utc ? static_cast<double>(
                     std::chrono::floor<std::chrono::seconds>(utc->time_since_epoch()).count())
               : EARLIEST;
  }
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) {
    return EARLIEST;
  }
  const auto local = parse_local(key.substr(colon + 1));
  return local ? local_seconds(*local).value_or(EARLIEST) : EARLIEST;
}

void save_charge_record(const redis_utils::RedisInterface& store, std::string_view key,
                        const Json& fields) {
  std::vector<std::string> storage(fields.size());
  std::vector<std::string_view> hset{"HSET", key};
  std::optional<std::string> start;
  size_t i = 0;
  for (const auto& [field, value] : fields.items()) {
    hset.push_back(field);
    hset.push_back(redis_utils::value_text(value, true, storage[i++]));
    if (field == "start") {
      start = std::string(hset.back());
    }
  }
  const std::string score = score_text(charge_start_score(key, start));
  redis_utils::Pipeline both = store.pipeline(true);
  both.command(hset);
  both.command({"ZADD", CHARGE_INDEX_KEY, score, key});
  both.execute();
}

bool ChargeIndex::built() const {
  return _store.exists({CHARGE_INDEX_BUILT_KEY}) != 0;
}

std::size_t ChargeIndex::build(const std::function<bool(std::string_view key)>& valid) const {
  std::size_t entered = 0;
  const std::string pattern = std::string(CHARGE_KEY_PREFIX) + "*";
  std::string cursor = "0";
  do {
    const ReplyPtr page = _store.client().command(
        {"SCAN", cursor, "MATCH", pattern, "COUNT", SCAN_COUNT, "TYPE", "hash"});
    cursor = redis_utils::reply_text(page->element[0]).value_or("0");
    std::vector<std::string> keys = redis_utils::reply_texts(page->element[1]);
    std::erase_if(keys, [&](const std::string& key) { return !valid(key); });
    if (keys.empty()) {
      continue;
    }
    redis_utils::Pipeline starts = _store.pipeline(false);
    for (const std::string& key : keys) {
      starts.hget(key, "start");
    }
    const std::vector<Json> stored = starts.execute();
    std::vector<std::string> scores;
    scores.reserve(keys.size());
    std::vector<std::string_view> zadd{"ZADD", CHARGE_INDEX_KEY};
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::optional<std::string> start =
          stored[i].is_string() ? std::optional(stored[i].get<std::string>()) : std::nullopt;
      scores.push_back(score_text(charge_start_score(keys[i], start)));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      zadd.push_back(scores[i]);
      zadd.push_back(keys[i]);
    }
    _store.client().command(zadd);
    entered += keys.size();
  } while (cursor != "0");
  _store.set(CHARGE_INDEX_BUILT_KEY, "1");
  return entered;
}

std::vector<std::string> ChargeIndex::keys(bool newest_first, std::size_t first,
                                           std::size_t count) const {
  constexpr auto LAST_RANK = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());
  if (count == 0 || first > LAST_RANK - count) {
    return {};  // beyond any index the server can hold
  }
  const std::string from = std::to_string(first);
  const std::string to = std::to_string(first + count - 1);
  if (!newest_first) {
    return redis_utils::reply_texts(
        _store.client().command({"ZRANGE", CHARGE_INDEX_KEY, from, to}).get());
  }
  const ReplyPtr listed =
      _store.client().command({"ZREVRANGE", CHARGE_INDEX_KEY, from, to, "WITHSCORES"});
  std::vector<Run> runs;
  for (size_t i = 0; i + 1 < listed->elements; i += 2) {
    std::string key = redis_utils::reply_text(listed->element[i]).value_or("");
    std::string score = redis_utils::reply_text(listed->element[i + 1]).value_or("");
    if (runs.empty() || runs.back().score != score) {
      runs.push_back({std::move(score), {}});
    }
    runs.back().keys.push_back(std::move(key));
  }
  if (runs.empty()) {
    return {};
  }
  // Equal starts come in key order here too: the server gives them the other way round. A run
  // inside the page is all of its start; the runs at its edges may go on beyond it, so theirs
  // are read from their start's own keys.
  for (Run& run : runs) {
    std::reverse(run.keys.begin(), run.keys.end());
  }
  Run& head = runs.front();
  const std::string head_count = std::to_string(head.keys.size());
  redis_utils::Pipeline edges = _store.pipeline(false);
  edges.command({"ZCOUNT", CHARGE_INDEX_KEY, "(" + head.score, "+inf"});
  edges.command(
      {"ZRANGEBYSCORE", CHARGE_INDEX_KEY, head.score, head.score, "LIMIT", "0", head_count});
  if (runs.size() > 1) {
    const Run& tail = runs.back();
    edges.command({"ZRANGEBYSCORE", CHARGE_INDEX_KEY, tail.score, tail.score, "LIMIT", "0",
                   std::to_string(tail.keys.size())});
  }
  const std::vector<Json> replies = edges.execute();
  const int64_t newer = replies[0].get<int64_t>();
  const int64_t skipped = std::max<int64_t>(0, static_cast<int64_t>(first) - newer);
  if (skipped == 0) {
    head.keys = texts_of(replies[1]);
  } else {
    head.keys = redis_utils::reply_texts(
        _store.client()
            .command({"ZRANGEBYSCORE", CHARGE_INDEX_KEY, head.score, head.score, "LIMIT",
                      std::to_string(skipped), head_count})
            .get());
  }
  if (runs.size() > 1) {
    runs.back().keys = texts_of(replies[2]);
  }
  std::vector<std::string> out;
  for (Run& run : runs) {
    std::move(run.keys.begin(), run.keys.end(), std::back_inserter(out));
  }
  return out;
}

std::size_t ChargeIndex::forget_gone(std::span<const std::string> keys) const {
  if (keys.empty()) {
    return 0;
  }
  static constexpr std::string_view SCRIPT =
      "local n = 0 "
      "for i = 2, #KEYS do "
      "if redis.call('EXISTS', KEYS[i]) == 0 then n = n + redis.call('ZREM', KEYS[1], KEYS[i]) "
      "end end "
      "return n";
  const std::string key_count = std::to_string(keys.size() + 1);
  std::vector<std::string_view> args{"EVAL", SCRIPT, key_count, CHARGE_INDEX_KEY};
  args.insert(args.end(), keys.begin(), keys.end());
  return static_cast<std::size_t>(_store.client().command(args)->integer);
}

}  // namespace dcf::system
