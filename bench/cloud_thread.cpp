// The cloud thread against the hub simulator: the time from enqueue to the hub's record with the
// link idle, as a multiple of the drain loops' 1 s pass; and, over a quiet minute with one
// connector online, the memory the running link adds and its share of one core.
// The floors, in the same runs: for the hand-over, the same message published at once by a bare
// Paho client to a hub simulator of its own and timed to that hub's record, alternated with ours
// in one loop; for the quiet minute, threads of this process that only wait at the idle link's
// paces (the two drain loops' passes, the MQTT library's send and receive loops), over the same
// minute; the link's own time is the process's less theirs.
#include <MQTTAsync.h>
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/process_usage.hpp"
#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "cloudiot/link_state.hpp"
#include "cloudiot/thread.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "toolbox/event.hpp"

namespace {

using namespace std::chrono_literals;
using dcf::cloudiot::CloudIoTHandler;
using dcf::cloudiot::testing::DEVICES;
using dcf::cloudiot::testing::LinkWorld;

// The link world with the station's pauses, one connector's device refused so that only one is
// online, and the thread running.
struct Running {
  Running() : world(LinkWorld::get()) {
    dcf::cloudiot::LinkSettings settings = CloudIoTHandler::settings();
    settings.drain_pause = 1s;
    settings.connect_pause = 60s;
    CloudIoTHandler::set_settings(settings);
    world.hub.control({"fault", DEVICES[1], "refuse", "on"});
    rss_before = dcf::bench::resident_kib();
    thread.start();
    const dcf::cloudiot::LinkState state(dcf::testing::RedisPair::get().volatile_socket());
    while (!state.all_connected(1)) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Running() {
    thread.stop();
    thread.join();
    world.hub.control({"fault", DEVICES[1], "clear"});
  }
  LinkWorld& world;
  dcf::cloudiot::CloudThread thread;
  long rss_before = 0;
};

// A smoke run (bench/run-all --smoke) only shows that the program runs: a short window, a few
// hand-overs.
const bool SMOKE = std::getenv("DCF_BENCH_SMOKE") != nullptr;
const auto QUIET = SMOKE ? std::chrono::seconds(2) : std::chrono::seconds(60);

// The device of the floor's own hub.
const std::string BARE_DEVICE = "dev-bare";

// A bare Paho client connected as BARE_DEVICE to `hub`: publishes a message and waits for the
// broker's acknowledgement (QoS 1), as the link sends its events.
class BarePublisher {
 public:
  BarePublisher(const dcf::testing::HubSimulator& hub, const dcf::testing::TestCa& ca) {
    namespace hp = dcf::cloudiot::hub_protocol;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTAsync_createWithOptions(&_client, hub.uri(BARE_DEVICE).c_str(), BARE_DEVICE.c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
      throw std::runtime_error("bare client: not made");
    }
    const std::string user = hp::device_user_name("localhost", BARE_DEVICE);
    const std::string token =
        hp::make_sas_token(hp::token_resource("localhost", BARE_DEVICE), dcf::testing::TEST_KEY_A,
                           std::time(nullptr) + 3600);
    const std::string trust = ca.ca();
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = trust.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.ssl = &ssl;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.keepAliveInterval = 60;
    opts.cleansession = 1;
    opts.username = user.c_str();
    opts.password = token.c_str();
    opts.context = this;
    opts.onSuccess = [](void* self, MQTTAsync_successData*) {
      static_cast<BarePublisher*>(self)->done(true);
    };
    opts.onFailure = [](void* self, MQTTAsync_failureData*) {
      static_cast<BarePublisher*>(self)->done(false);
    };
    if (MQTTAsync_connect(_client, &opts) != MQTTASYNC_SUCCESS || !wait_done()) {
      MQTTAsync_destroy(&_client);
      throw std::runtime_error("bare client: not connected");
    }
  }
  ~BarePublisher() {
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 1000;
    MQTTAsync_disconnect(_client, &opts);
    MQTTAsync_destroy(&_client);
  }
  BarePublisher(const BarePublisher&) = delete;
  BarePublisher& operator=(const BarePublisher&) = delete;

  void publish(const std::string& topic, const std::string& payload) {
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = this;
    opts.onSuccess = [](void* self, MQTTAsync_successData*) {
      static_cast<BarePublisher*>(self)->done(true);
    };
    opts.onFailure = [](void* self, MQTTAsync_failureData*) {
      static_cast<BarePublisher*>(self)->done(false);
    };
    if (MQTTAsync_send(_client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                       0, &opts) != MQTTASYNC_SUCCESS ||
        !wait_done()) {
      throw std::runtime_error("bare client: not published");
    }
  }

 private:
  void done(bool ok) {
    std::lock_guard lock(_mutex);
    _ok = ok;
    _done = true;
    _changed.notify_all();
  }
  bool wait_done() {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 10s, [&] { return _done; });
    const bool ok = _done && _ok;
    _done = false;
    return ok;
  }

  MQTTAsync _client = nullptr;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  bool _ok = false;
};

// The floor of the quiet minute: threads that only wait, each its period at a time, until the
// end.
class PacedWaits {
 public:
  explicit PacedWaits(const std::vector<std::chrono::milliseconds>& periods) {
    for (const auto period : periods) {
      _threads.emplace_back([this, period] {
        _tids[_slots.fetch_add(1)] = static_cast<pid_t>(::syscall(SYS_gettid));
        _started.fetch_add(1, std::memory_order_release);
        while (!_stop.wait(period)) {
        }
      });
    }
    while (_started.load() < static_cast<int>(_threads.size())) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~PacedWaits() {
    _stop.set();
    for (std::thread& thread : _threads) {
      thread.join();
    }
  }
  PacedWaits(const PacedWaits&) = delete;
  PacedWaits& operator=(const PacedWaits&) = delete;

  // Their processor seconds so far (the scheduler's statistics).
  double cpu_seconds() const {
    double seconds = 0;
    for (int i = 0; i < _started.load(); ++i) {
      double ns = 0;
      std::ifstream("/proc/self/task/" + std::to_string(_tids[i]) + "/schedstat") >> ns;
      seconds += ns / 1e9;
    }
    return seconds;
  }

 private:
  static constexpr int MAX_THREADS = 8;
  std::atomic<int> _slots{0};
  std::atomic<int> _started{0};
  pid_t _tids[MAX_THREADS] = {};
  dcf::toolbox::Event _stop;
  std::vector<std::thread> _threads;
};

// Each run starts its own thread and stops it before it returns: a thread kept until the
// program's exit would be stopped after the link world it runs on is gone.
void BM_EnqueueToHubInPasses(benchmark::State& state) {
  Running r;
  dcf::testing::HubSimulator bare_hub({{BARE_DEVICE, dcf::testing::TEST_KEY_A}}, r.world.ca);
  BarePublisher bare(bare_hub, r.world.ca);
  std::size_t sent = r.world.hub.messages(DEVICES[0]).size();
  std::size_t bare_sent = 0;
  std::string bare_topic;
  std::string bare_body;
  double floor_total = 0;
  double total = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    dcf::cloudiot::command::StartChargeCommand(
        {"bench", *dcf::toolbox::fromisoformat("2024-03-05T07:08:09")})
        .enqueue(0);
    const auto ours = r.world.hub.wait_messages(++sent, DEVICES[0], 10);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    total += took.count();
    if (bare_topic.empty()) {  // the same topic (its properties) and body as ours
      const std::string topic = ours.back()["topic"].get<std::string>();
      const std::string prefix = dcf::cloudiot::hub_protocol::events_topic_prefix(DEVICES[0]);
      bare_topic = dcf::cloudiot::hub_protocol::events_topic_prefix(BARE_DEVICE) +
                   topic.substr(std::min(prefix.size(), topic.size()));
      bare_body = ours.back()["body"].get<std::string>();
    }
    const auto bare_began = std::chrono::steady_clock::now();
    bare.publish(bare_topic, bare_body);
    bare_hub.wait_messages(++bare_sent, BARE_DEVICE, 10);
    floor_total +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_began).count();
    // A moment apart, so that each enqueue finds the loop anywhere in its pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (sent % 7)));
  }
  state.counters["floor_s"] = floor_total / static_cast<double>(state.iterations());
  state.counters["floor_ratio"] = floor_total > 0 ? total / floor_total : 0;
}
BENCHMARK(BM_EnqueueToHubInPasses)
    ->UseManualTime()
    ->Iterations(SMOKE ? 3 : 20)
    ->Unit(benchmark::kSecond);

void BM_QuietMinute(benchmark::State& state) {
  Running r;
  const long rss_before_floor = dcf::bench::resident_kib();
  // The two drain loops, the MQTT library's send and receive loops.
  const PacedWaits floor({1s, 1s, 1s, 1s});
  const long floor_rss = dcf::bench::resident_kib() - rss_before_floor;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const double floor_start = floor.cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(QUIET);
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double bare = floor.cpu_seconds() - floor_start;
    const double ours = process_cpu_seconds() - cpu_start - bare;
    state.counters["cpu_share_percent"] = ours / window * 100.0;
    state.counters["floor_cpu_share_percent"] = bare / window * 100.0;
    state.counters["floor_ratio"] = bare > 0 ? ours / bare : 0;
  }
  state.counters["added_rss_kib"] =
      static_cast<double>(dcf::bench::resident_kib() - r.rss_before - floor_rss);
}
BENCHMARK(BM_QuietMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
