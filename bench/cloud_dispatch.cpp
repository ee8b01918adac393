// A direct method's round trip through the station's dispatch (device client, dispatch, worker,
// a handler that answers at once, and back) against the hub simulator's bare round trip (a device
// answering from a plain MQTT client on a broker of the same simulator program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "bench/floor.hpp"
#include "bench/hub_device.hpp"
#include "tests/cloudiot/link/link_world.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dcf::cloudiot::testing::DEVICES;
using dcf::cloudiot::testing::LinkWorld;

struct Pong : dcf::cloudiot::DirectMethod {
  Pong() : DirectMethod("Pong") {}
  dcf::toolbox::Json _execute(const dcf::toolbox::Json&, int) override {
    return {{"status", 200}, {"payload", "pong"}};
  }
};

// The station's link on the link world's simulator, connected; closed again on its loop, as the
// link's tests close it.
struct Station {
  Station() : world(LinkWorld::get()) {
    dcf::cloudiot::CloudIoTHandler::add_direct_method("ping", std::make_shared<Pong>());
    loop.run([this]() -> asio::awaitable<void> {
      world.handler.open_link(co_await asio::this_coro::executor);
      co_await world.handler.start_cloud();
    }());
  }
  ~Station() {
    loop.run([this]() -> asio::awaitable<void> {
      world.handler.close_link();
      co_return;
    }());
  }
  LinkWorld& world;
  dcf::testing::LoopThread loop;
};

// A simulator of its own with a device that answers every method at once.
struct Bare {
  Bare() : responder([this] { device.answer_methods(stop, "\"pong\""); }) {}
  ~Bare() {
    stop = true;
    responder.join();
  }
  dcf::bench::HubDevice device;
  std::atomic<bool> stop{false};
  std::thread responder;
};

// Each run builds its own link and simulator and takes them down before it returns: objects kept
// until the program's exit would be destroyed after the link world they run on.
void BM_StationDispatch(benchmark::State& state) {
  Station station;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        station.world.hub.call(DEVICES[0], "runcommand", R"({"method": "ping"})", 10));
  }
}
BENCHMARK(BM_StationDispatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareRoundTrip(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        bare.device.hub.call("bench", "runcommand", R"({"method": "ping"})", 10));
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_StationDispatch, BM_BareRoundTrip);

}  // namespace
