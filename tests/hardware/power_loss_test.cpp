#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/task_monitor.hpp"
#include "error_reporting/handler.hpp"
#include "hardware/board_properties.hpp"
#include "hardware/power_loss_detector.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/log/child_guard.hpp"

namespace dcf::hardware {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using dcf::testing::wait_until;
using error_reporting::ErrorCode;
using error_reporting::ErrorHandler;

constexpr int PIN = 21;
const std::string LINE = std::to_string(PIN);

// The decoded messages of the power-loss channel, from subscription on.
class Messages {
 public:
  explicit Messages(PowerLossRedisHandler& handler)
      : _listener(handler.subscribe_power_loss_change([this](const toolbox::Json& msg) {
          std::lock_guard lock(_mutex);
          _seen.push_back(msg);
        })) {}
  std::vector<toolbox::Json> seen() const {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  bool has(size_t n) const { return seen().size() >= n; }

 private:
  mutable std::mutex _mutex;
  std::vector<toolbox::Json> _seen;
  redis_utils::ListenerThread _listener;
};

int subscribers() {
  const std::string reply = RedisPair::get().volatile_server().command(
      {"PUBSUB", "NUMSUB", std::string(PowerLossRedisHandler::_POWER_LOST_CHANNEL)});
  return std::stoi(reply.substr(reply.rfind(':') + 1));
}

toolbox::Json notice(bool lost) {
  toolbox::Json msg = toolbox::Json::object();
  msg["power_lost"] = lost;
  return msg;
}

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PowerLossDetector", "ErrorHandler", "PowerLossRedisHandler"}) {
      log::LogHandler::instance().get_logger(name);
    }
    RedisPair::get().flush_all();
    ErrorHandler::configure({.volatile_sock = RedisPair::get().volatile_socket(),
                             .persistent_sock = RedisPair::get().persistent_socket()});
    task_monitor::TaskMonitor::configure(RedisPair::get().volatile_socket());
    BoardProperties::set_board_configuration({.power_loss_gpio_pin = PIN});
  }
  void TearDown() override { ErrorHandler::configure({}); }

  // The flag's stored text, or "" when absent.
  std::string flag() const {
    const toolbox::Json v = volatile_ri.get(PowerLossRedisHandler::_POWER_LOST_KEY,
                                            {.silent = true, .conversion = false});
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool flag_is(const std::string& text) const {
    try {
      const toolbox::Json v = volatile_ri.get(PowerLossRedisHandler::_POWER_LOST_KEY,
                                              {.silent = true, .conversion = false});
      return v.is_string() && v.get<std::string>() == text;
    } catch (const std::exception&) {
      return false;
    }
  }
  // POWER_LOSS records of the station: (open, resolved).
  std::pair<int, int> faults() const {
    int open = 0;
    int resolved = 0;
    for (const std::string& key : persistent_ri.keys("error:*")) {
      if (persistent_ri.hget(key, "code", {.conversion = false}) != "POWER_LOSS") {
        continue;
      }
      const toolbox::Json when =
          persistent_ri.hget(key, "resolution_timestamp", {.conversion = false});
      (when.is_null() || when == "" ? open : resolved) += 1;
    }
    return {open, resolved};
  }
  bool task_registered() const {
    return !volatile_ri.hget(task_monitor::TaskMonitor::_timeout_cfg_key, "power_loss_detector")
                .is_null();
  }

  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  redis_utils::RedisInterface persistent_ri{RedisPair::get().persistent_socket()};
  dcf::testing::DeviceSimulator sim{{"loopback:devices=0.0"}};
  dcf::testing::ScopedSimDir sim_dir{sim.dir()};
  LogCapture log{"PowerLossDetector"};
};

TEST_F(PowerLoss, FirstPassRegistersPresentAndResolvesThenFollowsLossesUntilStopped) {
  ErrorHandler().add_error(ErrorCode::POWER_LOSS, "Power loss detected.");  // left open earlier
  PowerLossRedisHandler handler(RedisPair::get().volatile_socket());
  Messages messages(handler);
  ASSERT_TRUE(wait_until([] { return subscribers() == 1; }));  // it subscribes on its thread
  PowerLossDetector detector(RedisPair::get().volatile_socket());
  detector.start();

  ASSERT_TRUE(wait_until([&] { return flag_is("false") && faults() == std::pair(0, 1); }));
  EXPECT_TRUE(task_registered());
  EXPECT_FALSE(
      volatile_ri.hget(task_monitor::TaskMonitor::_keepalive_key, "power_loss_detector").is_null());

  sim.control({"drive", LINE, "0"});
  ASSERT_TRUE(wait_until([&] { return flag_is("true") && faults() == std::pair(1, 1); }));
  sim.control({"undrive", LINE});
  ASSERT_TRUE(wait_until([&] { return flag_is("false") && faults() == std::pair(0, 2); }));
  ASSERT_TRUE(wait_until([&] { return messages.has(3); }));

  // A new loss is a new record; a stop during it leaves the flag and the fault as they are.
  sim.control({"drive", LINE, "0"});
  ASSERT_TRUE(wait_until([&] { return flag_is("true") && faults() == std::pair(1, 2); }));
  detector.stop();
  detector.join();
  EXPECT_EQ(flag(), "true");
  EXPECT_EQ(faults(), std::pair(1, 2));
  ASSERT_TRUE(wait_until([&] { return messages.has(4); }));
  EXPECT_EQ(messages.seen(),
            (std::vector{notice(false), notice(true), notice(false), notice(true)}));
  EXPECT_TRUE(log.contains(log::INFO, "Starting PowerLossDetector thread"));
  EXPECT_TRUE(log.contains(log::CRITICAL, "Stopping PowerLossDetector thread"));
  EXPECT_FALSE(task_registered());
  const auto trace = sim.trace_lines();
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& l) {
    return l.ends_with("gpio21 request input-pull-up");
  }));
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.ends_with("gpio21 release"); }));
}

TEST_F(PowerLoss, InputLowAtStartRefusesToArmAndNoPinWatchesNothing) {
  sim.control({"drive", LINE, "0"});
  {
    PowerLossDetector detector(RedisPair::get().volatile_socket());
    detector.start();
    ASSERT_TRUE(wait_until([&] { return !detector.is_alive(); }));
  }
  EXPECT_TRUE(log.contains(
      log::CRITICAL, "Could not arm power loss detection. Power loss detection GPIO 21 is LOW"));
  EXPECT_TRUE(log.contains(log::CRITICAL, "Stopping PowerLossDetector thread"));
  EXPECT_EQ(flag(), "");
  EXPECT_EQ(faults(), std::pair(0, 0));
  EXPECT_FALSE(task_registered());

  sim.control({"undrive", LINE});
  BoardProperties::set_board_configuration({.buzzer_gpio_pin = 5});
  const size_t trace_before = sim.trace_lines().size();
  {
    PowerLossDetector detector(RedisPair::get().volatile_socket());
    detector.start();
    ASSERT_TRUE(wait_until([&] { return !detector.is_alive(); }));
  }
  EXPECT_TRUE(
      log.contains(log::WARNING, "No GPIO pin configured. Not running power loss detection."));
  EXPECT_EQ(sim.trace_lines().size(), trace_before);  // no GPIO touched
  EXPECT_EQ(flag(), "");
}

TEST_F(PowerLoss, LossWhileTheVolatileServerIsDownIsRegisteredOnceItIsBack) {
  PowerLossDetector detector(RedisPair::get().volatile_socket());
  detector.start();
  ASSERT_TRUE(wait_until([&] { return flag_is("false"); }));

  RedisPair::get().volatile_server().stop();
  sim.control({"drive", LINE, "0"});
  ASSERT_TRUE(wait_until([&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const LogCapture::Line& l) {
      return l.level == log::ERROR &&
             l.message.starts_with("Unexpected exception in power loss detector. ");
    });
  }));
  EXPECT_EQ(faults(), std::pair(0, 0));  // nothing filed before the flag is written
  RedisPair::get().volatile_server().start();
  ASSERT_TRUE(wait_until([&] { return flag_is("true") && faults() == std::pair(1, 0); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(detector.is_alive());
  sim.control({"undrive", LINE});
  ASSERT_TRUE(wait_until([&] { return flag_is("false") && faults() == std::pair(0, 1); }));
  detector.stop();
  detector.join();
}

// The log writer's hook: a registered loss makes the writer save its file at once.
TEST(PowerLossHook, LossRotatesTheLogAtOnceAndADownServerIsOnlyAWarning) {
  dcf::testing::TempDir dir("powerloss");
  log::LogQueue& queue = log::LogHandler::create_logging_queue();
  auto archives = [&] {
    return std::distance(std::filesystem::directory_iterator(dir / "logs"),
                         std::filesystem::directory_iterator());
  };
  log::LogWriter writer(queue,
                        {(dir / "DC_Faxon.log").string(), (dir / "logs").string(), 1 << 20, 1 << 30,
                         std::nullopt, power_loss_hook(RedisPair::get().volatile_socket())});
  writer.start();
  log::ChildGuard guard(writer);
  ASSERT_TRUE(wait_until([&] { return subscribers() == 1; }));
  PowerLossRedisHandler handler(RedisPair::get().volatile_socket());
  handler.register_power_lost_change(false);
  handler.register_power_lost_change(true);
  EXPECT_TRUE(dcf::testing::wait_until([&] { return archives() == 1; }));
  dcf::testing::signal_process(writer.pid(), SIGUSR1);
  ASSERT_TRUE(writer.join(std::chrono::seconds(10)));
  EXPECT_EQ(archives(), 2);  // the notice's rotation and the final one

  dcf::testing::TempDir other("powerloss-down");
  log::LogWriter alone(
      queue, {(other / "DC_Faxon.log").string(), (other / "logs").string(), 1 << 20, 1 << 30,
              std::nullopt, power_loss_hook("/nonexistent/redis.sock")});
  alone.start();
  log::ChildGuard alone_guard(alone);
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(other / "DC_Faxon.log", ec) > 0 && !ec;
  }));
  dcf::testing::signal_process(alone.pid(), SIGUSR1);
  ASSERT_TRUE(alone.join(std::chrono::seconds(10)));
  // The warning went into the final rotation's archive.
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(other / "logs")) {
    text += dcf::testing::gunzip(e.path());
  }
  EXPECT_NE(text.find("[WARNING][LogWriter]: Can not subscribe to power loss changes. "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace dcf::hardware
