// The car's DC charge parameters through the message process thread on the connector's real
// drivers and simulated devices: the time from the notification queued on the module until the
// pass has sent both set-points to the power stage, its 99th percentile as a multiple of the
// link's 20 ms poll. And the set-points of one DC charge parameters notification sent through the
// connector's output gate (the car's targets kept, the station's limits read, the current
// lowered to them) as a ratio against the two set-points sent straight to the link.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/paired.hpp"
#include "sim/comm_module/car_notifications.hpp"
#include "src/evse/threads/message_process.hpp"
#include "tests/fixtures/connector.hpp"

namespace {

constexpr double LINK_POLL = 0.020;  // seconds

struct Connector final : dcf::testing::ConnectorTest {
  void TestBody() override {}
  using ConnectorTest::charge;
  using ConnectorTest::module;
  using ConnectorTest::output;
  using ConnectorTest::SetUp;
  using ConnectorTest::spi_stm32;
  using ConnectorTest::stop_event;
  using ConnectorTest::TearDown;
  using ConnectorTest::whitebeet;
};

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += fmt::format("{:02x}", b);
  }
  return text;
}

void BM_DcParametersToSetPoints(benchmark::State& state) {
  Connector connector;
  connector.SetUp();
  dcf::evse::threads::MessageProcessThread thread(0, *connector.whitebeet, *connector.output,
                                                  *connector.charge, connector.stop_event);
  // Two frames of other targets in turn, so that each pass sends both set-points.
  std::vector<std::string> frames;
  for (const std::int64_t volts : {400, 401}) {
    dcf::sim::car::DcChargeParameters record{};
    record.max_voltage = dcf::sim::PhysicalValue::whole(500);
    record.max_current = dcf::sim::PhysicalValue::whole(200);
    record.soc = 50;
    record.target_voltage = dcf::sim::PhysicalValue::whole(volts);
    record.target_current = dcf::sim::PhysicalValue::whole(volts - 300);
    frames.push_back(hex_of(dcf::sim::car::encode(record)));
  }
  std::vector<double> samples;
  std::size_t i = 0;
  for (auto _ : state) {
    connector.module({"notify", "0x27", "0x85", frames[i++ % 2]});
    const auto start = std::chrono::steady_clock::now();
    thread._do();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(elapsed);
    state.SetIterationTime(elapsed);
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  state.counters["p50_of_poll"] = at(0.50) / LINK_POLL;
  state.counters["p99_of_poll"] = at(0.99) / LINK_POLL;
  connector.stop_event.set();
  connector.TearDown();
}
BENCHMARK(BM_DcParametersToSetPoints)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Paired_SetPointsThroughTheLimits(benchmark::State& state) {
  Connector connector;
  connector.SetUp();
  connector.charge->register_measures(400.0, 40.0);
  // Targets below the limits, other ones at each call, so that both set-points go out each time
  // (the link does not send a value again).
  int step = 0;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        const int k = step % 2;
        connector.spi_stm32->set_voltage(400.0 + k);
        connector.spi_stm32->set_current(40.0 + k);
      },
      [&] {
        const int k = 2 + step++ % 2;
        benchmark::DoNotOptimize(
            connector.output->follow(std::int64_t{400 + k}, std::int64_t{40 + k}));
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  connector.stop_event.set();
  connector.TearDown();
}
BENCHMARK(BM_Paired_SetPointsThroughTheLimits)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
