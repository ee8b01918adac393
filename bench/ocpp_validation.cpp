// Payload validation: checking a 4 KB MeterValues payload (already read into a document, as a
// received message is) through validate_payload against one visit of every value of the same
// document, and building a validator against parsing its schema file.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/floor.hpp"
#include "ocpp/messages.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;

// Shaped like the 1.6 MeterValues request.
const char* const METER_VALUES_SCHEMA = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "id": "urn:OCPP:1.6:2019:12:MeterValuesRequest",
  "title": "MeterValuesRequest",
  "type": "object",
  "properties": {
    "connectorId": {"type": "integer"},
    "transactionId": {"type": "integer"},
    "meterValue": {"type": "array", "items": {"type": "object", "properties": {
      "timestamp": {"type": "string", "format": "date-time"},
      "sampledValue": {"type": "array", "items": {"type": "object", "properties": {
        "value": {"type": "string"},
        "context": {"type": "string", "additionalProperties": false, "enum": [
          "Interruption.Begin", "Interruption.End", "Sample.Clock", "Sample.Periodic",
          "Transaction.Begin", "Transaction.End", "Trigger", "Other"]},
        "format": {"type": "string", "additionalProperties": false, "enum": ["Raw", "SignedData"]},
        "measurand": {"type": "string", "additionalProperties": false, "enum": [
          "Energy.Active.Export.Register", "Energy.Active.Import.Register",
          "Energy.Reactive.Export.Register", "Energy.Reactive.Import.Register",
          "Energy.Active.Export.Interval", "Energy.Active.Import.Interval",
          "Energy.Reactive.Export.Interval", "Energy.Reactive.Import.Interval",
          "Power.Active.Export", "Power.Active.Import", "Power.Offered",
          "Power.Reactive.Export", "Power.Reactive.Import", "Power.Factor", "Current.Import",
          "Current.Export", "Current.Offered", "Voltage", "Frequency", "Temperature", "SoC",
          "RPM"]},
        "phase": {"type": "string", "additionalProperties": false, "enum": [
          "L1", "L2", "L3", "N", "L1-N", "L2-N", "L3-N", "L1-L2", "L2-L3", "L3-L1"]},
        "location": {"type": "string", "additionalProperties": false, "enum": [
          "Cable", "EV", "Inlet", "Outlet", "Body"]},
        "unit": {"type": "string", "additionalProperties": false, "enum": [
          "Wh", "kWh", "varh", "kvarh", "W", "kW", "VA", "kVA", "var", "kvar", "A", "V", "K",
          "Celcius", "Celsius", "Fahrenheit", "Percent"]}},
        "additionalProperties": false, "required": ["value"]}}},
      "additionalProperties": false, "required": ["timestamp", "sampledValue"]}}},
  "additionalProperties": false,
  "required": ["connectorId", "meterValue"]
})";

// Samples of four measurands each, as many as fit in 4 KB of payload text.
Json meter_values_payload() {
  // Holds the last payload that fitted, and stays null until the first pass has been accepted.
  Json payload;
  Json samples = Json::array();
  // Has no end condition of its own; the size check returns. A sample takes a little under 490
  // characters, so eight fit in 4096 and the ninth, at i = 8, ends the loop.
  for (int i = 0;; ++i) {
    Json sampled = Json::array();
    for (const char* measurand :
         {"Energy.Active.Import.Register", "Power.Active.Import", "Current.Import", "SoC"}) {
      sampled.push_back({{"value", std::to_string(1000 + i * 37)},
                         {"context", "Sample.Periodic"},
                         {"measurand", measurand},
                         {"location", "Outlet"},
                         {"unit", "Wh"}});
    }
    // The minute is 10 + i, so it has two digits from the start and the timestamps run from 12:10
    // to 12:17. It would stop being a valid minute from i = 50, far beyond where the size limit
    // ends the loop.
    samples.push_back({{"timestamp", "2024-05-01T12:" + std::to_string(10 + i) + ":00Z"},
                       {"sampledValue", sampled}});
    // Copies samples instead of moving it, because the next pass appends to the same array.
    Json longer = {{"connectorId", 1}, {"transactionId", 4711}, {"meterValue", samples}};
    if (dcf::toolbox::dump_json_compact(longer).size() > 4096) {
      return payload;
    }
    // Reached only when the text fits, so the return above hands back the previous payload and not
    // the one that went over the limit.
    payload = std::move(longer);
  }
}

void BM_ValidatePayload(benchmark::State& state) {
  const dcf::testing::TempDir root("ocpp_bench");
  // The path follows from the call below: version "1.6" goes with the directory v16, and the
  // action MeterValues with the file name. Changing one of them means changing the other.
  root.write("v16/schemas/MeterValues.json", METER_VALUES_SCHEMA);
  dcf::ocpp::set_schema_root(root.path());
  // The payload is built once, outside the loop, so that neither making it nor reading its text
  // counts as validation time.
  dcf::ocpp::Call call{"1", "MeterValues", meter_values_payload()};
  dcf::ocpp::validate_payload(call, "1.6");  // reads the schema once
  for (auto _ : state) {
    dcf::ocpp::validate_payload(call, "1.6");
  }
  // The rate refers to the payload's compact text, although validation works on the document; the
  // floor counts its bytes in the same way, which keeps the two rates comparable.
  state.SetBytesProcessed(state.iterations() *
                          dcf::toolbox::dump_json_compact(call.payload).size());
}
BENCHMARK(BM_ValidatePayload);

// Every value visited once, its kind looked at, each text's and each member name's length read.
std::size_t visit_every_value(const Json& value) {
  // Starts at one for the value itself. For {"unit": "Wh"} the result is 8: one for the object,
  // four for the key, and one plus two for the text.
  std::size_t seen = 1;
  if (value.is_object()) {
    // Uses iterators because a range-based loop over the object would give the values without
    // their keys. The recursion goes as deep as the document is nested, which is a handful of
    // levels for this payload.
    for (auto member = value.begin(); member != value.end(); ++member) {
      seen += member.key().size() + visit_every_value(member.value());
    }
  } else if (value.is_array()) {
    for (const Json& item : value) {
      seen += visit_every_value(item);
    }
  } else if (value.is_string()) {
    // Taken by reference, so the text is not copied; a copy would add an allocation to what is
    // meant to be the least possible work. Numbers, booleans and nulls match no branch and count
    // one.
    seen += value.get_ref<const std::string&>().size();
  }
  return seen;
}

// The floor: the least a check of the whole payload does.
void BM_VisitEveryValueFloor(benchmark::State& state) {
  // The same generator as in BM_ValidatePayload, so both walk an identical document.
  const Json payload = meter_values_payload();
  for (auto _ : state) {
    // The sum has no meaning of its own; handing it over keeps the compiler from dropping the
    // walk.
    benchmark::DoNotOptimize(visit_every_value(payload));
  }
  state.SetBytesProcessed(state.iterations() * dcf::toolbox::dump_json_compact(payload).size());
}
BENCHMARK(BM_VisitEveryValueFloor);

// Parsing is repeated in each iteration and is also all that the floor does, so what exceeds the
// floor is the building and destruction of the validator. The text comes from the constant, and no
// file access is timed.
void BM_ParseSchemaAndBuildValidator(benchmark::State& state) {
  for (auto _ : state) {
    dcf::ocpp::SchemaValidator validator(dcf::toolbox::parse_json(METER_VALUES_SCHEMA));
    // Passing the address makes the object count as used without needing a payload to check.
    benchmark::DoNotOptimize(&validator);
  }
}
BENCHMARK(BM_ParseSchemaAndBuildValidator);

// The floor: reading the schema's text.
void BM_ParseSchemaFloor(benchmark::State& state) {
  for (auto _ : state) {
    // The parsed document is a temporary, so its destruction is timed too.
    benchmark::DoNotOptimize(dcf::toolbox::parse_json(METER_VALUES_SCHEMA));
  }
}
BENCHMARK(BM_ParseSchemaFloor);

// The two pairs stay separate because a schema is read once and then serves many messages: the
// first covers the cost for each message, the second the cost of setting up.
DCF_BENCH_FLOOR(BM_ValidatePayload, BM_VisitEveryValueFloor);
DCF_BENCH_FLOOR(BM_ParseSchemaAndBuildValidator, BM_ParseSchemaFloor);

}  // namespace
