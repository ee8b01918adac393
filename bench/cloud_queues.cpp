// The cloud link's two queues on the Redis pair, each alternated in one loop with its floor, so
// that load on the machine weighs on both alike (the counter ratio is ours over bare). The
// backlog's write, read (with the rebuild of the command) and delete against the bytes of the same
// RPUSH, LRANGE and LTRIM; the one-shot channel's hand-over from a publish to a read on an event
// loop against the bytes of the same publish (on a channel of the same length) and of the message
// read from a subscription. Bare: written on sockets of their own and the answers' bytes read back
// (bench/raw_redis.hpp).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"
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

using dcf::bench::RawRedis;

void report(benchmark::State& state, const dcf::bench::PairedTimes& times) {
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_BacklogWriteReadDelete(benchmark::State& state) {
  queues();
  c::Backlog& backlog = c::Backlog::instance();
  RawRedis bare(dcf::testing::RedisPair::get().persistent_socket());
  const std::string record = start().get_arg_dict();
  const RawRedis::Command push = bare.command({"RPUSH", "cloud_iot-0:backlog", record});
  const RawRedis::Command read = bare.command({"LRANGE", "cloud_iot-0:backlog", "0", "0"});
  const RawRedis::Command trim = bare.command({"LTRIM", "cloud_iot-0:backlog", "1", "-1"});
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      bare.exchange(push);
                      bare.exchange(read);
                      bare.exchange(trim);
                    },
                    [&] {
                      backlog.write(start(), 0);
                      benchmark::DoNotOptimize(backlog.read(0));
                      backlog.delete_(0);
                    }));
}
BENCHMARK(BM_Paired_BacklogWriteReadDelete)->Unit(benchmark::kMicrosecond);

void BM_Paired_OneShotPublishToRead(benchmark::State& state) {
  queues();
  c::OneShotHandler& handler = c::OneShotHandler::instance();
  const c::command::PatchTwinReportedProperties twin;
  boost::asio::io_context io;
  const std::string& socket = dcf::testing::RedisPair::get().volatile_socket();
  RawRedis subscriber(socket);
  RawRedis publisher(socket);
  const std::string channel = "cloud_iot-9:one_shot";
  const std::string record = twin.get_arg_dict();
  subscriber.command({"SUBSCRIBE", channel});
  const RawRedis::Command publish = publisher.command({"PUBLISH", channel, record});
  const std::size_t message_bytes = RawRedis::request_bytes({"message", channel, record}).size();
  subscriber.receive(message_bytes);
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      publisher.exchange(publish);
                      subscriber.receive(message_bytes);
                    },
                    [&] {
                      handler.write(twin, 0);
                      auto done =
                          boost::asio::co_spawn(io, handler.read(0), boost::asio::use_future);
                      io.restart();
                      io.run();
                      benchmark::DoNotOptimize(done.get());
                    }));
}
BENCHMARK(BM_Paired_OneShotPublishToRead)->Unit(benchmark::kMicrosecond);

}  // namespace
