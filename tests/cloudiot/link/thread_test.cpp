// The cloud thread: its tasks, its stop and clean-up, against the hub simulator.
#include "cloudiot/thread.hpp"

#include <future>

#include "cloudiot/one_shot_handler.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::cloudiot::testing {
namespace {

using namespace std::chrono_literals;
using Json = toolbox::Json;

std::string station_logger(const char* name) {
  log::LogHandler::instance().get_logger(name);
  return name;
}

class ThreadTest : public ::testing::Test {
 protected:
  ThreadTest() {
    hub.control({"clear"});
    for (const std::string& device : DEVICES) {
      hub.control({"fault", device, "clear"});
    }
    CloudIoTHandler::setup(std::nullopt);
  }
  ~ThreadTest() override {
    if (started) {
      thread.stop();
      join();
    }
    CloudIoTHandler::setup(std::nullopt);
  }
  void start() {
    thread.start();
    started = true;
  }
  void join() {
    auto joined = std::async(std::launch::async, [this] { thread.join(); });
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the thread did not end";
  }
  void wait_connected() {
    ASSERT_TRUE(dcf::testing::wait_until([&] { return handler.azure_connected(); }, 30s));
  }
  bool has_line(const dcf::testing::LogCapture& capture, const std::string& start) const {
    const auto lines = capture.messages();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
  Json monitor_timeouts() const {
    Json out = Json::object();
    for (const auto& [name, timeout] : task_monitor::TaskMonitor().get_timeout_cfg()) {
      out[name.get<std::string>()] = timeout;
    }
    return out;
  }

  LinkWorld& world = LinkWorld::get();
  CloudIoTHandler& handler = world.handler;
  dcf::testing::HubSimulator& hub = world.hub;
  dcf::testing::LogCapture link_log{"CloudIoTHandler"};
  dcf::testing::LogCapture thread_log{station_logger("CloudThread")};
  CloudThread thread;
  bool started = false;
};

TEST_F(ThreadTest, RunsItsTasksAndStopsInOrder) {
  start();
  wait_connected();
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    const Json timeouts = monitor_timeouts();
    return timeouts.contains("task_start_cloud") && timeouts.contains("process_backlog") &&
           timeouts.contains("process_one_shot_commands");
  }));
  const Json timeouts = monitor_timeouts();
  EXPECT_EQ(timeouts["task_start_cloud"], 120);
  EXPECT_EQ(timeouts["process_backlog"], 60);
  EXPECT_EQ(timeouts["process_one_shot_commands"], 60);
  EXPECT_TRUE(thread_log.contains(log::CRITICAL, "Running CloudThread thread"));
  EXPECT_TRUE(has_line(thread_log, "_task_start_cloud| Connecting to IotHub ..."));

  thread.stop();
  join();
  started = false;
  std::vector<std::string> order;
  for (const auto& line : thread_log.lines()) {
    order.push_back(line.message);
  }
  const auto at = [&](const std::string& text) {
    return std::find(order.begin(), order.end(), text) - order.begin();
  };
  EXPECT_LT(at("Cancelling cloud async tasks ..."), at("Async tasks cancelled"));
  EXPECT_LT(at("Async tasks cancelled"), at("Cleaning up CloudThread tasks and IoT clients ..."));
  EXPECT_LT(at("Cleaning up CloudThread tasks and IoT clients ..."),
            at("Stopping CloudThread thread"));
  EXPECT_LT(at("Stopping CloudThread thread"), static_cast<std::ptrdiff_t>(order.size()));
  EXPECT_TRUE(thread_log.contains(log::WARNING, "Async tasks cancelled"));
  EXPECT_TRUE(thread_log.contains(log::CRITICAL, "Stopping CloudThread thread"));
  EXPECT_TRUE(link_log.contains(log::INFO, "Disconnecting from IoTHub ..."));
  EXPECT_FALSE(monitor_timeouts().contains("task_start_cloud"));
  EXPECT_FALSE(handler.link_open());
  EXPECT_FALSE(handler.azure_connected());
}

TEST_F(ThreadTest, AStopBeforeTheStartIsHonouredOnceTheTasksExist) {
  thread.stop();
  start();
  join();
  started = false;
  EXPECT_TRUE(thread_log.contains(log::CRITICAL, "Stopping CloudThread thread"));
  EXPECT_FALSE(handler.link_open());
}

TEST_F(ThreadTest, AStopDuringAConnectEndsIt) {
  hub.control({"fault", DEVICES[0], "hold", "on"});
  start();
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return has_line(link_log, "start_cloud| Connecting client(0) ..."); }));
  thread.stop();
  join();
  started = false;
  hub.control({"fault", DEVICES[0], "hold", "off"});
  EXPECT_TRUE(thread_log.contains(log::CRITICAL, "Stopping CloudThread thread"));
  EXPECT_FALSE(has_line(link_log, "start_cloud| Connecting client(1) ..."));
  EXPECT_FALSE(monitor_timeouts().contains("task_start_cloud"));
}

TEST_F(ThreadTest, AfterTheCapTheConnectTaskGoesOnAndAStopStillCleansUp) {
  CloudIoTHandler::setup(handler.messages_sent());
  start();
  wait_connected();
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    const auto lines = link_log.messages();
    return std::count(lines.begin(), lines.end(),
                      "Message cap reached. No more messages will be sent.") == 2;
  }));
  // The connect task still runs its steps.
  link_log.clear();
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return has_line(link_log, "start_cloud| Client(0) already connected to IoT"); }));
  thread.stop();
  join();
  started = false;
  EXPECT_TRUE(thread_log.contains(log::WARNING, "Async tasks cancelled"));
  EXPECT_TRUE(thread_log.contains(log::CRITICAL, "Stopping CloudThread thread"));
}

// The volatile server restarts under the running thread: the loops and the one-shot
// subscription come back, and a fault filed afterwards is reported.
TEST_F(ThreadTest, TheLinkSurvivesARestartOfTheVolatileServer) {
  start();
  wait_connected();
  dcf::testing::RedisServer& server = dcf::testing::RedisPair::get().volatile_server();
  server.restart();
  hub.control({"clear"});
  // A request published before the drain loop has subscribed again would be lost: the fault is
  // filed once the new server has the subscription.
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] {
        return server.command({"PUBSUB", "NUMSUB", OneShotHandler::channel(0)}).find(":1\r\n") !=
               std::string::npos;
      },
      60s));
  error_reporting::ErrorHandler(0).add_error(error_reporting::ErrorCode::LEAK, "after");
  EXPECT_FALSE(hub.wait_messages(1, DEVICES[0], 60).empty());
}

// A fault filed while the connector's broker was down has its request dropped; the reconnect's
// own request reports it once the broker is back, with no other fault or change.
TEST_F(ThreadTest, AFaultFiledWhileOfflineIsReportedAfterTheReconnect) {
  start();
  wait_connected();
  hub.control({"broker", DEVICES[0], "stop"});
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !handler.azure_connected(); }));
  link_log.clear();
  error_reporting::ErrorHandler(0).add_error(error_reporting::ErrorCode::DRIVER, "while offline");
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return link_log.contains(log::WARNING, "Can't send IoT command since cloud is disconnected");
  }));
  hub.control({"clear"});
  hub.control({"broker", DEVICES[0], "start"});
  const auto messages = hub.wait_messages(1, DEVICES[0], 30);
  bool reported = false;
  for (const auto& message : messages) {
    const Json body = toolbox::parse_json(message["body"].get<std::string>());
    for (const Json& entry : body) {
      reported = reported || (entry["message"] == "while offline" && entry["active"] == true);
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace dcf::cloudiot::testing
