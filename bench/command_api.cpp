// One `call` of the command API (listener, worker pool and a command that does nothing) against
// the bare exchange it is made of, on the same Unix socket: subscribe to a fresh response
// channel, publish the request, a responder thread on its own subscription publishes the
// answer, read it, unsubscribe.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/chargebox.hpp"
#include "bench/bare_redis.hpp"
#include "bench/floor.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::api::ApiCommand;
using dcf::api::ChargeboxApi;
using dcf::api::Json;
using dcf::api::Kwargs;
using dcf::api::Param;
using dcf::testing::RedisPair;

class NoOpCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "NoOpCommand";
  static constexpr std::array<Param, 0> PARAMS{};
  NoOpCommand() : ApiCommand(NAME, Json::object()) {}
  explicit NoOpCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override { return nullptr; }
};

void BM_BarePublishSubscribeRoundTrip(benchmark::State& state) {
  const dcf::bench::BareResponder responder("{}");
  redisContext* sub = dcf::bench::bare_connect();
  redisContext* pub = dcf::bench::bare_connect();
  long n = 0;
  for (auto _ : state) {
    const std::string channel = "bench_res:" + std::to_string(++n);
    dcf::bench::bare_round_trip(sub, pub, channel);
  }
  redisFree(sub);
  redisFree(pub);
}
BENCHMARK(BM_BarePublishSubscribeRoundTrip)->UseRealTime();

void BM_CommandApiCall(benchmark::State& state) {
  ChargeboxApi api;
  api.initialize(
      std::make_unique<dcf::redis_utils::RedisInterface>(RedisPair::get().volatile_socket()));
  api.register_command<NoOpCommand>();
  while (RedisPair::get()
             .volatile_server()
             .command({"PUBSUB", "NUMSUB", "evse_command_req"})
             .find(":1\r\n") == std::string::npos) {
    std::this_thread::yield();  // until the listener is subscribed
  }
  const NoOpCommand no_op;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.call(no_op));
  }
  api.shutdown();
}
BENCHMARK(BM_CommandApiCall)->UseRealTime();

DCF_BENCH_FLOOR(BM_CommandApiCall, BM_BarePublishSubscribeRoundTrip);

}  // namespace
