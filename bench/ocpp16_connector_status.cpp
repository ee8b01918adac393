// One pass of the StatusNotification loop over two connectors whose statuses stand (nothing to
// send) against the bare Redis reads the pass makes: the key "MinimumStatusDuration" and the
// transaction record of the connector with a car and a transaction. The counter overhead_ratio is
// ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "ocpp16/charge_point.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/singleton.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::bench::bare_command;
using dcf::testing::RedisPair;

void BM_Paired_StatusPass(benchmark::State& state) {
  RedisPair::get().flush_all();
  OCPPConfigHandler::configure(RedisPair::get().persistent_socket());
  dcf::system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
  dcf::toolbox::Singleton<OCPPConfigHandler>::reset_instances();
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  auto cp =
      std::make_unique<ChargePoint>(loop.get_executor(), RedisPair::get().persistent_socket(), ca,
                                    ma, ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  ca.set_state(1, ConnectorState::connected);
  ca.set_state(2, ConnectorState::charging);
  cp->tc->add_transaction(1, 7, "TAG-1", false);
  ma.set_readings(Measurand::power_offered, 1, IntegerMap{{dcf::ocpp::v16::Location::outlet, 5}});
  ConnectorStatusManager& csm = *cp->core->connector_status_manager;
  ConnectorStatusManager::LoopState passes;
  for (int i = 0; i < 3; ++i) {  // every status sent: the passes from now on send nothing
    dcf::testing::run_task(loop, csm._notification_pass(passes));
  }
  redisContext* bare = redisConnectUnix(RedisPair::get().persistent_socket().c_str());
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        bare_command(bare, {"HGET", "OCPP:keys", "MinimumStatusDuration"});
        bare_command(bare, {"HGET", "OCPP:transactions", "1"});
      },
      [&] { dcf::testing::run_task(loop, csm._notification_pass(passes)); });
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(bare);
  cp.reset();
}
BENCHMARK(BM_Paired_StatusPass);

}  // namespace
