// get, set, hget and publish through RedisInterface against their floor, the same commands' bytes
// on a bare socket to the same server (paired, counter overhead_ratio), and against a bare hiredis
// context over the same Unix socket (separate runs, figures only).
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>
#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"

#include <chrono>

#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::redis_utils::Json;
using dcf::redis_utils::RedisInterface;
using dcf::testing::RedisPair;

const std::string& socket_path() {
  return RedisPair::get().volatile_socket();
}

redisContext* bare() {
  static redisContext* ctx = redisConnectUnix(socket_path().c_str());
  return ctx;
}

void bare_command(std::initializer_list<std::string_view> args) {
  const char* argv[8];
  size_t lens[8];
  size_t n = 0;
  for (std::string_view a : args) {
    argv[n] = a.data();
    lens[n++] = a.size();
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(bare(), static_cast<int>(n), argv, lens));
  benchmark::DoNotOptimize(r);
  freeReplyObject(r);
}

void prepare() {
  RedisInterface ri(socket_path());
  ri.set("bench:key", Json{{"power", 7400}, {"state", "charging"}});
  ri.hset("bench:hash", "field", 12.5);
}

void BM_Bare_Get(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    bare_command({"GET", "bench:key"});
  }
}
void BM_Interface_Get(benchmark::State& state) {
  prepare();
  RedisInterface ri(socket_path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ri.get("bench:key"));
  }
}

void BM_Bare_Set(benchmark::State& state) {
  for (auto _ : state) {
    bare_command({"SET", "bench:set", "{\"power\": 7400, \"state\": \"charging\"}"});
  }
}
void BM_Interface_Set(benchmark::State& state) {
  RedisInterface ri(socket_path());
  const Json value{{"power", 7400}, {"state", "charging"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ri.set("bench:set", value));
  }
}

void BM_Bare_Hget(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    bare_command({"HGET", "bench:hash", "field"});
  }
}
void BM_Interface_Hget(benchmark::State& state) {
  prepare();
  RedisInterface ri(socket_path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ri.hget("bench:hash", "field"));
  }
}

void BM_Bare_Publish(benchmark::State& state) {
  for (auto _ : state) {
    bare_command({"PUBLISH", "bench:channel", "{\"power\": 7400, \"state\": \"charging\"}"});
  }
}
void BM_Interface_Publish(benchmark::State& state) {
  RedisInterface ri(socket_path());
  const Json value{{"power", 7400}, {"state", "charging"}};
  for (auto _ : state) {
    ri.publish("bench:channel", value);
  }
}

// Both forms alternately in one loop, so that load on the machine weighs on both alike; the
// counter overhead_ratio is the time through RedisInterface over the time of the same command's
// bytes written on a socket of its own and its answer's bytes read back.
template <class Interface>
void paired(benchmark::State& state, std::initializer_list<std::string_view> command,
            Interface interface_op) {
  dcf::bench::RawRedis raw(socket_path());
  const dcf::bench::RawRedis::Command floor = raw.command(command);
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { raw.exchange(floor); }, interface_op);
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_Get(benchmark::State& state) {
  prepare();
  RedisInterface ri(socket_path());
  paired(state, {"GET", "bench:key"}, [&] { benchmark::DoNotOptimize(ri.get("bench:key")); });
}
void BM_Paired_Set(benchmark::State& state) {
  RedisInterface ri(socket_path());
  const Json value{{"power", 7400}, {"state", "charging"}};
  paired(state, {"SET", "bench:set", "{\"power\": 7400, \"state\": \"charging\"}"},
         [&] { benchmark::DoNotOptimize(ri.set("bench:set", value)); });
}
void BM_Paired_Hget(benchmark::State& state) {
  prepare();
  RedisInterface ri(socket_path());
  paired(state, {"HGET", "bench:hash", "field"},
         [&] { benchmark::DoNotOptimize(ri.hget("bench:hash", "field")); });
}
void BM_Paired_Publish(benchmark::State& state) {
  RedisInterface ri(socket_path());
  const Json value{{"power", 7400}, {"state", "charging"}};
  paired(state, {"PUBLISH", "bench:channel", "{\"power\": 7400, \"state\": \"charging\"}"},
         [&] { ri.publish("bench:channel", value); });
}

BENCHMARK(BM_Paired_Get);
BENCHMARK(BM_Paired_Set);
BENCHMARK(BM_Paired_Hget);
BENCHMARK(BM_Paired_Publish);
BENCHMARK(BM_Bare_Get);
BENCHMARK(BM_Interface_Get);
BENCHMARK(BM_Bare_Set);
BENCHMARK(BM_Interface_Set);
BENCHMARK(BM_Bare_Hget);
BENCHMARK(BM_Interface_Hget);
BENCHMARK(BM_Bare_Publish);
BENCHMARK(BM_Interface_Publish);

}  // namespace
