// The main of the benchmark programs: their runs, then the ratios of their floors.
#include "bench/floor.hpp"

int main(int argc, char** argv) {
  return dcf::bench::run_benchmarks(argc, argv);
}
