// The network thread: its tasks, their task-monitor entries, its stop, and the modem boot's
// retries.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

#include "log/log_handler.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/layer_stop.hpp"
#include "network/settings.hpp"
#include "network/thread.hpp"
#include "platform/clock.hpp"
#include "task_monitor/task_monitor.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/network/station_net.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using namespace std::chrono_literals;

// A second of the tasks' pauses.
constexpr auto SECOND = 10ms;

class NetworkThreadTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    task_monitor::TaskMonitor::configure(dcf::testing::RedisPair::get().volatile_socket());
    mobile::LayerStop::clear();
    set_fs_root(root.path());
  }
  void TearDown() override {
    mobile::LayerStop::clear();
    NetworkTest::TearDown();
  }
  // The task monitor's timeouts, by task.
  std::map<std::string, std::string> timeouts() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : task_monitor::TaskMonitor().get_timeout_cfg()) {
      out[toolbox::py_str(name)] = toolbox::py_str(value);
    }
    return out;
  }
  // The keepalive stamp of a task, as stored.
  static std::string keepalive(const std::string& task) {
    for (const auto& [name, value] : task_monitor::TaskMonitor().get_keepalives()) {
      if (toolbox::py_str(name) == task) {
        return toolbox::py_str(value);
      }
    }
    return "";
  }
  // Stops and joins within a patience; false when the thread did not end.
  static bool stop_and_join(NetworkThread& thread) {
    thread.stop();
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    return joined.wait_for(60s) == std::future_status::ready;
  }

  dcf::testing::TempDir root{"dcf-netthread"};
  LogCapture cap{"NetworkThread"};
  LogCapture monitor_log{"TaskMonitor"};
};

TEST_F(NetworkThreadTest, FixedEntriesAndAnOrderlyStop) {
  NetworkThread thread({.second = SECOND});
  thread.start();
  const std::map<std::string, std::string> fixed = {{"update_wifi_info", "30"},
                                                    {"update_network_usage", "120"},
                                                    {"active_interface", "10"},
                                                    {"handle_access_point", "30"}};
  EXPECT_TRUE(wait_until([&] { return timeouts() == fixed; }, 30s));
  // No cloud connection over 4G: no signal entry, pass after pass.
  EXPECT_TRUE(wait_until([&] { return cap.contains(log::DEBUG, "task_update_4g_signal_state"); }))
      << ::testing::PrintToString(cap.messages());
  EXPECT_EQ(timeouts(), fixed);
  ASSERT_TRUE(stop_and_join(thread));
  const auto messages = cap.messages();
  EXPECT_EQ(messages.front(), "Running NetworkThread thread");
  EXPECT_EQ(messages.back(), "Stopping NetworkThread thread");
  // No registration twice, no removal of what was never registered.
  for (const auto& line : monitor_log.lines()) {
    EXPECT_LT(line.level, log::WARNING) << line.message;
  }
  // The change loop and its resets ended with it.
  for (InterfaceEntry& entry : Network::instance().network_interfaces()) {
    if (const auto reset = entry.thread()) {
      EXPECT_FALSE(reset->is_alive());
    }
  }
}

TEST_F(NetworkThreadTest, AStopBeforeTheStart) {
  NetworkThread thread({.second = SECOND});
  thread.stop();
  thread.start();
  auto joined = std::async(std::launch::async, [&] { thread.join(); });
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  const auto messages = cap.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Stopping NetworkThread thread");
}

TEST_F(NetworkThreadTest, AFailingOperationLogsOncePerPassWithoutKeepalive) {
  // Every connection listing of nmcli hangs past its limit, so every hotspot step fails.
  set_nmcli_time_limit(0.2);
  sim.add_knob({{"match", {"connection", "show"}}, {"hang", true}});
  LogCapture network_cap("Network");
  // No reset runs (a running WLAN reset makes the hotspot step wait, without an error).
  for (InterfaceEntry& entry : Network::instance().network_interfaces()) {
    entry.has_conf_changed.clear();
  }
  Network::instance().network_interface(NetworkIfaceType::WLAN).set_last_timestamp(0.0);
  NetworkThread thread({.second = SECOND});
  thread.start();
  const auto count = [&](const std::string& start) {
    int n = 0;
    for (const auto& message : cap.messages()) {
      n += message.starts_with(start) ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(
      wait_until([&] { return count("Unexpected exception handling access point. ") >= 3; }, 60s));
  const std::string first_stamp = keepalive("handle_access_point");
  ASSERT_TRUE(
      wait_until([&] { return count("Unexpected exception handling access point. ") >= 5; }, 60s));
  ASSERT_TRUE(stop_and_join(thread));
  // One error line per pass; the stamp is the registration's.
  const int passes = count("task_handle_access_point");
  const int errors = count("Unexpected exception handling access point. ");
  EXPECT_GE(errors, passes - 1);
  EXPECT_LE(errors, passes);
  for (const auto& message : network_cap.messages()) {
    EXPECT_NE(message, "handle_ap_iteration| The WLAN reset runs. Skipping AP configuration ...");
  }
  EXPECT_EQ(keepalive("handle_access_point"), first_stamp);
}

TEST_F(NetworkThreadTest, TheModemBootIsRetriedWithGrowingPauses) {
  platform::ManualClock clock;
  platform::ScopedClock use_clock{clock};
  // No modem answers here: every boot fails.
  NetworkThread thread({.second = SECOND});
  thread.start();
  const std::vector<double> growing = {10, 20, 40, 80, 160, 320, 600, 600};
  const auto retries = [&] {
    std::vector<double> found;
    const std::set<double> steps(growing.begin(), growing.end());
    for (double s : clock.sleeps()) {
      if (steps.contains(s)) {
        found.push_back(s);
      }
    }
    return found;
  };
  ASSERT_TRUE(wait_until([&] { return retries().size() >= growing.size(); }, 120s))
      << ::testing::PrintToString(retries());
  const auto found = retries();
  EXPECT_EQ(std::vector<double>(found.begin(), found.begin() + growing.size()), growing);
  int errors = 0;
  for (const auto& message : cap.messages()) {
    errors += message.starts_with("Error booting 4G module. ") ? 1 : 0;
  }
  EXPECT_GE(errors, static_cast<int>(growing.size()));
  // A stop during a retry pause or a boot ends the task.
  ASSERT_TRUE(stop_and_join(thread));
}

TEST_F(NetworkThreadTest, TheSignalEntryFollowsTheMobileInterface) {
  store->get_config_wrapper(config::PtyType::STATIC)
      .set_config("IOT", "iothub", StationNet::HUB_NAME);
  const Json report = in_station_net([this](StationNet&) {
    Json out;
    toolbox::Singleton<Network>::reset_instances();
    dcf::testing::TempDir proc("dcf-proc");
    set_fs_root(proc.path());
    LogCapture monitor("TaskMonitor");
    NetworkThread thread({.second = SECOND});
    // The modem counts as ready: its queries fail at once without a port, as AT errors.
    mobile::ATBaseCommand::device_initialized_event()->set();
    thread.start();
    const auto entry = [this] { return timeouts().contains("update_4g_signal_state"); };
    const auto through = [&](const char* local, bool registered) {
      write_tables(proc, {{"tcp", local, StationNet::HUB_IP, 443, "01"}});
      return wait_until([&] { return entry() == registered; }, 60s);
    };
    out["mobile"] = through(StationNet::G4_IP, true);
    out["wlan"] = through(StationNet::WLAN0_IP, false);
    // Passes on Wi-Fi call the monitor no more.
    const auto passes = [&] {
      int n = 0;
      for (const auto& message : cap.messages()) {
        n += message == "task_update_4g_signal_state" ? 1 : 0;
      }
      return n;
    };
    const int at_removal = passes();
    wait_until([&] { return passes() >= at_removal + 3; }, 60s);
    out["mobile again"] = through(StationNet::G4_IP, true);
    out["monitor"] = Json::array();
    for (const auto& line : monitor.lines()) {
      if (line.message.find("update_4g_signal_state") != std::string::npos) {
        out["monitor"].push_back(line.message);
      }
    }
    out["stopped"] = stop_and_join(thread);
    set_fs_root("/");
    return out;
  });
  if (report.contains("skip")) {
    GTEST_SKIP() << report["skip"];
  }
  ASSERT_FALSE(report.contains("child failed")) << report.dump();
  EXPECT_EQ(report["mobile"], true);
  EXPECT_EQ(report["wlan"], true);
  EXPECT_EQ(report["mobile again"], true);
  EXPECT_EQ(report["stopped"], true);
  // Nothing twice: no "already exists", no "does not exist".
  for (const Json& line : report["monitor"]) {
    EXPECT_EQ(line.get<std::string>().find("exist"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dcf::network::testing
