// One call of the station to the scripted central system over a loopback websocket (the request
// record converted, validated and sent, the answer taken from the response queue, validated and
// built as its record), against a bare websocket round trip of the same frame texts to the same
// central system.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "bench/floor.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "ocpp/websocket_connection.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/ocpp_websocket.hpp"
#include "tests/fixtures/scripted_central_system.hpp"

namespace {

namespace asio = boost::asio;
using namespace dcf::ocpp;
using namespace dcf::ocpp::v16;
using dcf::testing::ScriptedCentralSystem;
using dcf::toolbox::Json;

using Link = WebSocketConnection<boost::beast::tcp_stream>;

const char* const STAMP = "2024-05-01T12:00:00Z";

call::Payload request(int which) {
  if (which == 0) {
    return call::HeartbeatPayload();
  }
  Json readings = Json::array();
  for (const char* value : {"1500", "230.1", "16.2", "3.5"}) {
    readings.push_back(
        MeterValue(STAMP, {SampledValue(value, ReadingContext::sample_periodic)}).to_field_dict());
  }
  return call::MeterValuesPayload(1, readings, 1);
}

// Runs one task on the loop to its end; the loop also serves the endpoint's receive loop.
void run(asio::io_context& loop, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr failure) {
    done = true;
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
  while (!done) {
    if (loop.stopped()) {
      loop.restart();
    }
    loop.run_one();
  }
}

struct World {
  ScriptedCentralSystem cs;
  asio::io_context loop;
  World() { set_schema_root(DCF_OCPP_SCHEMA_ROOT); }
  dcf::testing::OcppWebSocket open() {
    return dcf::testing::run_task(loop, dcf::testing::open_ocpp_websocket(cs.port(), "CP_1"));
  }
};

void BM_EndpointCall(benchmark::State& state) {
  World world;
  v16::ChargePoint station(world.loop.get_executor(), "CP_1", std::make_shared<Link>(world.open()));
  asio::co_spawn(world.loop, station.start(), asio::detached);
  const call::Payload payload = request(static_cast<int>(state.range(0)));
  auto one_call = [](v16::ChargePoint& station, call::Payload payload) -> asio::awaitable<void> {
    auto calling = station.call(std::move(payload));
    std::optional<call_result::Payload> answer = co_await std::move(calling);
    benchmark::DoNotOptimize(answer);
  };
  for (auto _ : state) {
    run(world.loop, one_call(station, payload));
  }
}

void BM_BareRoundTrip(benchmark::State& state) {
  World world;
  dcf::testing::OcppWebSocket ws = world.open();
  const call::Payload payload = request(static_cast<int>(state.range(0)));
  const std::string frame =
      Call{"0b7e6a52-3c1f-4d6e-9a55-2f0c7f1d8e21", std::string(payload_action(payload)),
           remove_nones(snake_to_camel_case(to_field_dict(payload)))}
          .to_json();
  auto round_trip = [](dcf::testing::OcppWebSocket& ws,
                       const std::string& frame) -> asio::awaitable<void> {
    auto writing = ws.async_write(asio::buffer(frame), asio::use_awaitable);
    co_await std::move(writing);
    boost::beast::flat_buffer buffer;
    auto reading = ws.async_read(buffer, asio::use_awaitable);
    co_await std::move(reading);
    benchmark::DoNotOptimize(buffer);
  };
  for (auto _ : state) {
    run(world.loop, round_trip(ws, frame));
  }
}

DCF_BENCH_FLOOR(BM_EndpointCall, BM_BareRoundTrip);

}  // namespace

// 0: Heartbeat, 1: MeterValues with four readings.
BENCHMARK(BM_BareRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndpointCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
