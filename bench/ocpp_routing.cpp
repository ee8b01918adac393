// The endpoint's incoming side: route_message of a RemoteStartTransaction with a charging profile
// to a handler that answers at once (validation both ways, key conversion, the request record,
// the answer written to the in-memory connection), against unpack and to_json of the same
// request and answer frames.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "bench/floor.hpp"
#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace dcf::ocpp;
using namespace dcf::ocpp::v16;

// Shaped like the 1.6 RemoteStartTransaction request.
const char* const REQUEST_SCHEMA = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "title": "RemoteStartTransactionRequest",
  "type": "object",
  "properties": {
    "connectorId": {"type": "integer"},
    "idTag": {"type": "string", "maxLength": 20},
    "chargingProfile": {"type": "object", "properties": {
      "chargingProfileId": {"type": "integer"},
      "transactionId": {"type": "integer"},
      "stackLevel": {"type": "integer", "minimum": 0},
      "chargingProfilePurpose": {"type": "string",
        "enum": ["ChargePointMaxProfile", "TxDefaultProfile", "TxProfile"]},
      "chargingProfileKind": {"type": "string", "enum": ["Absolute", "Recurring", "Relative"]},
      "recurrencyKind": {"type": "string", "enum": ["Daily", "Weekly"]},
      "validFrom": {"type": "string", "format": "date-time"},
      "validTo": {"type": "string", "format": "date-time"},
      "chargingSchedule": {"type": "object", "properties": {
        "duration": {"type": "integer"},
        "startSchedule": {"type": "string", "format": "date-time"},
        "chargingRateUnit": {"type": "string", "enum": ["A", "W"]},
        "chargingSchedulePeriod": {"type": "array", "items": {"type": "object", "properties": {
          "startPeriod": {"type": "integer"},
          "limit": {"type": "number", "multipleOf": 0.1},
          "numberPhases": {"type": "integer"}},
          "additionalProperties": false, "required": ["startPeriod", "limit"]}},
        "minChargingRate": {"type": "number", "multipleOf": 0.1}},
        "additionalProperties": false,
        "required": ["chargingRateUnit", "chargingSchedulePeriod"]}},
      "additionalProperties": false,
      "required": ["chargingProfileId", "stackLevel", "chargingProfilePurpose",
                   "chargingProfileKind", "chargingSchedule"]}},
  "additionalProperties": false,
  "required": ["idTag"]
})";

// Both schemas forbid extra properties, so the answer that Station gives must be an object with
// the single member status, and "Accepted" is one of its two permitted texts.
const char* const RESPONSE_SCHEMA = R"({"type": "object",
  "properties": {"status": {"type": "string", "enum": ["Accepted", "Rejected"]}},
  "additionalProperties": false, "required": ["status"]})";

// A day of half-hourly limits.
std::string request_frame() {
  // Built as text, since the benchmark starts from a received frame. For i = 0 the entry is
  // startPeriod 0 with limit 10.5; for i = 47 it is startPeriod 84600 with limit 17.5, because 47
  // % 20 is 7. The last period thus ends at 86400, the duration written into the schedule below.
  std::string periods;
  for (int i = 0; i < 48; ++i) {
    // The std::string around the literal is what makes the + legal: the comma prefix is a bare
    // const char*, and two of those cannot be added. The first entry gets an empty prefix, so no
    // comma precedes it.
    periods += (i == 0 ? "" : ",") + std::string(R"({"startPeriod":)") + std::to_string(i * 1800) +
               R"(,"limit":)" + std::to_string(10 + i % 20) + ".5" + R"(,"numberPhases":3})";
  }
  return R"([2,"5f0c7c1e-4b3a-4d2e-9f10-0a1b2c3d4e5f","RemoteStartTransaction",{"connectorId":1,)"
         R"("idTag":"04A2B3C4D5E6F7","chargingProfile":{"chargingProfileId":42,"transactionId":7,)"
         R"("stackLevel":1,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)"
         R"("validFrom":"2024-05-01T00:00:00Z","validTo":"2024-05-02T00:00:00Z",)"
         R"("chargingSchedule":{"duration":86400,"startSchedule":"2024-05-01T00:00:00Z",)"
         R"("chargingRateUnit":"A","chargingSchedulePeriod":[)" +
         periods + R"(],"minChargingRate":6.0}}}])";
}

// The endpoint under test, with a single action routed. Its handler does next to no work, so that
// the time measured is that of the routing around it.
class Station : public v16::ChargePoint {
 public:
  Station(asio::any_io_executor loop, std::shared_ptr<Connection> connection)
      : v16::ChargePoint(std::move(loop), "CP-B", std::move(connection)) {
    // Done in the constructor body, when the base is complete and *this can be handed over as a
    // Station.
    route_map = create_route_map(*this);
  }
  static RouteTable<Station> routes() {
    RouteTable<Station> table;
    table.on(Action::RemoteStartTransaction, &Station::on_remote_start);
    return table;
  }

 private:
  // A plain function and not a coroutine: the payload is ready on return, so nothing in the
  // handler suspends route_message.
  call_result::RemoteStartTransactionPayload on_remote_start(
      const call::RemoteStartTransactionPayload& request) {
    // The handler has no other use for the request; this makes the converted profile count as
    // read.
    benchmark::DoNotOptimize(request.charging_profile);
    return call_result::RemoteStartTransactionPayload("Accepted");
  }
};

// Reads the message pointer of each record and stores nothing, so the logged variant pays for
// making and passing on records but not for output.
class Discard : public dcf::log::Handler {
 public:
  void handle(const dcf::log::LogRecord& record) noexcept override {
    benchmark::DoNotOptimize(record.message.data());
  }
};

// Shared body of both routing benchmarks. Schema files, logger and endpoint are set up before the
// timed loop, and the settings that outlive this function are changed again after it.
void route(benchmark::State& state, bool logged) {
  const dcf::testing::TempDir root("ocpp_bench");
  // The request and its answer are validated against separate files, the second named with the
  // suffix Response. Both are written before the first frame is routed.
  root.write("v16/schemas/RemoteStartTransaction.json", REQUEST_SCHEMA);
  root.write("v16/schemas/RemoteStartTransactionResponse.json", RESPONSE_SCHEMA);
  set_schema_root(root.path());
  dcf::log::Logger& log = dcf::log::get_logger("ocpp");
  const auto discard = std::make_shared<Discard>();
  // Without logging the logger keeps the settings it has, so that case measures routing under the
  // default configuration. With it, propagation is off so that Discard is the outlet being
  // measured.
  if (logged) {
    log.add_handler(discard);
    log.set_propagate(false);
    log.set_level(dcf::log::INFO);
  }

  // Declared before the station, and therefore destroyed after it: the station holds this loop's
  // executor and one end of the pair.
  asio::io_context loop;
  dcf::testing::ConnectionPair pair;
  Station station(loop.get_executor(), pair.station());
  const std::string frame = request_frame();
  for (auto _ : state) {
    // Spawning only schedules the coroutine; run() then drives it on this thread until no work is
    // left. With detached, an exception leaving the coroutine is dropped, so a failed routing
    // shows up only through the check of the peer's frames.
    asio::co_spawn(loop, station.route_message(frame), asio::detached);
    loop.run();
    // When run() returns for lack of work the context is stopped. Without the restart, the next
    // run() would return at once and the second iteration would find no answer.
    loop.restart();
    if (pair.peer()->pending().size() != 1) {
      state.SkipWithError("no answer");
      break;
    }
    // Takes the answer away so that the next iteration again expects exactly one frame; left in
    // place, it would make the count two and end the benchmark with an error.
    pair.peer()->take_pending();
  }
  // Reached after the break as well, since the logger is fetched by name and outlives this call: a
  // Discard left behind would affect the benchmarks that run next.
  log.remove_handler(discard.get());
  log.set_propagate(true);
  log.set_level(dcf::log::NOTSET);
  // This function creates nothing under that name, so the root no longer leads to the two schemas
  // written above.
  set_schema_root(root.path() / "gone");
}

void BM_RouteMessage(benchmark::State& state) {
  route(state, false);
}
BENCHMARK(BM_RouteMessage);

// Every frame logged at info level (to an outlet that keeps nothing).
void BM_RouteMessageLogged(benchmark::State& state) {
  route(state, true);
}
BENCHMARK(BM_RouteMessageLogged);

// The floor: the request read, the request and the answer written.
void BM_UnpackAndToJson(benchmark::State& state) {
  const std::string frame = request_frame();
  for (auto _ : state) {
    Frame request = unpack(frame);
    // A reference into request, which must therefore stay alive until the answer has been made.
    const Call& call = std::get<Call>(request);
    benchmark::DoNotOptimize(call.to_json());
    const CallResult answer = call.create_call_result(Json{{"status", "Accepted"}});
    benchmark::DoNotOptimize(answer.to_json());
  }
}
BENCHMARK(BM_UnpackAndToJson);

// Both variants share one floor, so the difference between their ratios is the cost of logging.
DCF_BENCH_FLOOR(BM_RouteMessage, BM_UnpackAndToJson);
DCF_BENCH_FLOOR(BM_RouteMessageLogged, BM_UnpackAndToJson);

}  // namespace
