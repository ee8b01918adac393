// Building and writing an end-of-charge message (body and record) against its floor, the two
// finished texts copied into new strings; beside it, as a comparison and not a floor, the same
// two documents built member by member and dumped by nlohmann, alternated with ours in one loop
// (the counter ours_over_nlohmann). A crash report of 500 fault records from the registry read
// to the body.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "error_reporting/handler.hpp"
#include "tests/external_pty/world.hpp"

namespace {

using namespace dcf::cloudiot::command;
using dcf::toolbox::Json;

EndChargeArgs args() {
  return EndChargeArgs{
      "0a1b2c3d4e5f6071", 12.5,
      "4.5|7.5|0.5",      *dcf::toolbox::fromisoformat("2024-03-05T08:00:00.250000"),
      "0a0b0c0d0e0f",     "04a23b1c",
      "Jos\u00e9"};
}

void end_charge_body_and_record() {
  const EndChargeCommand end(args());
  benchmark::DoNotOptimize(dcf::toolbox::dump_json(end.data()));
  benchmark::DoNotOptimize(end.get_arg_dict());
}

void BM_EndChargeBodyAndRecord(benchmark::State& state) {
  for (auto _ : state) {
    end_charge_body_and_record();
  }
}
BENCHMARK(BM_EndChargeBodyAndRecord);

// The floor: the message's two finished texts copied into new strings.
void BM_CopyOfTheTwoTexts(benchmark::State& state) {
  const EndChargeCommand end(args());
  const std::string body = dcf::toolbox::dump_json(end.data());
  const std::string record = end.get_arg_dict();
  for (auto _ : state) {
    std::string body_copy(body);
    std::string record_copy(record);
    benchmark::DoNotOptimize(body_copy.data());
    benchmark::DoNotOptimize(record_copy.data());
  }
}
BENCHMARK(BM_CopyOfTheTwoTexts);

// The same two documents built member by member and dumped by nlohmann.
void nlohmann_body_and_record() {
  Json body = Json::object();
  body["datetime"] = "2024-03-05 08:00:00";
  body["idCharge"] = "0a1b2c3d4e5f6071";
  body["energy"] = "12.5";
  body["energyByHour"] = "4.5|7.5|0.5";
  body["evccId"] = "0a0b0c0d0e0f";
  body["rfidCode"] = "04a23b1c";
  body["rfidName"] = "Jos\u00e9";
  body["method"] = "endcharge";
  Json record = Json::object();
  record["class_name"] = "EndChargeCommand";
  record["date_time"] = "2024-03-05 08:00:00";
  record["id_charge"] = "0a1b2c3d4e5f6071";
  record["evcc_id"] = "0a0b0c0d0e0f";
  record["rfid_code"] = "04a23b1c";
  record["rfid_name"] = "Jos\u00e9";
  record["energy"] = "12.5";
  record["energy_by_hour"] = "4.5|7.5|0.5";
  benchmark::DoNotOptimize(body.dump(-1, ' ', true));
  benchmark::DoNotOptimize(record.dump(-1, ' ', true));
}

void BM_ComparedWithNlohmann(benchmark::State& state) {
  const dcf::bench::PairedTimes times =
      dcf::bench::paired_loop(state, nlohmann_body_and_record, end_charge_body_and_record);
  state.counters["ours_over_nlohmann"] = times.ratio();
  state.counters["nlohmann_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_ComparedWithNlohmann);

// 500 records of connector 1 (the registry's limit), half of them resolved: read, converted and
// written, as a report's send prepares its body.
void BM_CrashReportOf500Records(benchmark::State& state) {
  dcf::config::testing::World::get();
  dcf::error_reporting::ErrorHandler registry(1);
  static const bool filled = [&] {
    for (int i = 0; i < 500; ++i) {
      registry.add_error(static_cast<dcf::error_reporting::ErrorCode>(1 + i % 12),
                         "fault " + std::to_string(i));
      if (i % 2 == 1) {
        registry.resolve_error(static_cast<dcf::error_reporting::ErrorCode>(1 + i % 12));
      }
    }
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  for (auto _ : state) {
    const auto records = registry.get_errors_to_report();
    benchmark::DoNotOptimize(
        dcf::toolbox::dump_json(CrashReportCommand::_convert_data_to_cloud(records)));
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_CrashReportOf500Records)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_EndChargeBodyAndRecord, BM_CopyOfTheTwoTexts);

}  // namespace
