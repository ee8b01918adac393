// The IoT hub device client on the hub simulator: a message's publish to its acknowledgement
// through the client against a bare Paho publish of the same device on the same broker (ratio);
// the resident memory that each connected client adds; the CPU share of an idle connected
// client over a minute (its library threads included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "bench/process_usage.hpp"
#include "cloudiot/device_client/iothub_device_client.hpp"
#include "cloudiot/hub_protocol/sas_token.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/loop_thread.hpp"

namespace {

namespace dc = dcf::cloudiot::device_client;
namespace hp = dcf::cloudiot::hub_protocol;
using namespace std::chrono_literals;

const std::string& KEY = dcf::testing::TEST_KEY_A;
// Also the number of devices registered at the hub, so client() takes indexes 0 to 7.
constexpr int MEMORY_CLIENTS = 8;

std::vector<dcf::testing::HubDevice> devices() {
  std::vector<dcf::testing::HubDevice> out;
  for (int i = 0; i < MEMORY_CLIENTS; ++i) {
    out.push_back({"bench-" + std::to_string(i), KEY});
  }
  return out;
}

// The order of the members matters: the hub is constructed with the certificate authority, so that
// comes first. The environment is set in the constructor's body because the directory is known
// only once the hub exists, and it is in place before client() can be called.
struct World {
  World() : hub(devices(), ca) {
    ::setenv("environment", "emulator", 1);
    ::setenv("DCF_SIM_HUB_DIR", hub.dir().c_str(), 1);
  }
  std::unique_ptr<dc::IoTHubDeviceClient> client(int i) {
    return dc::IoTHubDeviceClient::create_from_connection_string(
        "HostName=localhost;DeviceId=bench-" + std::to_string(i) + ";SharedAccessKey=" + KEY);
  }
  dcf::testing::TestCa ca;
  dcf::testing::HubSimulator hub;
  dcf::testing::LoopThread loop;
};

World& world() {
  static World w;
  return w;
}

// Connecting and disconnecting stay outside the timed loop. The disconnect also frees the device
// "bench-0" for the benchmarks after this one, which connect under the same identity.
void BM_ClientPublishToAcknowledgement(benchmark::State& state) {
  World& w = world();
  auto c = w.client(0);
  w.loop.run(c->connect());
  for (auto _ : state) {
    w.loop.run(c->send_message(dc::Message(R"({"method": "bench"})")));
  }
  w.loop.run(c->disconnect());
}
// Real time is needed because the benchmark's thread mostly waits for the acknowledgement, and its
// own processor time would leave that wait out.
BENCHMARK(BM_ClientPublishToAcknowledgement)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePahoPublishToAcknowledgement(benchmark::State& state) {
  World& w = world();
  dcf::testing::BareMqttClient::Options o;
  o.uri = w.hub.uri("bench-0");
  o.client_id = "bench-0";
  o.username = hp::device_user_name("localhost", "bench-0");
  // The token expires 3600 s after this moment and is not renewed here, so the run has to fit
  // within the hour.
  o.password = hp::make_sas_token(hp::token_resource("localhost", "bench-0"), KEY,
                                  static_cast<std::int64_t>(std::time(nullptr)) + 3600);
  o.ca_file = w.ca.ca();
  dcf::testing::BareMqttClient bare(o);
  if (bare.connect() != 0) {
    state.SkipWithError("the bare client did not connect");
    return;
  }
  for (auto _ : state) {
    // The payload equals the one the client sends, and QoS 1 makes the broker acknowledge the
    // message; at QoS 0 there would be no acknowledgement to compare with.
    bare.publish("devices/bench-0/messages/events/", R"({"method": "bench"})", 1);
  }
}
BENCHMARK(BM_BarePahoPublishToAcknowledgement)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The vector keeps all the clients alive and connected until the second reading. Growth of 4096
// KiB, for example, gives 4096 / 8 = 512 KiB per client; whatever else the process gains meanwhile
// is counted too.
void BM_ResidentMemoryPerConnectedClient(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const long before = dcf::bench::resident_kib();
    std::vector<std::unique_ptr<dc::IoTHubDeviceClient>> clients;
    for (int i = 0; i < MEMORY_CLIENTS; ++i) {
      clients.push_back(w.client(i));
      w.loop.run(clients.back()->connect());
    }
    state.counters["KiB_per_client"] =
        static_cast<double>(dcf::bench::resident_kib() - before) / MEMORY_CLIENTS;
    for (auto& c : clients) {
      w.loop.run(c->disconnect());
    }
  }
}
// One iteration only: a second would start with memory the first had freed but the process may
// still hold, and would show too little growth.
BENCHMARK(BM_ResidentMemoryPerConnectedClient)->Iterations(1)->UseRealTime();

void BM_IdleConnectedClientCpuShare(benchmark::State& state) {
  World& w = world();
  auto c = w.client(0);
  w.loop.run(c->connect());
  for (auto _ : state) {
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    // The elapsed time is measured because a sleep may overrun its 60 s. With 0.03 s of processor
    // time over 60 s the share is 0.05 percent, where 100 means one core fully busy.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_share_percent"] = 100.0 * (process_cpu_seconds() - cpu) / wall;
  }
  w.loop.run(c->disconnect());
}
BENCHMARK(BM_IdleConnectedClientCpuShare)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

DCF_BENCH_FLOOR(BM_ClientPublishToAcknowledgement, BM_BarePahoPublishToAcknowledgement);

}  // namespace
