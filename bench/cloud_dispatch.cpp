// A direct method's round trip through the station's dispatch (device client, dispatch, worker,
// a handler that answers at once, and back) against the hub simulator's bare round trip (a device
// answering from a plain MQTT client on a broker of the same simulator program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <memory>
#include <thread>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"

namespace {

namespace hp = dcf::cloudiot::hub_protocol;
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

// The station's link on the link world's simulator, connected.
struct Station {
  Station() : world(LinkWorld::get()) {
    dcf::cloudiot::CloudIoTHandler::add_direct_method("ping", std::make_shared<Pong>());
    loop.run([this]() -> asio::awaitable<void> {
      world.handler.open_link(co_await asio::this_coro::executor);
      co_await world.handler.start_cloud();
    }());
  }
  LinkWorld& world;
  dcf::testing::LoopThread loop;
};

// A simulator of its own with a device that answers every method at once.
struct Bare {
  Bare() : hub({{"bench", dcf::testing::TEST_KEY_A}}, ca) {
    dcf::testing::BareMqttClient::Options o;
    o.uri = hub.uri("bench");
    o.client_id = "bench";
    o.username = hp::device_user_name("localhost", "bench");
    o.password =
        hp::make_sas_token(hp::token_resource("localhost", "bench"), dcf::testing::TEST_KEY_A,
                           static_cast<std::int64_t>(std::time(nullptr)) + 3600);
    o.ca_file = ca.ca();
    device = std::make_unique<dcf::testing::BareMqttClient>(o);
    if (device->connect() != 0 || !device->subscribe(std::string(hp::METHOD_REQUESTS), 0)) {
      throw std::runtime_error("the bench device did not connect");
    }
    responder = std::thread([this] {
      while (!stop) {
        const auto request = device->next(100ms);
        if (!request) {
          continue;
        }
        if (const auto topic = hp::parse_method_request_topic(request->topic)) {
          device->publish(hp::method_response_topic(200, topic->rid), "\"pong\"", 0);
        }
      }
    });
  }
  ~Bare() {
    stop = true;
    responder.join();
  }
  dcf::testing::TestCa ca;
  dcf::testing::HubSimulator hub;
  std::unique_ptr<dcf::testing::BareMqttClient> device;
  std::atomic<bool> stop{false};
  std::thread responder;
};

void BM_StationDispatch(benchmark::State& state) {
  static Station station;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        station.world.hub.call(DEVICES[0], "runcommand", R"({"method": "ping"})", 10));
  }
}
BENCHMARK(BM_StationDispatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareRoundTrip(benchmark::State& state) {
  static Bare bare;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare.hub.call("bench", "runcommand", R"({"method": "ping"})", 10));
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
