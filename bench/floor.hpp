// The floor of a benchmark: the bare form of the operation that a path of ours is measured
// against. A program names each pair with DCF_BENCH_FLOOR(path, floor) (the functions as
// BENCHMARK registers them); after its runs it prints, for each run of the path and the run of
// the floor with the same arguments, the line "ratio <path run> over <floor run>: <x>", the
// path's real time per iteration over the floor's. bench/run-all reads these lines, and the
// counters whose names end in "ratio" that paired loops report (bench/paired.hpp).
#pragma once

#include <string>
#include <vector>

namespace dcf::bench {

struct FloorPair {
  std::string path;
  std::string floor;
};

// The pairs the program named.
std::vector<FloorPair>& floor_pairs();

struct FloorRegistration {
  FloorRegistration(const char* path, const char* floor) { floor_pairs().push_back({path, floor}); }
};

// Runs the program's benchmarks as Google Benchmark's own main does, then prints the ratios of
// the named pairs; the exit status. For programs with a main of their own.
int run_benchmarks(int argc, char** argv);

}  // namespace dcf::bench

#define DCF_BENCH_FLOOR_CONCAT2(a, b) a##b
#define DCF_BENCH_FLOOR_CONCAT(a, b) DCF_BENCH_FLOOR_CONCAT2(a, b)
#define DCF_BENCH_FLOOR(path, floor)                                                          \
  static const ::dcf::bench::FloorRegistration DCF_BENCH_FLOOR_CONCAT(floor_pair_, __LINE__)( \
      #path, #floor)
