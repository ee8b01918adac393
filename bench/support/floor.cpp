#include "bench/floor.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace dcf::bench {
namespace {

// The console's report, and each run's real time per iteration in seconds.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  explicit FloorReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }

  std::map<std::string, double> seconds;
};

// A run's name split into the function's name and its arguments, without the parts that say how
// it was run (real or manual time, iterations, repetitions, threads), which a path and its floor
// may set differently.
std::pair<std::string, std::string> function_and_arguments(const std::string& name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return {name, ""};
  }
  std::string arguments;
  std::size_t at = slash;
  while (at != std::string::npos) {
    const std::size_t next = name.find('/', at + 1);
    const std::string part = name.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    const bool how = part == "real_time" || part == "manual_time" ||
                     part.rfind("iterations:", 0) == 0 || part.rfind("repeats:", 0) == 0 ||
                     part.rfind("threads:", 0) == 0 || part.rfind("min_time:", 0) == 0;
    if (!how) {
      arguments += "/" + part;
    }
    at = next;
  }
  return {name.substr(0, slash), arguments};
}

void print_ratios(const std::map<std::string, double>& seconds) {
  for (const FloorPair& pair : floor_pairs()) {
    // The floor's runs by their arguments.
    std::map<std::string, std::pair<std::string, double>> floors;
    for (const auto& [name, time] : seconds) {
      const auto [function, arguments] = function_and_arguments(name);
      if (function == pair.floor) {
        floors[arguments] = {name, time};
      }
    }
    for (const auto& [name, time] : seconds) {
      const auto [function, arguments] = function_and_arguments(name);
      if (function != pair.path) {
        continue;
      }
      auto floor = floors.find(arguments);
      if (floor == floors.end() && floors.size() == 1) {
        floor = floors.begin();  // one floor for every argument of the path
      }
      if (floor == floors.end() || floor->second.second <= 0) {
        std::printf("ratio %s over %s: no floor run\n", name.c_str(), pair.floor.c_str());
        continue;
      }
      std::printf("ratio %s over %s: %.3f\n", name.c_str(), floor->second.first.c_str(),
                  time / floor->second.second);
    }
  }
  std::fflush(stdout);
}

}  // namespace

std::vector<FloorPair>& floor_pairs() {
  static std::vector<FloorPair> pairs;
  return pairs;
}

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  FloorReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter.seconds);
  return 0;
}

}  // namespace dcf::bench
