// is_any_timer_active of a connector with two timers, none active: from a warm cache, and cold
// (the cache emptied before each call, so every call lists the keys and reads each hash).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <ctime>
#include <string>
#include <vector>

#include "bench/bare_redis.hpp"
#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "timer/connector_timer.hpp"

namespace {

using dcf::testing::RedisPair;
using dcf::timer::ConnectorTimer;
using dcf::timer::DaysOfWeek;

ConnectorTimer& store() {
  static auto* ri = new dcf::redis_utils::RedisInterface(RedisPair::get().persistent_socket());
  static ConnectorTimer* made = [] {
    RedisPair::get().flush_all();
    auto* s = new ConnectorTimer(0, *ri);
    s->set_timer(0, {{}, {8, 0, 0}, {9, 0, 0}});
    s->set_timer(1, {{DaysOfWeek::MONDAY}, {0, 0, 0}, {0, 0, 0}});
    return s;
  }();
  return *made;
}

void BM_IsAnyTimerActiveWarm(benchmark::State& state) {
  ConnectorTimer& s = store();
  (void)s.get_timers();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.is_any_timer_active());
  }
}
BENCHMARK(BM_IsAnyTimerActiveWarm);

void BM_IsAnyTimerActiveCold(benchmark::State& state) {
  ConnectorTimer& s = store();
  for (auto _ : state) {
    s.clean_cache();
    benchmark::DoNotOptimize(s.is_any_timer_active());
  }
}
BENCHMARK(BM_IsAnyTimerActiveCold);

// The floor of the warm check: the local time of day that a timer with days is compared with.
void BM_BareLocalTime(benchmark::State& state) {
  for (auto _ : state) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    benchmark::DoNotOptimize(::localtime_r(&now, &local));
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(BM_BareLocalTime);

// The cold check over its floor, the same listing and hash reads with hiredis alone (the
// replies dropped), alternating in one loop: the two differ by less than load on the machine
// moves round trips to the server from one run to the next.
void BM_ColdCheckOverBareReads(benchmark::State& state) {
  ConnectorTimer& s = store();
  redisContext* ctx = redisConnectUnix(RedisPair::get().persistent_socket().c_str());
  if (ctx == nullptr || ctx->err != 0) {
    state.SkipWithError("no connection to the persistent server");
    redisFree(ctx);
    return;
  }
  std::vector<std::string> keys;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        keys = dcf::bench::bare_keys(ctx, "timers:conn.0.timer.*");
        for (const std::string& key : keys) {
          freeReplyObject(redisCommand(ctx, "HGETALL %b", key.data(), key.size()));
        }
      },
      [&] {
        s.clean_cache();
        benchmark::DoNotOptimize(s.is_any_timer_active());
      });
  redisFree(ctx);
  state.counters["hashes"] = static_cast<double>(keys.size());
  state.counters["floor_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  state.counters["floor_ratio"] = times.ratio();
}
BENCHMARK(BM_ColdCheckOverBareReads);

DCF_BENCH_FLOOR(BM_IsAnyTimerActiveWarm, BM_BareLocalTime);

}  // namespace
