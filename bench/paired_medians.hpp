#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/paired.hpp"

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
  std::vector<double> bare_ns;
  std::vector<double> ours_ns;
  for (auto _ : state) {
    const auto [bare, ours] = timed_pair(bare_op, our_op);
    bare_ns.push_back(std::chrono::duration<double, std::nano>(bare).count());
    ours_ns.push_back(std::chrono::duration<double, std::nano>(ours).count());
  }
  if (bare_ns.empty()) {
    return {};
  }
  return {median(bare_ns), median(ours_ns)};
}

}  // namespace dcf::bench
