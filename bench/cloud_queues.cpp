// The cloud link's two queues on the Redis pair. The backlog's write, read (with the rebuild of
// the command) and delete against bare RPUSH, LRANGE and LTRIM on the same socket; the one-shot
// channel's hand-over from a publish to a read on an event loop against a bare publish read by a
// bare subscription.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "bench/bare_redis.hpp"
#include "bench/floor.hpp"
#include "cloudiot/backlog.hpp"
#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace {

namespace c = dcf::cloudiot;

struct Queues {
  Queues() {
    const auto& pair = dcf::testing::RedisPair::get();
    pair.flush_all();
    dcf::toolbox::NumConnectors::setup(
        dir.write("config_static.cfg", "[INTERNAL]\nn_connectors = 1\n").string());
    c::Backlog::configure(pair.persistent_socket());
    c::OneShotHandler::configure(pair.volatile_socket());
    c::OneShotHandler::instance();
  }
  dcf::testing::TempDir dir{"dcf-bench-queues"};
};

Queues& queues() {
  static Queues q;
  return q;
}

const c::command::StartChargeCommand& start() {
  static const c::command::StartChargeCommand command(
      {"0a1b2c3d4e5f6071", *dcf::toolbox::fromisoformat("2024-03-05T07:08:09"), "0a0b0c0d0e0f"});
  return command;
}

void BM_BacklogWriteReadDelete(benchmark::State& state) {
  queues();
  c::Backlog& backlog = c::Backlog::instance();
  for (auto _ : state) {
    backlog.write(start(), 0);
    benchmark::DoNotOptimize(backlog.read(0));
    backlog.delete_(0);
  }
}
BENCHMARK(BM_BacklogWriteReadDelete)->Unit(benchmark::kMicrosecond);

void BM_BareRpushLrangeLtrim(benchmark::State& state) {
  queues();
  redisContext* ctx = redisConnectUnix(dcf::testing::RedisPair::get().persistent_socket().c_str());
  const std::string record = start().get_arg_dict();
  for (auto _ : state) {
    dcf::bench::bare_command(ctx, {"RPUSH", "cloud_iot-0:backlog", record});
    dcf::bench::bare_command(ctx, {"LRANGE", "cloud_iot-0:backlog", "0", "0"});
    dcf::bench::bare_command(ctx, {"LTRIM", "cloud_iot-0:backlog", "1", "-1"});
  }
  redisFree(ctx);
}
BENCHMARK(BM_BareRpushLrangeLtrim)->Unit(benchmark::kMicrosecond);

void BM_OneShotPublishToRead(benchmark::State& state) {
  queues();
  c::OneShotHandler& handler = c::OneShotHandler::instance();
  const c::command::PatchTwinReportedProperties twin;
  boost::asio::io_context io;
  for (auto _ : state) {
    handler.write(twin, 0);
    auto done = boost::asio::co_spawn(io, handler.read(0), boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done.get());
  }
}
BENCHMARK(BM_OneShotPublishToRead)->Unit(benchmark::kMicrosecond);

void BM_BarePublishSubscribe(benchmark::State& state) {
  queues();
  redisContext* sub = dcf::bench::bare_connect();
  redisContext* pub = dcf::bench::bare_connect();
  dcf::bench::bare_command(sub, {"SUBSCRIBE", "bench_one_shot"});
  const std::string record = c::command::PatchTwinReportedProperties().get_arg_dict();
  for (auto _ : state) {
    dcf::bench::bare_command(pub, {"PUBLISH", "bench_one_shot", record});
    void* reply = nullptr;
    redisGetReply(sub, &reply);
    freeReplyObject(reply);
  }
  redisFree(sub);
  redisFree(pub);
}
BENCHMARK(BM_BarePublishSubscribe)->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_BacklogWriteReadDelete, BM_BareRpushLrangeLtrim);
DCF_BENCH_FLOOR(BM_OneShotPublishToRead, BM_BarePublishSubscribe);

}  // namespace
