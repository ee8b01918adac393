// The outbound queue and the transactions cache against the bare commands they stand on, over
// the same socket of the persistent server: enqueue and next with 5 000 entries queued against a
// bare HSET and a bare HKEYS plus HGET, and one keep-alive refresh (a read, and a compare-and-set
// script that writes the new stamp) against the bytes of an HGET plus an HSET of a record of the
// same size written on a socket of their own, their answers' bytes read back
// (bench/raw_redis.hpp). The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <string>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace {

using namespace dcf::ocpp16;
namespace v16 = dcf::ocpp::v16;
using dcf::bench::bare_command;
using dcf::testing::RedisPair;

constexpr int BACKLOG = 5000;

const std::string& socket() {
  return RedisPair::get().persistent_socket();
}

call::StatusNotificationPayload status(std::int64_t connector_id) {
  return call::StatusNotificationPayload(connector_id, v16::ChargePointErrorCode::no_error,
                                         v16::ChargePointStatus::charging);
}

// A fresh queue holding BACKLOG MeterValues behind one StatusNotification of connector 1.
void fill_backlog(OutboundMsgHandler& queue) {
  RedisPair::get().flush_all();
  queue.enqueue(status(1), 1);
  for (int i = 0; i < BACKLOG; ++i) {
    queue.enqueue(call::MeterValuesPayload(2, dcf::toolbox::Json::array(), i), 2);
  }
}

void report(benchmark::State& state, const dcf::bench::PairedTimes& times) {
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_Enqueue(benchmark::State& state) {
  OutboundMsgHandler queue(socket());
  fill_backlog(queue);
  redisContext* bare = redisConnectUnix(socket().c_str());
  const call::MeterValuesPayload payload(2, dcf::toolbox::Json::array(), 7);
  const std::string text =
      dcf::toolbox::dump_json(OCPPMsg{"999999999", outbound_payload(payload), 2, false}.to_json());
  int field = 0;
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      bare_command(bare, {"HSET", "bench:queue", std::to_string(++field), text});
                    },
                    [&] { queue.enqueue(payload, 2); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_Enqueue);

// The replacement rule reads every queued entry: a StatusNotification against one bare HSET.
void BM_Paired_EnqueueStatusNotification(benchmark::State& state) {
  OutboundMsgHandler queue(socket());
  fill_backlog(queue);
  redisContext* bare = redisConnectUnix(socket().c_str());
  const std::string text = dcf::toolbox::dump_json(
      OCPPMsg{"999999999", outbound_payload(status(1)), 1, false}.to_json());
  int field = 0;
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      bare_command(bare, {"HSET", "bench:queue", std::to_string(++field), text});
                    },
                    [&] { queue.enqueue(status(1), 1); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_EnqueueStatusNotification);

void BM_Paired_Next(benchmark::State& state) {
  OutboundMsgHandler queue(socket());
  fill_backlog(queue);
  redisContext* bare = redisConnectUnix(socket().c_str());
  const std::string first = queue.next()->uid;
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      bare_command(bare, {"HKEYS", OutboundMsgHandler::QUEUE});
                      bare_command(bare, {"HGET", OutboundMsgHandler::QUEUE, first});
                    },
                    [&] { benchmark::DoNotOptimize(queue.next()); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_Next);

void BM_Paired_Refresh(benchmark::State& state) {
  RedisPair::get().flush_all();
  dcf::platform::ManualClock clock;  // each refresh a second later, so that each one writes
  const dcf::platform::ScopedClock use(clock);
  dcf::testing::RecordingMeasurer ma;
  TransactionsCacheHandler cache(socket(), ma);
  cache.add_transaction(1, 17, "TAG", false);
  dcf::bench::RawRedis bare(socket());
  const std::string text = cache.get_cached_transaction(1)->to_text();
  const auto read = bare.command({"HGET", TransactionsCacheHandler::TRANSACTIONS, "2"});
  const auto write = bare.command({"HSET", TransactionsCacheHandler::TRANSACTIONS, "2", text});
  // paired_loop's accounting, with the clock moved outside the timed steps.
  using Clock = std::chrono::steady_clock;
  dcf::bench::PairedTimes times;
  for (auto _ : state) {
    clock.advance(1.0);
    const auto t0 = Clock::now();
    bare.exchange(read);
    bare.exchange(write);
    const auto t1 = Clock::now();
    cache.refresh_last_alive(1);
    const auto t2 = Clock::now();
    times.bare += t1 - t0;
    times.ours += t2 - t1;
  }
  if (cache.get_cached_transaction(1)->to_text() == text) {
    state.SkipWithError("the refreshes wrote nothing");
  }
  report(state, times);
}
BENCHMARK(BM_Paired_Refresh);

}  // namespace
