// One get_state of the command client, answered by a charging process object's command listener
// on the same server, against the bare exchange it is made of: a requester context subscribes to
// a fresh answer channel, publishes the request and reads the answer that a responder thread (two
// contexts of its own) publishes, then unsubscribes. Both run alternately in one loop; the
// counter ratio is the client's time over the bare time.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <string>
#include <thread>

#include "bench/paired.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/api/evse_api.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/api/evse_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace {

using dcf::testing::RedisPair;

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

// Answers every message on "bench_req" (its text: the answer channel) with one publish.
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
        command(_pub, {"PUBLISH", channel, "\"TIdle\""});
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

void BM_Paired_GetState(benchmark::State& state) {
  const auto& pair = RedisPair::get();
  dcf::authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  dcf::evse::testing::fresh_charging_store();

  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage power_stage(calls);
  dcf::evse::Evse evse(power_stage, 0,
                       {pair.volatile_socket(), [&calls](dcf::evse::whitebeet::WhitebeetFlags& f) {
                          return std::unique_ptr<dcf::evse::comm_module::CommModule>(
                              new dcf::testing::FakeCommModule(f, calls));
                        }});
  dcf::evse::EvseCommandAccess::set_state(evse, "TIdle");
  auto listener = dcf::evse::EvseCommandAccess::command_listener(evse);
  listener.start();
  dcf::evse::api::testing::wait_for_subscribers("evse_command_req-0", 1);
  const dcf::evse::api::EvseApi api;

  BareResponder responder;
  redisContext* sub = connect();
  redisContext* pub = connect();
  long n = 0;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        const std::string channel = "bench_res:" + std::to_string(++n);
        command(sub, {"SUBSCRIBE", channel});
        command(pub, {"PUBLISH", "bench_req", channel});
        void* reply = nullptr;
        redisGetReply(sub, &reply);
        freeReplyObject(reply);
        command(sub, {"UNSUBSCRIBE", channel});
      },
      [&] { benchmark::DoNotOptimize(api.get_state(0)); });
  redisFree(sub);
  redisFree(pub);
  listener.stop();
  listener.join();
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_GetState)->MinTime(2.0)->UseRealTime();

}  // namespace
