#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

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

// Runs the bare form and ours alternately in one loop, so that load on the machine weighs on
// both alike.
template <class Bare, class Ours>
PairedTimes paired_loop(benchmark::State& state, Bare bare_op, Ours our_op) {
  using Clock = std::chrono::steady_clock;
  PairedTimes times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare_op();
    const auto t1 = Clock::now();
    our_op();
    const auto t2 = Clock::now();
    times.bare += t1 - t0;
    times.ours += t2 - t1;
  }
  return times;
}

}  // namespace dcf::bench
