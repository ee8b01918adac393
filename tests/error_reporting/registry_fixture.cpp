#include "tests/error_reporting/registry_fixture.hpp"

#include <algorithm>

#include "error_reporting/crash_report_request.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::error_reporting::testing {

using dcf::testing::RedisPair;

namespace {
constexpr std::string_view END = "end of requests";
}

Timestamp at(int second) {
  using namespace std::chrono;
  return {sys_days{year{2026} / 1 / 1} + microseconds{seconds{second}}, minutes{0}};
}

bool logged_with_error(const dcf::testing::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.level == log::ERROR && line.message.size() > text.size() + 1 &&
        line.message.starts_with(text + "\n")) {
      return true;
    }
  }
  return false;
}

void Registry::SetUp() {
  // The logging service sets a logger's level when it first gives it out: before any capture.
  for (const char* name : {"ErrorHandler", "CrashReportCommand"}) {
    log::LogHandler::instance().get_logger(name);
  }
  RedisPair::get().flush_all();
  ErrorHandler::configure({.volatile_sock = RedisPair::get().volatile_socket(),
                           .persistent_sock = RedisPair::get().persistent_socket()});
}

void Registry::TearDown() {
  ErrorHandler::configure({});
}

std::string Registry::put(int conn_id, const ErrorData& record) const {
  const std::string key = "error:" + std::to_string(conn_id) + ":" + record.uuid;
  persistent.hset(key, record.to_dict(), {.conversion = false});
  return key;
}

std::vector<std::string> Registry::seed(int conn_id, int count, int first_second) const {
  std::vector<std::string> out;
  redis_utils::Pipeline batch = persistent.pipeline(false);
  for (int i = 0; i < count; ++i) {
    ErrorData record("seed-" + std::to_string(first_second + i), ErrorCode::METER, "seeded");
    record.creation_timestamp = at(first_second + i);
    out.push_back("error:" + std::to_string(conn_id) + ":" + record.uuid);
    std::vector<std::string> args = {"HSET", out.back()};
    const Json fields = record.to_dict();
    for (const auto& [field, value] : fields.items()) {
      args.push_back(field);
      args.push_back(value.get<std::string>());
    }
    const std::vector<std::string_view> views(args.begin(), args.end());
    batch.command(views);
  }
  batch.execute();
  return out;
}

std::vector<std::string> Registry::keys(int conn_id) const {
  std::vector<std::string> out = persistent.keys("error:" + std::to_string(conn_id) + ":*");
  std::sort(out.begin(), out.end());
  return out;
}

Json Registry::hash(const std::string& key) const {
  return persistent.pipeline(false).hgetall(key).execute().front();
}

ReportRequests::ReportRequests(const redis_utils::RedisInterface& ri, int conn_id)
    : _ri(ri),
      _channel(CrashReportCommand::one_shot_channel(conn_id)),
      _sub(ri.subscribe_to_channel(_channel)) {}

std::vector<std::string> ReportRequests::take() {
  // A marker published after the fact ends the wait without guessing at time-outs.
  _ri.publish(_channel, std::string(END));
  std::vector<std::string> out;
  for (int waits = 0; waits < 50; ++waits) {
    auto message = _sub.get_message(0.1);
    if (!message) {
      continue;  // a dropped confirmation, or nothing yet
    }
    if (message->data == END) {
      return out;
    }
    out.push_back(message->data);
  }
  ADD_FAILURE() << "the end marker never arrived";
  return out;
}

}  // namespace dcf::error_reporting::testing
