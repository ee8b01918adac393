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

redisContext* connect() {
  return redisConnectUnix(RedisPair::get().volatile_socket().c_str());
}

void command(redisContext* ctx, std::initializer_list<std::string_view> args) {
  const char* argv[4];
  size_t lens[4];
  size_t n = 0;
  for (std::string_view a : args) {
    argv[n] = a.data();
    lens[n++] = a.size();
  }
  freeReplyObject(redisCommandArgv(ctx, static_cast<int>(n), argv, lens));
}

void read_one(redisContext* ctx) {
  void* reply = nullptr;
  redisGetReply(ctx, &reply);
  freeReplyObject(reply);
}

// Answers every message on "bench_req" (its text: the response channel) with one publish.
class BareResponder {
 public:
  BareResponder() : _sub(connect()), _pub(connect()) {
    command(_sub, {"SUBSCRIBE", "bench_req"});
    _thread = std::thread([this] {
      for (;;) {
        void* raw = nullptr;
        if (redisGetReply(_sub, &raw) != REDIS_OK) {
          return;
        }
        auto* reply = static_cast<redisReply*>(raw);
        const std::string channel(reply->element[2]->str, reply->element[2]->len);
        freeReplyObject(reply);
        if (channel == "stop") {
          return;
        }
        command(_pub, {"PUBLISH", channel, "{}"});
      }
    });
  }
  ~BareResponder() {
    redisContext* ctx = connect();
    command(ctx, {"PUBLISH", "bench_req", "stop"});
    redisFree(ctx);
    _thread.join();
    redisFree(_sub);
    redisFree(_pub);
  }

 private:
  redisContext* _sub;
  redisContext* _pub;
  std::thread _thread;
};

void BM_BarePublishSubscribeRoundTrip(benchmark::State& state) {
  BareResponder responder;
  redisContext* sub = connect();
  redisContext* pub = connect();
  long n = 0;
  for (auto _ : state) {
    const std::string channel = "bench_res:" + std::to_string(++n);
    command(sub, {"SUBSCRIBE", channel});
    command(pub, {"PUBLISH", "bench_req", channel});
    read_one(sub);
    command(sub, {"UNSUBSCRIBE", channel});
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

}  // namespace
