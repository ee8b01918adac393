// One car announcement through BroadcastHandler against a bare PUBLISH of the same text on the
// same socket of the persistent server. The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::ocpp16::BroadcastHandler;
using dcf::ocpp16::BroadcastMessage;
using dcf::ocpp16::BroadcastMessageType;
using dcf::toolbox::Json;

void BM_Paired_Announcement(benchmark::State& state) {
  const std::string& socket = dcf::testing::RedisPair::get().persistent_socket();
  BroadcastHandler::configure(socket);
  BroadcastHandler& handler = BroadcastHandler::instance();
  redisContext* bare = redisConnectUnix(socket.c_str());
  const BroadcastMessage message{BroadcastMessageType::car_connected,
                                 Json{{"conn_id", 0}, {"evcc_id", "5A:3B:00:11:22:33"}}};
  const std::string text = dcf::toolbox::dump_json(message.to_json());
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        dcf::bench::bare_command(bare, {"PUBLISH", "OCPP:BROADCAST", text});
      },
      [&] { handler.broadcast_message(message); });
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(bare);
}
BENCHMARK(BM_Paired_Announcement);

}  // namespace
