// The cloud thread against the hub simulator: the time from enqueue to the hub's record with the
// link idle, as a multiple of the drain loops' 1 s pass; and, over a quiet minute with one
// connector online, the memory the running link adds and its share of one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/cpu_time.hpp"
#include "bench/process_usage.hpp"
#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/link_state.hpp"
#include "cloudiot/thread.hpp"
#include "tests/cloudiot/link/link_world.hpp"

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

// Each run starts its own thread and stops it before it returns: a thread kept until the
// program's exit would be stopped after the link world it runs on is gone.
void BM_EnqueueToHubInPasses(benchmark::State& state) {
  Running r;
  std::size_t sent = r.world.hub.messages(DEVICES[0]).size();
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    dcf::cloudiot::command::StartChargeCommand(
        {"bench", *dcf::toolbox::fromisoformat("2024-03-05T07:08:09")})
        .enqueue(0);
    r.world.hub.wait_messages(++sent, DEVICES[0], 10);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    // A moment apart, so that each enqueue finds the loop anywhere in its pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (sent % 7)));
  }
}
BENCHMARK(BM_EnqueueToHubInPasses)->UseManualTime()->Iterations(20)->Unit(benchmark::kSecond);

void BM_QuietMinute(benchmark::State& state) {
  Running r;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    std::this_thread::sleep_for(60s);
    state.counters["cpu_share_percent"] = (process_cpu_seconds() - cpu_start) / 60.0 * 100.0;
  }
  state.counters["added_rss_kib"] = static_cast<double>(dcf::bench::resident_kib() - r.rss_before);
}
BENCHMARK(BM_QuietMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
