// A direct method's round trip through the IoT hub simulator (control socket, the simulator's own
// client, the broker, a device answering at once, and back) against a bare publish-and-receive
// round trip of that device on the same broker. Their ratio is what the simulator adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"
#include "tests/fixtures/hub_simulator.hpp"

namespace {

namespace hp = dcf::cloudiot::hub_protocol;
using namespace std::chrono_literals;

const std::string& KEY = dcf::testing::TEST_KEY_A;

struct World {
  World() : hub({{"bench", KEY}}, ca) {
    dcf::testing::BareMqttClient::Options o;
    o.uri = hub.uri("bench");
    o.client_id = "bench";
    o.username = hp::device_user_name("localhost", "bench");
    o.password = hp::make_sas_token(hp::token_resource("localhost", "bench"), KEY,
                                    static_cast<std::int64_t>(std::time(nullptr)) + 3600);
    o.ca_file = ca.ca();
    device = std::make_unique<dcf::testing::BareMqttClient>(o);
    if (device->connect() != 0 || !device->subscribe(std::string(hp::METHOD_REQUESTS), 0) ||
        !device->subscribe("$iothub/bench/#", 0)) {
      throw std::runtime_error("the bench device did not connect");
    }
  }
  dcf::testing::TestCa ca;
  dcf::testing::HubSimulator hub;
  std::unique_ptr<dcf::testing::BareMqttClient> device;
};

World& world() {
  static World w;
  return w;
}

void BM_MethodRoundTrip(benchmark::State& state) {
  World& w = world();
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop) {
      const auto request = w.device->next(100ms);
      if (!request) {
        continue;
      }
      if (const auto topic = hp::parse_method_request_topic(request->topic)) {
        w.device->publish(hp::method_response_topic(200, topic->rid), "{}", 0);
      }
    }
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.hub.call("bench", "ping", "{}", 10));
  }
  stop = true;
  responder.join();
}
BENCHMARK(BM_MethodRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePublishReceive(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.device->publish("$iothub/bench/echo", "{}", 0);
    benchmark::DoNotOptimize(w.device->next(10s));
  }
}
BENCHMARK(BM_BarePublishReceive)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
