// A paired loop whose two forms take turns at going first, for operations whose cost depends on
// what ran just before them (a page cache just filled or emptied, a file system's free list),
// with a step between iterations that is not timed. Each form's time is taken twice: on the
// wall and as this thread's processor time (which load on the machine moves far less, as long
// as the operation runs in the calling thread).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "bench/cpu_time.hpp"
#include "bench/paired.hpp"

namespace dcf::bench {

struct SwappedTimes {
  PairedTimes wall;
  PairedTimes cpu;
};

template <class Bare, class Ours, class Between>
SwappedTimes swapped_loop(benchmark::State& state, Bare bare_op, Ours our_op, Between between) {
  using Clock = std::chrono::steady_clock;
  SwappedTimes times;
  bool bare_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare = (turn == 0) == bare_first;
      const auto wall0 = Clock::now();
      const auto cpu0 = clock_time(CLOCK_THREAD_CPUTIME_ID);
      if (bare) {
        bare_op();
      } else {
        our_op();
      }
      const auto cpu =
          std::chrono::duration_cast<Clock::duration>(clock_time(CLOCK_THREAD_CPUTIME_ID) - cpu0);
      const auto wall = Clock::now() - wall0;
      (bare ? times.wall.bare : times.wall.ours) += wall;
      (bare ? times.cpu.bare : times.cpu.ours) += cpu;
    }
    bare_first = !bare_first;
    state.PauseTiming();
    between();
    state.ResumeTiming();
  }
  return times;
}

}  // namespace dcf::bench
