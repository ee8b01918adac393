// A paired loop whose two forms take turns at going first, for operations whose cost depends on
// what ran just before them (a page cache just filled or emptied, a file system's free list),
// with a step between iterations that is not timed.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/paired.hpp"

namespace dcf::bench {

template <class Bare, class Ours, class Between>
PairedTimes swapped_loop(benchmark::State& state, Bare bare_op, Ours our_op, Between between) {
  using Clock = std::chrono::steady_clock;
  PairedTimes times;
  bool bare_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare = (turn == 0) == bare_first;
      const auto t0 = Clock::now();
      if (bare) {
        bare_op();
      } else {
        our_op();
      }
      (bare ? times.bare : times.ours) += Clock::now() - t0;
    }
    bare_first = !bare_first;
    state.PauseTiming();
    between();
    state.ResumeTiming();
  }
  return times;
}

}  // namespace dcf::bench
