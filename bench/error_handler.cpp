// Recording a fault when the connector already holds the most records the registry keeps, so
// that every call also prunes the oldest one: the cost the charging loop pays when it records a
// fault. Real servers of the test fixture on Unix sockets.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::error_reporting::ErrorCode;
using dcf::error_reporting::ErrorData;
using dcf::error_reporting::ErrorHandler;
using dcf::testing::RedisPair;

void fill(const dcf::redis_utils::RedisInterface& persistent, size_t count) {
  dcf::redis_utils::Pipeline batch = persistent.pipeline(false);
  for (size_t i = 0; i < count; ++i) {
    const ErrorData record("seed-" + std::to_string(i), ErrorCode::METER, "seeded");
    const dcf::toolbox::Json fields = record.to_dict();
    std::vector<std::string> args = {"HSET", "error:0:" + record.uuid};
    for (const auto& [field, value] : fields.items()) {
      args.push_back(field);
      args.push_back(value.get<std::string>());
    }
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

}  // namespace
