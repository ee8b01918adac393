// The charge history over 10 000 saved charges: one listing (the records read in batches in the
// order of their index), one CSV export and the Charges tab's page of 51 rows, beside one
// HGETALL round trip of a single record for scale; the first build of the index from the
// stored records against a bare SCAN of the same keys. Real persistent Redis server of the test
// fixture.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/floor.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charge_index.hpp"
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

void BM_PageOfFiftyOneCharges(benchmark::State& state) {
  dcf::system::Charges& charges = history();
  size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(charges.get_charges_page(true, offset, 51));
    offset = (offset + 50) % RECORDS;
  }
}
BENCHMARK(BM_PageOfFiftyOneCharges)->Unit(benchmark::kMicrosecond);

// The index built again from the stored records each time.
void BM_BuildIndexOfTenThousandCharges(benchmark::State& state) {
  history();
  const dcf::redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
  const dcf::system::ChargeIndex index(ri);
  for (auto _ : state) {
    state.PauseTiming();
    ri.delete_({std::string(dcf::system::CHARGE_INDEX_KEY),
                std::string(dcf::system::CHARGE_INDEX_BUILT_KEY)});
    state.ResumeTiming();
    benchmark::DoNotOptimize(index.build([](std::string_view) { return true; }));
  }
}
BENCHMARK(BM_BuildIndexOfTenThousandCharges)->Unit(benchmark::kMillisecond);

// The least a build does: every key of the records listed, in the same steps.
void BM_ScanOfTenThousandCharges(benchmark::State& state) {
  history();
  const dcf::redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
  for (auto _ : state) {
    std::string cursor = "0";
    do {
      const auto page =
          ri.client().command({"SCAN", cursor, "MATCH", "charge*", "COUNT", "500", "TYPE", "hash"});
      cursor = dcf::redis_utils::reply_text(page->element[0]).value_or("0");
      benchmark::DoNotOptimize(page->element[1]->elements);
    } while (cursor != "0");
  }
}
BENCHMARK(BM_ScanOfTenThousandCharges)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_ListTenThousandCharges, BM_OneHgetallRoundTrip);
DCF_BENCH_FLOOR(BM_PageOfFiftyOneCharges, BM_OneHgetallRoundTrip);
DCF_BENCH_FLOOR(BM_BuildIndexOfTenThousandCharges, BM_ScanOfTenThousandCharges);
DCF_BENCH_FLOOR(BM_CsvOfTenThousandCharges, BM_OneHgetallRoundTrip);

}  // namespace
