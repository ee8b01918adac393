// Recording a fault when the connector already holds the most records the registry keeps, so
// that every call also prunes the oldest one: the cost the charging loop pays when it records a
// fault. Real servers of the test fixture on Unix sockets.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "bench/bare_redis.hpp"
#include "bench/floor.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::error_reporting::ErrorCode;
using dcf::error_reporting::ErrorData;
using dcf::error_reporting::ErrorHandler;
using dcf::testing::RedisPair;

// The words of the HSET that stores `record` under `key`.
std::vector<std::string> hset_words(const std::string& key, const ErrorData& record) {
  std::vector<std::string> args = {"HSET", key};
  const dcf::toolbox::Json fields = record.to_dict();
  for (const auto& [field, value] : fields.items()) {
    args.push_back(field);
    args.push_back(value.get<std::string>());
  }
  return args;
}

void fill(const dcf::redis_utils::RedisInterface& persistent, size_t count) {
  dcf::redis_utils::Pipeline batch = persistent.pipeline(false);
  for (size_t i = 0; i < count; ++i) {
    const ErrorData record("seed-" + std::to_string(i), ErrorCode::METER, "seeded");
    const std::vector<std::string> args = hset_words("error:0:" + record.uuid, record);
    const std::vector<std::string_view> views(args.begin(), args.end());
    batch.command(views);
  }
  batch.execute();
}

void BM_AddErrorAtTheCap(benchmark::State& state) {
  RedisPair& servers = RedisPair::get();
  servers.flush_all();
  ErrorHandler::configure(
      {.volatile_sock = servers.volatile_socket(), .persistent_sock = servers.persistent_socket()});
  // The log lines' outlets are not what is measured here.
  for (const char* name : {"ErrorHandler", "CrashReportCommand"}) {
    dcf::log::LogHandler::instance().get_logger(name).set_level(dcf::log::CRITICAL);
  }
  const dcf::redis_utils::RedisInterface persistent(servers.persistent_socket());
  fill(persistent, ErrorHandler::_max_errors);

  ErrorHandler handler;
  for (auto _ : state) {
    handler.add_error(ErrorCode::SLAC, "SLAC failed");
  }
  state.counters["records"] = static_cast<double>(persistent.keys("error:0:*").size());
}
BENCHMARK(BM_AddErrorAtTheCap)->Unit(benchmark::kMillisecond);

// One command of any number of words with hiredis, its reply dropped.
void bare_long_command(redisContext* ctx, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  freeReplyObject(redisCommandArgv(ctx, static_cast<int>(words.size()), argv.data(), lens.data()));
}

// The floor: the Redis work a fault's record at the cap needs at least, with hiredis alone on the
// same registry of records: the new record's HSET, the listing, every listed hash read in one
// pipeline, the DEL of one record. No lock, no parsing or ordering, no report.
void BM_BareStoreListReadAllDeleteOne(benchmark::State& state) {
  RedisPair& servers = RedisPair::get();
  servers.flush_all();
  fill(dcf::redis_utils::RedisInterface(servers.persistent_socket()), ErrorHandler::_max_errors);
  redisContext* ctx = redisConnectUnix(servers.persistent_socket().c_str());
  if (ctx == nullptr || ctx->err != 0) {
    state.SkipWithError("no connection to the persistent server");
    redisFree(ctx);
    return;
  }
  std::vector<std::string> store =
      hset_words("", ErrorData("bare", ErrorCode::SLAC, "SLAC failed"));
  std::vector<std::string> keys;
  size_t n = 0;
  for (auto _ : state) {
    store[1] = "error:0:bare-" + std::to_string(n++);
    bare_long_command(ctx, store);
    keys = dcf::bench::bare_keys(ctx, "error:0:*");
    for (const std::string& key : keys) {
      redisAppendCommand(ctx, "HGETALL %b", key.data(), key.size());
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      void* reply = nullptr;
      redisGetReply(ctx, &reply);
      freeReplyObject(reply);
    }
    dcf::bench::bare_command(ctx, {"DEL", store[1]});
  }
  state.counters["records"] = static_cast<double>(keys.size()) - 1;  // after the DEL
  redisFree(ctx);
}
BENCHMARK(BM_BareStoreListReadAllDeleteOne)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_AddErrorAtTheCap, BM_BareStoreListReadAllDeleteOne);

}  // namespace
