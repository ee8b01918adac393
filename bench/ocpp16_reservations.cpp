// The reservation check that the StatusNotification loop makes for every available connector,
// is_reserved, with 10 stored reservations, against one bare HGETALL of the hash and the JSON
// parse of its values (overhead_ratio is ours over bare); and the delay from the answer to a
// TriggerMessage to the start of the send it asked for, over the 1 s it should be (delay_ratio).
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "ocpp16/charge_point.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::testing::RedisPair;

void BM_Paired_IsReserved(benchmark::State& state) {
  RedisPair::get().flush_all();
  OCPPConfigHandler::configure(RedisPair::get().persistent_socket());
  dcf::system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
  dcf::toolbox::Singleton<OCPPConfigHandler>::reset_instances();
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{10};
  dcf::testing::RecordingMeasurer ma;
  auto cp =
      std::make_unique<ChargePoint>(loop.get_executor(), RedisPair::get().persistent_socket(), ca,
                                    ma, ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 10});
  for (std::int64_t k = 1; k <= 10; ++k) {
    cp->reservation->store().add_reservation(
        {k, "2099-01-01T00:00:00Z", "TAG-" + std::to_string(k), 100 + k, std::nullopt});
  }
  redisContext* bare = redisConnectUnix(RedisPair::get().persistent_socket().c_str());
  std::int64_t reserved = 0;
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        redisReply* reply = static_cast<redisReply*>(
            redisCommand(bare, "HGETALL %s", ReservationsHandler::RESERVATIONS_HASH.data()));
        for (std::size_t i = 1; i < reply->elements; i += 2) {
          benchmark::DoNotOptimize(dcf::toolbox::parse_json(
              std::string_view(reply->element[i]->str, reply->element[i]->len)));
        }
        freeReplyObject(reply);
      },
      [&] { reserved += cp->reservation->is_reserved(10) ? 1 : 0; });
  if (reserved != static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("connector 10 not reserved");
  }
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(bare);
  cp.reset();
}
BENCHMARK(BM_Paired_IsReserved);

void BM_TriggerDelay(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context loop;
  RemoteTrigger trigger([] { return std::int64_t{2}; });
  std::optional<Clock::time_point> started;
  trigger.add_trigger_func("Heartbeat",
                           {"heartbeat",
                            [&](std::optional<std::int64_t>) -> boost::asio::awaitable<void> {
                              started = Clock::now();
                              co_return;
                            }},
                           false, std::nullopt);
  Clock::duration total{};
  for (auto _ : state) {
    started.reset();
    dcf::testing::run_task(loop, trigger.on_trigger_message({"Heartbeat"}));
    const Clock::time_point answered = Clock::now();
    loop.restart();
    loop.run();
    total += *started - answered;
  }
  state.counters["delay_ratio"] = std::chrono::duration<double>(total).count() /
                                  static_cast<double>(state.iterations()) / TRIGGER_DELAY;
}
BENCHMARK(BM_TriggerDelay)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
