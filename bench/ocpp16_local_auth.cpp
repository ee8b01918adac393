// The local authorisation stores against the bare commands they stand on, over the same socket
// of the persistent server: a tag's status against a bare HGET plus one JSON parse of the record,
// a write into a full cache (200 entries: one read, the eviction, the write) against one bare
// HGETALL of the 200 entries, and a Full update of 200 tags against a bare MULTI with DEL and one
// HSET of the same records. The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::bench::bare_command;
using dcf::ocpp16::AuthorizationData;
using dcf::ocpp16::AuthorizationStatus;
using dcf::ocpp16::CustomIdTagInfo;
using dcf::ocpp16::IdTagInfo;
using dcf::ocpp16::LocalAuthCacheHandler;
using dcf::ocpp16::LocalAuthListHandler;
using dcf::ocpp16::Nested;
using dcf::testing::RedisPair;
using dcf::toolbox::Json;

constexpr int TAGS = 200;

const std::string& socket() {
  return RedisPair::get().persistent_socket();
}

std::string tag(int i) {
  return "TAG-" + std::to_string(i);
}

CustomIdTagInfo record(int i) {
  return {IdTagInfo(AuthorizationStatus::accepted, "PARENT", "2099-01-01T00:00:00Z"),
          "2024-05-01T12:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z"};
}

// One command of any length; its reply is dropped.
void bare_argv(redisContext* ctx, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
}

void drain(redisContext* ctx, int replies) {
  for (int i = 0; i < replies; ++i) {
    void* reply = nullptr;
    redisGetReply(ctx, &reply);
    freeReplyObject(reply);
  }
}

void report(benchmark::State& state, const dcf::bench::PairedTimes& times) {
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_AuthorizationStatus(benchmark::State& state) {
  RedisPair::get().flush_all();
  LocalAuthCacheHandler cache(socket());
  cache.set_auth_list_item("TAG", record(0));
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      auto* reply = static_cast<redisReply*>(redisCommand(
                          bare, "HGET %s %s", LocalAuthCacheHandler::QUEUE_NAME.data(), "TAG"));
                      benchmark::DoNotOptimize(
                          dcf::toolbox::parse_json(std::string_view(reply->str, reply->len)));
                      freeReplyObject(reply);
                    },
                    [&] { benchmark::DoNotOptimize(cache.authorization_status("TAG")); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_AuthorizationStatus);

void BM_Paired_WriteIntoAFullCache(benchmark::State& state) {
  RedisPair::get().flush_all();
  LocalAuthCacheHandler cache(socket());
  for (int i = 0; i < TAGS; ++i) {
    cache.set_auth_list_item(tag(i), record(i));
  }
  redisContext* bare = redisConnectUnix(socket().c_str());
  using Clock = std::chrono::steady_clock;
  dcf::bench::PairedTimes times;
  int next = TAGS;
  for (auto _ : state) {
    // Back to 200 entries, untimed.
    state.PauseTiming();
    while (cache.auth_list_size() < TAGS) {
      cache.set_auth_list_item(tag(next), record(next));
      ++next;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    bare_command(bare, {"HGETALL", LocalAuthCacheHandler::QUEUE_NAME});
    const auto t1 = Clock::now();
    cache.update_cache_item(tag(next++), IdTagInfo(AuthorizationStatus::accepted));
    const auto t2 = Clock::now();
    times.bare += t1 - t0;
    times.ours += t2 - t1;
  }
  report(state, times);
  redisFree(bare);
}
BENCHMARK(BM_Paired_WriteIntoAFullCache);

void BM_Paired_FullUpdateOf200Tags(benchmark::State& state) {
  RedisPair::get().flush_all();
  LocalAuthListHandler list(socket());
  std::vector<AuthorizationData> update;
  std::vector<std::string> hset{"HSET", "bench:list"};
  for (int i = 0; i < TAGS; ++i) {
    Json info = Json::object();
    info["status"] = "Accepted";
    info["expiry_date"] = "2099-01-01T00:00:00Z";
    update.emplace_back(tag(i), Nested<IdTagInfo>(info));
    hset.push_back(tag(i));
    hset.push_back(CustomIdTagInfo{info, "2024-05-01T12:00:00Z"}.to_text());
  }
  redisContext* bare = redisConnectUnix(socket().c_str());
  std::int64_t version = 0;
  report(state,
         dcf::bench::paired_loop(
             state,
             [&] {
               bare_argv(bare, {"MULTI"});
               bare_argv(bare, {"DEL", "bench:list"});
               bare_argv(bare, hset);
               bare_argv(bare, {"EXEC"});
               drain(bare, 4);
             },
             [&] { list.set_local_list(++version, update, dcf::ocpp16::UpdateType::full); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_FullUpdateOf200Tags);

}  // namespace
