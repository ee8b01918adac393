// The hand-over of a received frame from the link's filing to the waiting caller: woken by the
// arrival, against the plain poll every 20 ms. And the message counter's read, which must not
// allocate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "bench/floor.hpp"
#include "src/evse/framing/framebacklog.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "src/evse/framing/message_counter.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// The counting replacement of the global allocation functions: malloc and free underneath.
// GCC takes the free of a pointer that operator new returned for a mismatch; it is not one here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace dcf::evse::framing;
using Steady = std::chrono::steady_clock;

Frame answer() {
  return Frame(Bytes{0xC0, 0x10, 0x41, 0x01, 0x00, 0x00, 0x2B, 0xC1});
}

// One filing per iteration, after a random 0 to 20 ms; the time from the filing to the caller
// holding the frame.
template <typename Wait>
void hand_over(benchmark::State& state, FrameBacklog& backlog, Wait wait) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (auto _ : state) {
    std::atomic<Steady::rep> filed_at{0};
    std::thread link([&, delay = delay_us(random)] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      filed_at.store(Steady::now().time_since_epoch().count());
      backlog.add_to_backlog(answer());
    });
    wait();
    const auto taken = Steady::now().time_since_epoch().count();
    link.join();
    state.SetIterationTime(
        std::chrono::duration<double>(Steady::duration(taken - filed_at.load())).count());
  }
}

void BM_HandOverWoken(benchmark::State& state) {
  FramingInterface framing;
  hand_over(state, framing.frame_backlog(), [&] {
    benchmark::DoNotOptimize(framing.receive_next_frame({.timeout = 5.0, .filter_req_id = {1}}));
  });
}
BENCHMARK(BM_HandOverWoken)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_HandOverPlainPolling(benchmark::State& state) {
  FrameBacklog backlog;
  const IdFilter req{1};
  hand_over(state, backlog, [&] {
    while (!backlog.get_matching_frame(req, {}, {})) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}
BENCHMARK(BM_HandOverPlainPolling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_MessageCounterGetCount(benchmark::State& state) {
  MessageCounter& counter = MessageCounter::instance();
  counter.reset();
  for (int sub = 0x80; sub <= 0x91; ++sub) {
    counter.register_msg(0x27, sub);
  }
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(counter.get_count(0x27, 0x8C));
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_MessageCounterGetCount);

DCF_BENCH_FLOOR(BM_HandOverPlainPolling, BM_HandOverWoken);

}  // namespace
