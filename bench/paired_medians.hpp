#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace dcf::bench {

// The medians of each form's per-iteration times, in nanoseconds.
struct PairedMedians {
  double bare_ns = 0;
  double ours_ns = 0;

  double ratio() const { return ours_ns / bare_ns; }
};

inline double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Runs the bare form and ours alternately in one loop and compares them by the medians of their
// times: for round trips to another process or server, where one preemption or stall on a busy
// machine weighs more in a sum than what the two forms differ by.
template <class Bare, class Ours>
PairedMedians paired_medians(benchmark::State& state, Bare bare_op, Ours our_op) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> bare_ns;
  std::vector<double> ours_ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare_op();
    const auto t1 = Clock::now();
    our_op();
    const auto t2 = Clock::now();
    bare_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    ours_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  if (bare_ns.empty()) {
    return {};
  }
  return {median(bare_ns), median(ours_ns)};
}

}  // namespace dcf::bench
