#include "system/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/task_monitor.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/config/station_store.hpp"
#include "tests/system/station_fixture.hpp"

namespace dcf::system {
namespace {

using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using dcf::testing::wait_until;

// The lines of several loggers in one sequence, "<logger>: <message>".
class Recorder : public log::Handler {
 public:
  void handle(const log::LogRecord& record) noexcept override {
    try {
      std::lock_guard lock(_mutex);
      _lines.push_back(std::string(record.name) + ": " + std::string(record.text()));
    } catch (...) {
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  // The position of the first line that begins with `start`, or -1.
  long find(const std::string& start) const {
    const auto all = lines();
    const auto at = std::find_if(all.begin(), all.end(),
                                 [&](const std::string& line) { return line.starts_with(start); });
    return at == all.end() ? -1 : at - all.begin();
  }
  size_t count(const std::string& start) const {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

class SystemThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morlan::config::testing::station_store();
    const auto& pair = RedisPair::get();
    pair.flush_all();
    error_reporting::ErrorHandler::configure({pair.volatile_socket(), pair.persistent_socket()});
    task_monitor::TaskMonitor::configure(pair.volatile_socket());
    Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
    sys.write("class/hwmon/hwmon0/name", "cpu_thermal\n");
    sys.write("class/hwmon/hwmon0/temp1_input", "50000\n");
    System::set_sys_root(sys.path());
    tools.add("dmesg");
    tools.add("systemctl", FakeTools::Answer{"active\n"});
    tools.add("shutdown");
    for (const char* name : {"Reboot", "System", "SystemThread"}) {
      log::LogHandler::instance().get_logger(name);  // before the capture sets the level
      captures.push_back(std::make_unique<LogCapture>(name));
      log::get_logger(name).add_handler(recorder);
    }
  }
  void TearDown() override {
    for (const char* name : {"Reboot", "System", "SystemThread"}) {
      log::get_logger(name).remove_handler(recorder.get());
    }
  }
  std::optional<std::string> timeout_of(const char* task) {
    return testing::raw_field(volatile_ri, "monitor:cfg:timeout", task);
  }
  void stop_and_join(SystemThread& thread) {
    thread.stop();
    ASSERT_TRUE(wait_until([&] { return !thread.is_alive(); }));
    thread.join();
  }

  dcf::testing::TempDir sys{"dcf-sys"};
  FakeTools tools;
  std::vector<std::unique_ptr<LogCapture>> captures;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  // The time-zone look-up asks a port where nothing listens, and waits long between attempts.
  SystemThreadOptions fast{std::chrono::milliseconds(10),
                           {.iteration_sleep = std::chrono::hours(1),
                            .sources = {{"https://127.0.0.1:1/json", "timezone"}}}};
};

TEST_F(SystemThreadTest, FirstPassesInOrderThenPausesAndAnOrderlyStop) {
  // A driver failure on the first look: that task removes its entry and ends alone.
  tools.add("dmesg", FakeTools::Answer{
                         "[1.0] brcmf_sdio_rxfail: abort command, terminate frame, send NAK\n"});
  SystemThread thread(fast);
  thread.start();
  ASSERT_TRUE(wait_until([&] { return recorder->count("Reboot: Checking reboot task") >= 3; }));
  const std::vector<long> order = {
      recorder->find("SystemThread: Running SystemThread thread"),
      recorder->find("Reboot: Checking reboot task"),
      recorder->find("System: Checking kernel error"),
      recorder->find("System: CPU temperature: 50.0°"),
      recorder->find("System: Checking ssh reverse tunnel"),
  };
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0)
      << ::testing::PrintToString(recorder->lines());
  EXPECT_EQ(recorder->count("System: Checking kernel error"), 1U);
  EXPECT_EQ(timeout_of("check_reboot_task"), "30");
  EXPECT_EQ(timeout_of("check_cpu_temperature"), "100");
  EXPECT_EQ(timeout_of("check_reverse_tunnel"), "100");
  EXPECT_EQ(timeout_of("check_kernel_error_task"), std::nullopt);
  EXPECT_TRUE(testing::raw_field(volatile_ri, "monitor:task_keepalive", "check_reverse_tunnel")
                  .has_value());

  stop_and_join(thread);
  const auto lines = recorder->lines();
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SystemThread: Cancelling system async tasks ...",
                                            "SystemThread: Async tasks cancelled",
                                            "SystemThread: Stopping SystemThread thread"}));
}

TEST_F(SystemThreadTest, SurvivesARestartOfTheVolatileServer) {
  SystemThread thread(fast);
  thread.start();
  const std::string key = "dynamic_cfg:SYSTEM.cpu_temp";
  ASSERT_TRUE(wait_until([&] { return volatile_ri.exists({key}) == 1; }));
  auto& server = RedisPair::get().volatile_server();
  server.stop();
  ASSERT_TRUE(wait_until([&] {
    return recorder->count("SystemThread: Unexpected exception running check_reboot") > 0;
  }));
  server.start();
  // The new server is empty: the temperature is written again, and the reboot check goes on.
  ASSERT_TRUE(wait_until([&] { return volatile_ri.exists({key}) == 1; }));
  const size_t passes = recorder->count("Reboot: Checking reboot task");
  ASSERT_TRUE(
      wait_until([&] { return recorder->count("Reboot: Checking reboot task") > passes + 1; }));
  EXPECT_TRUE(thread.is_alive());
  stop_and_join(thread);
  EXPECT_GT(recorder->count("SystemThread: Stopping SystemThread thread"), 0U);
}

TEST_F(SystemThreadTest, StopBeforeRunEndsTheThreadWithoutAPass) {
  SystemThread thread(fast);
  thread.stop();
  thread.start();
  ASSERT_TRUE(wait_until([&] { return !thread.is_alive(); }));
  thread.join();
  EXPECT_EQ(recorder->count("Reboot: Checking reboot task"), 0U);
  EXPECT_EQ(recorder->count("SystemThread: Async tasks cancelled"), 1U);
  EXPECT_EQ(recorder->count("SystemThread: Stopping SystemThread thread"), 1U);
}

// A system tool that a task runs and that does not end; the time zone stored before the start,
// for the set-up that runs one.
struct HangingTool {
  const char* name;
  const char* tool;
  const char* zone;
};

class SystemThreadStop : public SystemThreadTest,
                         public ::testing::WithParamInterface<HangingTool> {};

TEST_P(SystemThreadStop, EndsAToolThatATaskWaitsOnAtOnce) {
  if (GetParam().zone != nullptr) {
    RedisPair::get().persistent_server().command({"SET", "cfg:BASIC.timezone", GetParam().zone});
  }
  const std::filesystem::path started = tools.state() / "started";
  tools.add_script(GetParam().tool, ": >'" + started.string() + "'; exec sleep 60");
  LogCapture timezone_log("TimezoneSetter");
  SystemThread thread(fast);
  thread.start();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }));

  const auto asked = std::chrono::steady_clock::now();
  stop_and_join(thread);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // The stop is no failure of the task.
  EXPECT_EQ(recorder->count("SystemThread: Unexpected exception"), 0U)
      << ::testing::PrintToString(recorder->lines());
  const std::vector<std::string> timezone_lines = timezone_log.messages();
  EXPECT_TRUE(std::none_of(timezone_lines.begin(), timezone_lines.end(),
                           [](const std::string& line) { return line.starts_with("Failed"); }))
      << ::testing::PrintToString(timezone_lines);
  EXPECT_EQ(recorder->count("SystemThread: Stopping SystemThread thread"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Tools, SystemThreadStop,
                         ::testing::Values(HangingTool{"KernelErrors", "dmesg", nullptr},
                                           HangingTool{"ReverseTunnel", "systemctl", nullptr},
                                           HangingTool{"TimeZoneListing", "timedatectl",
                                                       "Europe/Madrid"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::system
