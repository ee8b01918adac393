#include "task_monitor/task_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::task_monitor {
namespace {

using redis_utils::Dict;
using redis_utils::Json;
using testing::RedisPair;

class TaskMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisPair::get().flush_all();
    TaskMonitor::configure(RedisPair::get().volatile_socket());
  }
  std::optional<std::string> field(std::string_view hash, std::string_view name) {
    return redis_utils::reply_text(store.client().command({"HGET", hash, name}).get());
  }

  redis_utils::RedisInterface store{RedisPair::get().volatile_socket()};
  platform::ManualClock manual{1'700'000'000.0, 8123.456789012};
  platform::ScopedClock scoped{manual};
  // Set up by the logging service first, so that the capture's level is the one that stays.
  log::Logger& logger = log::LogHandler::instance().get_logger("TaskMonitor");
  testing::LogCapture cap{"TaskMonitor"};
};

TEST_F(TaskMonitorTest, ConfigureRefusesEmptyPathAndKeepsTheStoredOne) {
  try {
    TaskMonitor::configure("");
    FAIL() << "no error";
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "unix_socket_path must be a non-empty string.");
  }
  TaskMonitor monitor;
  monitor.add_task("worker", 30);
  EXPECT_EQ(field("monitor:cfg:timeout", "worker"), "30");
}

TEST_F(TaskMonitorTest, AddTaskWritesTimeoutAndFirstStamp) {
  TaskMonitor monitor;
  monitor.add_task("worker", 30);
  monitor.add_task("half", 2.5);
  monitor.add_task("thirty", 30.0);
  EXPECT_EQ(field("monitor:cfg:timeout", "worker"), "30");
  EXPECT_EQ(field("monitor:cfg:timeout", "half"), "2.5");
  EXPECT_EQ(field("monitor:cfg:timeout", "thirty"), "30.0");
  EXPECT_EQ(field("monitor:task_keepalive", "worker"), "8123.456789012");
  EXPECT_TRUE(cap.contains(log::DEBUG, "Adding task 'worker' ..."));

  manual.advance(5.0);
  monitor.add_task("worker", 60);
  EXPECT_TRUE(cap.contains(log::WARNING, "Task 'worker' already exists."));
  EXPECT_EQ(field("monitor:cfg:timeout", "worker"), "30");
  EXPECT_EQ(field("monitor:task_keepalive", "worker"), "8123.456789012");

  // A stamp alone does not make a task registered.
  monitor.keepalive("stray");
  monitor.add_task("stray", 10);
  EXPECT_EQ(field("monitor:cfg:timeout", "stray"), "10");
  EXPECT_EQ(field("monitor:task_keepalive", "stray"), "8128.456789012");
}

TEST_F(TaskMonitorTest, RemoveTask) {
  TaskMonitor monitor;
  monitor.keepalive("ghost");
  monitor.remove_task("ghost");
  EXPECT_TRUE(cap.contains(log::DEBUG, "Removing task 'ghost' ..."));
  EXPECT_TRUE(cap.contains(log::WARNING, "Task 'ghost' does not exist."));
  EXPECT_TRUE(field("monitor:task_keepalive", "ghost"));

  monitor.add_task("worker", 30);
  monitor.remove_task("worker");
  EXPECT_FALSE(field("monitor:cfg:timeout", "worker"));
  EXPECT_FALSE(field("monitor:task_keepalive", "worker"));
  monitor.keepalive("worker");
  EXPECT_FALSE(field("monitor:cfg:timeout", "worker"));
  EXPECT_TRUE(field("monitor:task_keepalive", "worker"));
}

TEST_F(TaskMonitorTest, KeepaliveStampsFollowTheMonotonicClock) {
  TaskMonitor monitor;
  monitor.add_task("worker", 30);
  manual.advance(1.5);
  manual.set_time(1'600'000'000.0);  // the wall clock set back changes nothing
  monitor.keepalive("worker");
  EXPECT_EQ(field("monitor:task_keepalive", "worker"), "8124.956789012");
  EXPECT_TRUE(cap.contains(log::DEBUG, "Keepalive updated for task 'worker': 8124.956789012"));
}

TEST_F(TaskMonitorTest, KeepaliveLogsAnUnreachableServer) {
  TaskMonitor::configure("/nonexistent/redis.sock");
  TaskMonitor broken;
  EXPECT_NO_THROW(broken.keepalive("worker"));
  bool logged = false;
  for (const auto& line : cap.lines()) {
    logged |= line.level == log::ERROR &&
              line.message.starts_with("Failed to update keepalive for worker: Error ");
  }
  EXPECT_TRUE(logged);
  EXPECT_THROW(broken.add_task("worker", 30), dcf::ConnectionError);
}

// Once the process's stop is asked for, a server that answers still takes the records (a removal
// tells the reader outside that the task ended on purpose), while a stalled one is given up
// (the connection layer's tests show the grace's own deadline).
TEST_F(TaskMonitorTest, AtTheStopAnAnsweringServerTakesTheRecordsAndAStalledOneIsGivenUp) {
  platform::stop_request::raise();
  struct Clear {
    ~Clear() { platform::stop_request::clear(); }
  } clear;
  TaskMonitor answering;
  answering.add_task("worker", 30);
  answering.keepalive("worker");
  EXPECT_EQ(field("monitor:cfg:timeout", "worker"), "30");
  answering.remove_task("worker");
  EXPECT_FALSE(field("monitor:task_keepalive", "worker"));

  testing::RedisServer server("stalled", false);
  server.start();
  TaskMonitor::configure(server.socket_path());
  TaskMonitor stalled;
  ASSERT_TRUE(dcf::testing::stop_process(server.pid()));
  struct Resume {
    pid_t pid;
    ~Resume() { dcf::testing::signal_process(pid, SIGCONT); }
  } resume{server.pid()};
  try {
    stalled.remove_task("worker");
    FAIL() << "answered";
  } catch (const dcf::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Timeout reading from socket");
  }
  stalled.keepalive("worker");
  EXPECT_TRUE(cap.contains(log::ERROR,
                           "Failed to update keepalive for worker: Timeout reading from socket"));
}

TEST_F(TaskMonitorTest, ReadsDecodeNamesAndValues) {
  TaskMonitor writer;
  EXPECT_TRUE(writer.get_timeout_cfg().empty());
  EXPECT_TRUE(writer.get_keepalives().empty());
  writer.add_task("42", 30);
  writer.add_task("worker", 2.5);
  TaskMonitor reader;
  EXPECT_EQ(reader.get_timeout_cfg(), (Dict{{42, 30}, {"worker", 2.5}}));
  EXPECT_EQ(reader.get_keepalives(), (Dict{{42, 8123.456789012}, {"worker", 8123.456789012}}));

  // An object keeps the server it was made with.
  TaskMonitor::configure(RedisPair::get().persistent_socket());
  TaskMonitor other_server;
  other_server.add_task("elsewhere", 1);
  EXPECT_FALSE(field("monitor:cfg:timeout", "elsewhere"));
  writer.add_task("here", 1);
  EXPECT_TRUE(field("monitor:cfg:timeout", "here"));
}

}  // namespace
}  // namespace dcf::task_monitor
