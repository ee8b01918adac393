// One pass of the idle state (an unlocked connector without a car: the lock setting read from the
// persistent server, the pilot state read from memory) against the least that pass must do: the
// bytes of the same GET written on a socket of the persistent server and its answer's bytes read
// back (bench/raw_redis.hpp). Both run alternately in one loop, so that load on the machine
// weighs on both alike; the counter ratio is the pass's time over the bare time.
#include <benchmark/benchmark.h>

#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"

#include <chrono>

#include "cloudiot/backlog.hpp"
#include "error_reporting/handler.hpp"
#include "log/logger.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/tstates/tidle.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace {

using dcf::testing::RedisPair;

void BM_Paired_IdlePass(benchmark::State& state) {
  const auto& pair = RedisPair::get();
  dcf::authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  dcf::system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
  dcf::cloudiot::Backlog::configure(pair.persistent_socket());
  dcf::ocpp16::BroadcastHandler::configure(pair.persistent_socket());
  dcf::evse::testing::fresh_charging_store();
  // The pass's two lines go to the log queue in the station; here they are kept off the console.
  dcf::log::get_logger("TIdle").set_level(dcf::log::WARNING);

  dcf::evse::Charge charge(0);
  charge.set_control_pilot(12.0);
  dcf::testing::DeviceCalls calls;
  dcf::evse::whitebeet::WhitebeetFlags flags(pair.volatile_socket());
  dcf::testing::FakeCommModule wb(flags, calls);
  dcf::testing::FakePowerStage power_stage(calls);
  dcf::evse::PowerOutput output(power_stage, charge);
  dcf::evse::tstates::TIdle idle({wb, power_stage, output, charge, 0});
  idle.step();  // the request of the stay

  dcf::bench::RawRedis bare(pair.persistent_socket());
  const dcf::bench::RawRedis::Command read = bare.command({"GET", "cfg:BASIC0.locked"});
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { bare.exchange(read); }, [&] { idle.step(); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_IdlePass)->MinTime(2.0);

}  // namespace
