// OCPP-J frames and payload keys: unpack plus to_json of a 2 KB MeterValues frame against the
// bare JSON reader and compact writer on the same text, and both key conversions of its payload
// against a plain copy of it.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "bench/floor.hpp"
#include "ocpp/charge_point.hpp"
#include "ocpp/messages.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;

// A MeterValues request of samples of two measurands each, as many as fit in 2 KB of frame.
std::string meter_values_frame() {
  std::string text;
  Json samples = Json::array();
  for (int i = 0;; ++i) {
    Json sampled = Json::array();
    for (const char* measurand : {"Energy.Active.Import.Register", "SoC"}) {
      sampled.push_back({{"value", std::to_string(1000 + i * 37)},
                         {"context", "Sample.Periodic"},
                         {"measurand", measurand},
                         {"unit", "Wh"}});
    }
    samples.push_back({{"timestamp", "2024-05-01T12:" + std::to_string(10 + i) + ":00Z"},
                       {"sampledValue", sampled}});
    const Json payload = {{"connectorId", 1}, {"transactionId", 4711}, {"meterValue", samples}};
    std::string longer = dcf::ocpp::Call{"42", "MeterValues", payload}.to_json();
    if (longer.size() > 2048) {
      return text;
    }
    text = std::move(longer);
  }
}

const std::string& frame_text() {
  static const std::string text = meter_values_frame();
  return text;
}

void BM_UnpackAndToJson(benchmark::State& state) {
  for (auto _ : state) {
    const dcf::ocpp::Frame frame = dcf::ocpp::unpack(frame_text());
    benchmark::DoNotOptimize(dcf::ocpp::pack(frame));
  }
  state.SetBytesProcessed(state.iterations() * frame_text().size());
}
BENCHMARK(BM_UnpackAndToJson);

// The floor: reading and writing the same text as plain JSON.
void BM_ParseAndDumpFloor(benchmark::State& state) {
  for (auto _ : state) {
    const Json value = dcf::toolbox::parse_json(frame_text());
    benchmark::DoNotOptimize(dcf::toolbox::dump_json_compact(value));
  }
  state.SetBytesProcessed(state.iterations() * frame_text().size());
}
BENCHMARK(BM_ParseAndDumpFloor);

const Json& payload() {
  static const Json value = std::get<dcf::ocpp::Call>(dcf::ocpp::unpack(frame_text())).payload;
  return value;
}

void BM_CamelToSnake(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(dcf::ocpp::camel_to_snake_case(payload()));
  }
}
BENCHMARK(BM_CamelToSnake);

void BM_SnakeToCamel(benchmark::State& state) {
  static const Json snake = dcf::ocpp::camel_to_snake_case(payload());
  for (auto _ : state) {
    benchmark::DoNotOptimize(dcf::ocpp::snake_to_camel_case(snake));
  }
}
BENCHMARK(BM_SnakeToCamel);

// The floor: a plain copy of the payload.
void BM_CopyFloor(benchmark::State& state) {
  for (auto _ : state) {
    Json copy = payload();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFloor);

DCF_BENCH_FLOOR(BM_UnpackAndToJson, BM_ParseAndDumpFloor);
DCF_BENCH_FLOOR(BM_CamelToSnake, BM_CopyFloor);
DCF_BENCH_FLOOR(BM_SnakeToCamel, BM_CopyFloor);

}  // namespace
