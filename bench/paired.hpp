#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

namespace dcf::bench {

// Time spent in each of two forms of one operation.
struct PairedTimes {
  std::chrono::steady_clock::duration bare{};
  std::chrono::steady_clock::duration ours{};

  double ratio() const { return static_cast<double>(ours.count()) / bare.count(); }
  double bare_ns_per(benchmark::IterationCount n) const {
    return static_cast<double>(std::chrono::nanoseconds(bare).count()) / static_cast<double>(n);
  }
};

// One run of the bare form, then one of ours: their two times.
template <class Bare, class Ours>
std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration> timed_pair(
    Bare& bare_op, Ours& our_op) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  bare_op();
  const auto t1 = Clock::now();
  our_op();
  const auto t2 = Clock::now();
  return {t1 - t0, t2 - t1};
}

// Runs the bare form and ours alternately in one loop, so that load on the machine weighs on
// both alike.
template <class Bare, class Ours>
PairedTimes paired_loop(benchmark::State& state, Bare bare_op, Ours our_op) {
  PairedTimes times;
  for (auto _ : state) {
    const auto [bare, ours] = timed_pair(bare_op, our_op);
    times.bare += bare;
    times.ours += ours;
  }
  return times;
}

}  // namespace dcf::bench
