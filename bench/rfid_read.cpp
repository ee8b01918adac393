// Processing of one card read by the RFID service (a registered card: duplicate filter, window,
// look-up, automatic-period check, announcement) against one Redis round trip (PING), and the CPU
// share of one core that an idle reader thread (reading disabled) takes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "rfid/thread.hpp"
#include "task_monitor/task_monitor.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"

namespace {

using dcf::rfid::RfidHandler;
using dcf::testing::RedisPair;

RfidHandler& service() {
  static RfidHandler* handler = [] {
    dcf::rfid::testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    dcf::task_monitor::TaskMonitor::configure(RedisPair::get().volatile_socket());
    RfidHandler::initialize(dcf::rfid::testing::factory_spi(), dcf::rfid::testing::factory_gpio());
    RfidHandler* made = &RfidHandler::instance();
    made->register_rfid_tag_locally("A", "04a23b1c");
    made->register_rfid_tag_locally("B", "11223344");
    return made;
  }();
  return *handler;
}

void BM_ProcessReadOfARegisteredCard(benchmark::State& state) {
  RfidHandler& handler = service();
  bool flip = false;
  for (auto _ : state) {
    handler._process_tag_read(flip ? "04a23b1c" : "11223344");  // alternating: no duplicates
    flip = !flip;
  }
}
BENCHMARK(BM_ProcessReadOfARegisteredCard);

void BM_RedisRoundTrip(benchmark::State& state) {
  service();
  dcf::redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ri.ping());
  }
}
BENCHMARK(BM_RedisRoundTrip);

void BM_IdleReaderThread(benchmark::State& state) {
  service();
  dcf::rfid::RfidThread::set_rfid_enable_func([] { return false; });
  double share = 0;
  for (auto _ : state) {
    dcf::rfid::RfidThread thread;
    const double cpu0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = clock_seconds(CLOCK_MONOTONIC);
    thread.start();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // measuring, not waiting for a state
    thread.stop();
    thread.join();
    share = 100.0 * (clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) /
            (clock_seconds(CLOCK_MONOTONIC) - wall0);
  }
  state.counters["process_cpu_share_percent"] = share;
}
BENCHMARK(BM_IdleReaderThread)->Iterations(1)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_ProcessReadOfARegisteredCard, BM_RedisRoundTrip);

}  // namespace
