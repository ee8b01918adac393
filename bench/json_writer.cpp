// The system's JSON writer on documents of several shapes, each against its floor: the finished
// text copied into a new string (or into the reused buffer), the least any writer must do to
// hand the text over. Beside it, as a comparison and not a floor, nlohmann's own dump() of the
// same documents alternated with ours in one loop: the counter ours_over_nlohmann.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "toolbox/json.hpp"

using dcf::toolbox::Json;

namespace {

Json flat_record() {
  return {{"connector_id", 1},      {"status", "Charging"}, {"error_code", "NoError"},
          {"available", true},      {"reason", nullptr},    {"vendor", "dc_faxon"},
          {"timestamp", 1700000000}};
}

Json charge_record() {
  Json meter = Json::array();
  for (int i = 0; i < 10; ++i) {
    meter.push_back({{"t", 1700000000.25 + i * 60},
                     {"voltage", 400.5 + i * 0.1},
                     {"current", 125.75 - i * 0.3},
                     {"energy_wh", 1234.5 * i},
                     {"soc", 20 + i}});
  }
  return {{"transaction_id", 42},
          {"id_tag", "04A2B3C4D5E6F7"},
          {"start", {{"time", "2026-12-17T11:00:00Z"}, {"meter_wh", 15000.0}}},
          {"stop", {{"time", "2026-12-17T11:45:00Z"}, {"meter_wh", 47250.125}}},
          {"samples", meter},
          {"location", "Gare de l'Est, quai n°3"},
          {"max_power_kw", 150.0},
          {"tiny", 1.5e-7}};
}

Json number_list() {
  Json list = Json::array();
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      list.push_back(i * 37);
    } else {
      list.push_back(i * 0.731);
    }
  }
  return list;
}

// Texts: plain, with escapes, with non-ASCII letters and a character beyond the BMP.
Json text_list() {
  Json list = Json::array();
  for (int i = 0; i < 50; ++i) {
    list.push_back("Connector " + std::to_string(i) + " available");
    list.push_back("line one\nline \"two\"\ttab");
    list.push_back("Gare de l'Est, quai n°" + std::to_string(i) + " – café ⚡ 🚗");
  }
  return list;
}

// A deep document of small values: integers, booleans and nulls.
Json nested_small_values() {
  Json doc = Json::object();
  for (int i = 0; i < 20; ++i) {
    Json inner = Json::array();
    for (int k = 0; k < 10; ++k) {
      inner.push_back(k % 3 == 0 ? Json(i * k) : k % 3 == 1 ? Json(k % 2 == 0) : Json(nullptr));
    }
    doc["k" + std::to_string(i)] = {{"values", inner}, {"id", i}};
  }
  return doc;
}

void run_ours(benchmark::State& state, const Json& doc) {
  for (auto _ : state) {
    std::string out = dcf::toolbox::dump_json(doc);
    benchmark::DoNotOptimize(out.data());
  }
}

// Writing into a buffer that is reused, as a loop that publishes often can.
void run_ours_reused_buffer(benchmark::State& state, const Json& doc) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    dcf::toolbox::dump_json(doc, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// The floor: the finished text of the document copied into a new string.
void run_copy_of_text(benchmark::State& state, const Json& doc) {
  const std::string text = dcf::toolbox::dump_json(doc);
  for (auto _ : state) {
    std::string out(text);
    benchmark::DoNotOptimize(out.data());
  }
}

// The floor of the reused buffer: the finished text copied into it.
void run_copy_into_reused_buffer(benchmark::State& state, const Json& doc) {
  const std::string text = dcf::toolbox::dump_json(doc);
  std::string out;
  for (auto _ : state) {
    out.assign(text);
    benchmark::DoNotOptimize(out.data());
  }
}

// Ours and nlohmann's dump() alternately, each a batch of dumps between two clock readings.
void run_compared_with_nlohmann(benchmark::State& state, const Json& doc) {
  constexpr int BATCH = 16;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        for (int i = 0; i < BATCH; ++i) {
          std::string out = doc.dump();
          benchmark::DoNotOptimize(out.data());
        }
      },
      [&] {
        for (int i = 0; i < BATCH; ++i) {
          std::string out = dcf::toolbox::dump_json(doc);
          benchmark::DoNotOptimize(out.data());
        }
      });
  state.counters["ours_over_nlohmann"] = times.ratio();
  state.counters["nlohmann_ns"] = times.bare_ns_per(state.iterations() * BATCH);
}

void BM_Ours_FlatRecord(benchmark::State& s) {
  run_ours(s, flat_record());
}
void BM_CopyOfText_FlatRecord(benchmark::State& s) {
  run_copy_of_text(s, flat_record());
}
void BM_ComparedWithNlohmann_FlatRecord(benchmark::State& s) {
  run_compared_with_nlohmann(s, flat_record());
}
void BM_Ours_ChargeRecord(benchmark::State& s) {
  run_ours(s, charge_record());
}
void BM_CopyOfText_ChargeRecord(benchmark::State& s) {
  run_copy_of_text(s, charge_record());
}
void BM_ComparedWithNlohmann_ChargeRecord(benchmark::State& s) {
  run_compared_with_nlohmann(s, charge_record());
}
void BM_OursReusedBuffer_ChargeRecord(benchmark::State& s) {
  run_ours_reused_buffer(s, charge_record());
}
void BM_CopyIntoReusedBuffer_ChargeRecord(benchmark::State& s) {
  run_copy_into_reused_buffer(s, charge_record());
}
void BM_Ours_NumberList(benchmark::State& s) {
  run_ours(s, number_list());
}
void BM_CopyOfText_NumberList(benchmark::State& s) {
  run_copy_of_text(s, number_list());
}
void BM_ComparedWithNlohmann_NumberList(benchmark::State& s) {
  run_compared_with_nlohmann(s, number_list());
}
void BM_Ours_TextList(benchmark::State& s) {
  run_ours(s, text_list());
}
void BM_CopyOfText_TextList(benchmark::State& s) {
  run_copy_of_text(s, text_list());
}
void BM_ComparedWithNlohmann_TextList(benchmark::State& s) {
  run_compared_with_nlohmann(s, text_list());
}
void BM_Ours_NestedSmallValues(benchmark::State& s) {
  run_ours(s, nested_small_values());
}
void BM_CopyOfText_NestedSmallValues(benchmark::State& s) {
  run_copy_of_text(s, nested_small_values());
}
void BM_ComparedWithNlohmann_NestedSmallValues(benchmark::State& s) {
  run_compared_with_nlohmann(s, nested_small_values());
}

DCF_BENCH_FLOOR(BM_Ours_FlatRecord, BM_CopyOfText_FlatRecord);
DCF_BENCH_FLOOR(BM_Ours_ChargeRecord, BM_CopyOfText_ChargeRecord);
DCF_BENCH_FLOOR(BM_OursReusedBuffer_ChargeRecord, BM_CopyIntoReusedBuffer_ChargeRecord);
DCF_BENCH_FLOOR(BM_Ours_NumberList, BM_CopyOfText_NumberList);
DCF_BENCH_FLOOR(BM_Ours_TextList, BM_CopyOfText_TextList);
DCF_BENCH_FLOOR(BM_Ours_NestedSmallValues, BM_CopyOfText_NestedSmallValues);

}  // namespace

BENCHMARK(BM_Ours_FlatRecord);
BENCHMARK(BM_CopyOfText_FlatRecord);
BENCHMARK(BM_ComparedWithNlohmann_FlatRecord);
BENCHMARK(BM_Ours_ChargeRecord);
BENCHMARK(BM_CopyOfText_ChargeRecord);
BENCHMARK(BM_ComparedWithNlohmann_ChargeRecord);
BENCHMARK(BM_OursReusedBuffer_ChargeRecord);
BENCHMARK(BM_CopyIntoReusedBuffer_ChargeRecord);
BENCHMARK(BM_Ours_NumberList);
BENCHMARK(BM_CopyOfText_NumberList);
BENCHMARK(BM_ComparedWithNlohmann_NumberList);
BENCHMARK(BM_Ours_TextList);
BENCHMARK(BM_CopyOfText_TextList);
BENCHMARK(BM_ComparedWithNlohmann_TextList);
BENCHMARK(BM_Ours_NestedSmallValues);
BENCHMARK(BM_CopyOfText_NestedSmallValues);
BENCHMARK(BM_ComparedWithNlohmann_NestedSmallValues);
