// Cost of loading and dumping configuration values through the object-schema library.
#include <benchmark/benchmark.h>

#include "bench/floor.hpp"
#include "config/configschema.hpp"
#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"

namespace {

using dcf::config::schema::Json;
using dcf::config::schema::Schema;
namespace s = dcf::config::schema;

// Builds the schemas of a weekday schedule once, as function-local statics, and times loads, dumps
// and a refusal against plain copies of the JSON. Each benchmark makes its input before its loop,
// so parsing or building it is not timed. The pairs at the end tie each schema benchmark to the
// copy it is held against.
const Schema& slot() {
  static const Schema intensity(
      {s::floating("L1").load_default(nullptr).validate(s::range(6, nullptr)),
       s::floating("L2").load_default(nullptr).validate(s::range(6, nullptr)),
       s::floating("L3").load_default(nullptr).validate(s::range(6, nullptr))});
  // An absent intensity is filled from the factory, but every slot of schedule_value() carries
  // one, so the benchmarks here never take that path.
  static const Schema slot(
      {s::integer("hourStart").required().validate(s::range(0, 24)),
       s::integer("hourEnd").required().validate(s::range(0, 24)),
       s::integer("power").required().validate(s::range(0, nullptr)),
       s::nested("intensity", intensity).load_default_factory([] { return Json::object(); }),
       s::integer("charge_fv_mode").required().validate(s::one_of({0, 1, 2, 3}))});
  return slot;
}

const Schema& schedule() {
  static const Schema list(
      {s::list("tram", s::nested("slot", slot())).required(), s::integer("type")});
  static const Schema property({s::nested("powerweekday", list).required()});
  return property;
}

Json schedule_value() {
  Json trams = Json::array();
  // Slots of three hours cover the day without gaps: i = 0 gives 0 to 3, i = 7 gives 21 to 24, the
  // upper limit of hourEnd. A ninth would end at 27, and the load would throw out of the
  // benchmark.
  for (int i = 0; i < 8; ++i) {
    trams.push_back({{"hourStart", i * 3},
                     {"hourEnd", i * 3 + 3},
                     {"power", 7400},
                     {"intensity", {{"L1", 16}, {"L2", 16}, {"L3", nullptr}}},
                     {"charge_fv_mode", 1}});
  }
  return {{"powerweekday", {{"tram", trams}, {"type", 0}}}};
}

void BM_LoadPhaseMap(benchmark::State& state) {
  const Json value = Json::parse(R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dcf::config::configschema::phase_map_schema().load(value));
  }
}
BENCHMARK(BM_LoadPhaseMap);

void BM_LoadScheduleOf8Slots(benchmark::State& state) {
  const Json value = schedule_value();
  for (auto _ : state) {
    // The process's first call to schedule() builds the static schemas; when that call is this
    // one, the first iteration includes it.
    benchmark::DoNotOptimize(schedule().load(value));
  }
}
BENCHMARK(BM_LoadScheduleOf8Slots);

void BM_DumpScheduleOf8Slots(benchmark::State& state) {
  // The dump starts from a loaded value, not the raw document; loading here keeps that cost, and
  // the building of the schemas, out of the loop.
  const Json value = schedule().load(schedule_value());
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule().dump(value));
  }
}
BENCHMARK(BM_DumpScheduleOf8Slots);

void BM_RefusedPhaseMap(benchmark::State& state) {
  // Differs from the accepted map in L1 (4), L2 (a boolean) and the key L9, and has no L3.
  const Json value = Json::parse(R"({"phase_map": {"L1": 4, "L2": true, "L9": 1}})");
  for (auto _ : state) {
    try {
      dcf::config::configschema::phase_map_schema().load(value);
    } catch (const dcf::config::schema::ValidationError& e) {
      // Read inside the loop, so the time covers the throw, the catch and access to the messages.
      benchmark::DoNotOptimize(e.messages());
    }
  }
}
BENCHMARK(BM_RefusedPhaseMap);

// The floors: a load or a dump gives a new document of the value's fields at least, so a bare
// copy of the same document is what either costs without the schema's checks and conversions.
void BM_CopyPhaseMap(benchmark::State& state) {
  const Json value = Json::parse(R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})");
  for (auto _ : state) {
    Json copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPhaseMap);

void BM_CopyScheduleOf8Slots(benchmark::State& state) {
  const Json value = schedule_value();
  for (auto _ : state) {
    // Copied and destroyed in each iteration, so allocation and release both count.
    Json copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyScheduleOf8Slots);

DCF_BENCH_FLOOR(BM_LoadPhaseMap, BM_CopyPhaseMap);
// The floor copies the accepted map, not the refused one; both hold three entries.
DCF_BENCH_FLOOR(BM_RefusedPhaseMap, BM_CopyPhaseMap);
DCF_BENCH_FLOOR(BM_LoadScheduleOf8Slots, BM_CopyScheduleOf8Slots);
DCF_BENCH_FLOOR(BM_DumpScheduleOf8Slots, BM_CopyScheduleOf8Slots);

}  // namespace
