// The charge history over 10 000 saved charges: one listing (one KEYS, the records read in
// batches, rows built and sorted) and one CSV export, beside one HGETALL round trip of a single
// record for scale. Real persistent Redis server of the test fixture.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/floor.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charges.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::testing::RedisPair;
using dcf::toolbox::Json;
constexpr int RECORDS = 10'000;

dcf::system::Charges& history() {
  static dcf::system::Charges* charges = [] {
    RedisPair& servers = RedisPair::get();
    servers.flush_all();
    dcf::redis_utils::RedisInterface ri(servers.persistent_socket());
    for (int i = 0; i < RECORDS; ++i) {
      const int day = 1 + i % 28;
      const std::string start = "2024-05-" + std::string(day < 10 ? "0" : "") +
                                std::to_string(day) + " " + std::to_string(10 + i % 10) + ":" +
                                std::to_string(10 + i % 50) + ":00";
      ri.hset("charge-" + std::to_string(i % 2) + ":session-" + std::to_string(i),
              Json{{"start", start},
                   {"end", start},
                   {"energy", 1000.5 + i},
                   {"cp_state", "C"},
                   {"session_id", "session-" + std::to_string(i)},
                   {"evcc_id", "0A1B2C3D4E5F"},
                   {"initial_soc", 20},
                   {"final_soc", 80}});
    }
    dcf::system::Charges::configure(servers.persistent_socket(), {"DEV-0", "DEV-1"});
    return &dcf::system::Charges::instance();
  }();
  return *charges;
}

void BM_OneHgetallRoundTrip(benchmark::State& state) {
  history();
  dcf::redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ri.hgetall("charge-1:session-1"));
  }
}
BENCHMARK(BM_OneHgetallRoundTrip);

void BM_ListTenThousandCharges(benchmark::State& state) {
  dcf::system::Charges& charges = history();
  for (auto _ : state) {
    benchmark::DoNotOptimize(charges.get_ordered_charges());
  }
  state.counters["per_record_us"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * RECORDS,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ListTenThousandCharges)->Unit(benchmark::kMillisecond);

void BM_CsvOfTenThousandCharges(benchmark::State& state) {
  dcf::system::Charges& charges = history();
  dcf::testing::TempDir dir("bench-charges");
  const std::string path = (dir / "charges.csv").string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(charges.save_csv(path));
  }
}
BENCHMARK(BM_CsvOfTenThousandCharges)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_ListTenThousandCharges, BM_OneHgetallRoundTrip);
DCF_BENCH_FLOOR(BM_CsvOfTenThousandCharges, BM_OneHgetallRoundTrip);

}  // namespace
