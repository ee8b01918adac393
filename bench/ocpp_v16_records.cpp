// A MeterValues request as the endpoint sends it: record, field dictionary, camelCase keys and
// absent values dropped, against writing the same camelCase JSON by hand from the same readings.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/floor.hpp"
#include "ocpp/charge_point.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/datatypes.hpp"

namespace {

using dcf::toolbox::Json;
namespace v16 = dcf::ocpp::v16;

// Ten samples with values "1000" to "1009". The format is absent in each and the phase in the odd
// ones, so the record path has absent values to drop and the handwritten path has branches to
// skip.
v16::MeterValue ten_readings() {
  std::vector<v16::Nested<v16::SampledValue>> sampled;
  for (int i = 0; i < 10; ++i) {
    sampled.emplace_back(v16::SampledValue(
        std::to_string(1000 + i), v16::ReadingContext::sample_periodic, std::nullopt,
        v16::Measurand::energy_active_import_register,
        i % 2 == 0 ? std::optional<v16::EnumValue<v16::Phase>>(v16::Phase::l1) : std::nullopt,
        v16::Location::outlet, v16::UnitOfMeasure::wh));
  }
  return v16::MeterValue("2026-03-05T07:08:09Z", std::move(sampled));
}

// The three steps nest from the inside out: the payload record becomes a dictionary with
// snake_case keys, the keys are converted, then the absent values are removed. The single meter
// value is wrapped in an array because meterValue is a list.
Json through_the_records(const v16::MeterValue& meter) {
  const v16::call::MeterValuesPayload payload(1, Json::array({meter}), 42);
  return dcf::ocpp::remove_nones(dcf::ocpp::snake_to_camel_case(payload.to_field_dict()));
}

// The same payload written directly with its camelCase keys.
Json by_hand(const v16::MeterValue& meter) {
  Json sampled = Json::array();
  for (const auto& nested : meter.sampled_value) {
    // Dereferenced without a check, so each entry must hold a record; ten_readings builds them all
    // from SampledValue objects.
    const v16::SampledValue& value = *nested.record();
    Json entry = {{"value", value.value}, {"context", value.context.text()}};
    // An absent optional must add no key at all: a null here would differ from the other path,
    // which drops such values.
    if (value.format) {
      entry["format"] = value.format->text();
    }
    if (value.measurand) {
      entry["measurand"] = value.measurand->text();
    }
    if (value.phase) {
      entry["phase"] = value.phase->text();
    }
    if (value.location) {
      entry["location"] = value.location->text();
    }
    if (value.unit) {
      entry["unit"] = value.unit->text();
    }
    sampled.push_back(std::move(entry));
  }
  return {{"connectorId", 1},
          {"meterValue",
           Json::array({{{"timestamp", meter.timestamp}, {"sampledValue", std::move(sampled)}}})},
          {"transactionId", 42}};
}

void BM_MeterValuesThroughTheRecords(benchmark::State& state) {
  const v16::MeterValue meter = ten_readings();
  for (auto _ : state) {
    // A named value, so building and destroying the JSON both fall inside the timed iteration, as
    // in the floor.
    Json sent = through_the_records(meter);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_MeterValuesThroughTheRecords);

// Floor.
void BM_MeterValuesByHand(benchmark::State& state) {
  const v16::MeterValue meter = ten_readings();
  // Compared once, before timing starts: a floor that wrote a different payload would make the
  // ratio meaningless. A field added to ten_readings must therefore be written in by_hand too.
  if (dcf::toolbox::dump_json(by_hand(meter)) !=
      dcf::toolbox::dump_json(through_the_records(meter))) {
    state.SkipWithError("the two ways give different payloads");
    return;
  }
  for (auto _ : state) {
    Json sent = by_hand(meter);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_MeterValuesByHand);

DCF_BENCH_FLOOR(BM_MeterValuesThroughTheRecords, BM_MeterValuesByHand);

}  // namespace
