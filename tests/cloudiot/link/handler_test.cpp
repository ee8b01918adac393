// The connection handler's clients, flag and cache against the hub simulator.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fork_gate.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::cloudiot::testing {
namespace {

using namespace std::chrono_literals;
using Json = toolbox::Json;

using HandlerTest = LinkTest;

// The lines of start_cloud and stop_cloud, in their order.
std::vector<std::string> link_lines(const dcf::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.messages()) {
    if (line.rfind("start_cloud", 0) == 0 || line.rfind("Disconnect", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// The flag as a forked child reads it once told to: the child is forked before the test's
// clients made their library's threads, through the fork gate (the store's listener threads run
// already: a fork while one of them allocates would leave the child the allocator's lock), and
// answers on a pipe.
class ChildReader {
 public:
  explicit ChildReader(const CloudIoTHandler& handler) {
    if (::pipe(_ask) != 0 || ::pipe(_answer) != 0) {
      throw std::runtime_error("pipe");
    }
    _pid = dcf::platform::fork_parked();
    if (_pid == 0) {
      ::close(_ask[1]);
      ::close(_answer[0]);
      char c = 0;
      while (::read(_ask[0], &c, 1) == 1 && c == '?') {
        const char reply = handler.azure_connected() ? '1' : '0';
        if (::write(_answer[1], &reply, 1) != 1) {
          break;
        }
      }
      ::_exit(0);
    }
    ::close(_ask[0]);
    ::close(_answer[1]);
  }
  ~ChildReader() {
    ::close(_ask[1]);
    ::waitpid(_pid, nullptr, 0);
    ::close(_answer[0]);
  }
  bool read() {
    const char c = '?';
    char reply = 0;
    if (::write(_ask[1], &c, 1) != 1 || ::read(_answer[0], &reply, 1) != 1) {
      throw std::runtime_error("the child did not answer");
    }
    return reply == '1';
  }

 private:
  int _ask[2] = {-1, -1};
  int _answer[2] = {-1, -1};
  pid_t _pid = -1;
};

TEST_F(HandlerTest, StartAndStopLogTheirLinesAndTheFlagFollowsInEveryProcess) {
  ChildReader child(handler);
  EXPECT_FALSE(handler.azure_connected());
  EXPECT_FALSE(child.read());
  connect_all();
  run(handler.start_cloud());
  EXPECT_TRUE(handler.azure_connected());
  EXPECT_TRUE(child.read());
  run(handler.stop_cloud());
  EXPECT_FALSE(handler.azure_connected());
  EXPECT_FALSE(child.read());
  run(handler.stop_cloud());
  EXPECT_EQ(link_lines(log), (std::vector<std::string>{
                                 "start_cloud",
                                 "start_cloud| Connecting client(0) ...",
                                 "start_cloud| client(0) connected",
                                 "start_cloud| Connecting client(1) ...",
                                 "start_cloud| client(1) connected",
                                 "start_cloud",
                                 "start_cloud| Client(0) already connected to IoT",
                                 "start_cloud| Client(1) already connected to IoT",
                                 "Disconnecting from IoTHub ...",
                                 "Disconnecting client(0) ...",
                                 "Disconnecting client(1) ...",
                                 "Disconnecting from IoTHub ...",
                                 "Disconnecting client(0) ...",
                                 "Disconnecting client(1) ...",
                             }));
}

TEST_F(HandlerTest, AConnectorRefusedOrTimingOutLeavesTheOtherConnected) {
  struct Case {
    const char* fault;
    int level;
    const char* line;
  };
  for (const Case& c : {Case{"refuse", log::ERROR, "start_cloud| Unknown exception: "},
                        Case{"hold", log::WARNING, "start_cloud| Connection attempt timed out"}}) {
    SCOPED_TRACE(c.fault);
    log.clear();
    hub.control({"fault", DEVICES[0], c.fault, "on"});
    run(handler.start_cloud());
    hub.control({"fault", DEVICES[0], c.fault, "off"});
    EXPECT_FALSE(handler.get_device_client(0).connected());
    EXPECT_TRUE(handler.get_device_client(1).connected());
    EXPECT_FALSE(handler.azure_connected());
    const auto lines = log.lines();
    const bool seen = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == c.level && line.message.rfind(c.line, 0) == 0;
    });
    EXPECT_TRUE(seen);
    // Connector 0 got no handler: its method call goes unanswered.
    EXPECT_ANY_THROW(hub.call(DEVICES[0], "runcommand", R"({"method": "x"})", 1));
    EXPECT_EQ(hub.call(DEVICES[1], "runcommand", R"({"method": "x"})")["status"], 400);
    run(handler.stop_cloud());
  }
}

TEST_F(HandlerTest, AfterADropTheNextStartConnectsAgainWithAFreshHandler) {
  connect_all();
  hub.control({"fault", DEVICES[0], "drop"});
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !handler.get_device_client(0).connected(); }));
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !handler.azure_connected(); }));
  log.clear();
  run(handler.start_cloud());
  EXPECT_EQ(link_lines(log), (std::vector<std::string>{
                                 "start_cloud",
                                 "start_cloud| Connecting client(0) ...",
                                 "start_cloud| client(0) connected",
                                 "start_cloud| Client(1) already connected to IoT",
                             }));
  EXPECT_TRUE(handler.azure_connected());
  EXPECT_EQ(hub.call(DEVICES[0], "runcommand", "{}")["payload"],
            Json::parse(R"({"result": false, "data": "unknown method"})"));
  run(handler.stop_cloud());
}

// Each connect asks the connector's twin and crash reports once, so that what a connector missed
// while offline goes out without waiting for the next change.
TEST_F(HandlerTest, EveryConnectRequestsTheConnectorsReports) {
  config::testing::TwinRequests requests;
  connect_all();
  const std::string twin = record_of("PatchTwinReportedProperties");
  const std::string crash = record_of("CrashReportCommand");
  EXPECT_EQ(requests.take(4),
            (std::vector<std::string>{"0:" + twin, "0:" + crash, "1:" + twin, "1:" + crash}));
  hub.control({"broker", DEVICES[1], "restart"});
  // The client reconnects by itself, or the next start does.
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] {
        if (!handler.get_device_client(1).connected()) {
          run(handler.start_cloud());
        }
        return handler.get_device_client(1).connected();
      },
      30s));
  EXPECT_EQ(requests.take(2), (std::vector<std::string>{"1:" + twin, "1:" + crash}));
  run(handler.stop_cloud());
  EXPECT_TRUE(requests.take(0).empty());
}

TEST_F(HandlerTest, TheCacheReturnsWhatIsNewOrChanged) {
  struct Step {
    int conn_id;
    Json report;
    Json changed;
  };
  const auto j = [](const char* text) { return Json::parse(text); };
  // Names no other test reports: the first report of them is new.
  const std::vector<Step> steps = {
      {1, j(R"({"cache_a": "1", "cache_b": "x"})"),
       j(R"({"cache_a": "1", "cache_b": "x"})")},                               // first: everything
      {1, j(R"({"cache_a": "1", "cache_b": "x"})"), j("{}")},                   // same: nothing
      {1, j(R"({"cache_a": "2", "cache_b": "x"})"), j(R"({"cache_a": "2"})")},  // one changed
      {1, j(R"({"cache_b": "x"})"), j("{}")},                                   // "a" left out
      {1, j(R"({"cache_a": "2", "cache_c": ""})"), j(R"({"cache_c": ""})")},  // back unchanged, new
      {1, j(R"({"cache_b": "X", "cache_c": " "})"),
       j(R"({"cache_b": "X", "cache_c": " "})")},  // case, spacing
      {1, j(R"({"cache_b": "X"})"), j("{}")},      // no entry removed
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handler.update_reported_pty_cache(steps[i].conn_id, steps[i].report),
              steps[i].changed);
  }
  EXPECT_THROW(handler.update_reported_pty_cache(2, j(R"({"a": "1"})")), KeyError);
  EXPECT_THROW(handler.update_reported_pty_cache(-1, j(R"({"a": "1"})")), KeyError);
  EXPECT_THROW(handler.get_device_client(2), IndexError);
}

}  // namespace
}  // namespace dcf::cloudiot::testing
