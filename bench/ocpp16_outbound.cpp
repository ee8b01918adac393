// The outbound queue and the transactions cache against the bare commands they stand on, over
// the same socket of the persistent server: enqueue and next with 5 000 entries queued against a
// bare HSET and a bare HKEYS plus HGET, and one keep-alive refresh against a bare HGET plus HSET.
// The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <string>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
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
  redisContext* bare = redisConnectUnix(socket().c_str());
  const std::string text = cache.get_cached_transaction(1)->to_text();
  report(state,
         dcf::bench::paired_loop(
             state,
             [&] {
               bare_command(bare, {"HGET", TransactionsCacheHandler::TRANSACTIONS, "2"});
               bare_command(bare, {"HSET", TransactionsCacheHandler::TRANSACTIONS, "2", text});
             },
             [&] { cache.refresh_last_alive(1); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_Refresh);

}  // namespace
