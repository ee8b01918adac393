// is_any_timer_active of a connector with two timers, none active: from a warm cache, and cold
// (the cache emptied before each call, so every call lists the keys and reads each hash).
#include <benchmark/benchmark.h>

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

}  // namespace
