// The driver's registration and connectivity waits against the modem model, on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/exceptions.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using testing::DriverWorld;
using testing::StepClock;
using testing::TestDriver;
using toolbox::Json;
using Strings = std::vector<std::string>;

struct ConnectionWaitsTest : ::testing::Test {
  DriverWorld world;
  StepClock clock;
  platform::ScopedClock scoped{clock};
  log::Logger& logger = log::LogHandler::instance().get_logger("A7672E");
  dcf::testing::LogCapture capture{"A7672E", log::INFO};
  TestDriver driver;

  // The queries and pings the modem received since `before`.
  Strings received_since(std::size_t before) const {
    const Strings all = world.sim.received();
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // What ended a wait: "" for a return, else the error's text.
  template <class Wait>
  std::string outcome(Wait wait) {
    try {
      wait();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(ConnectionWaitsTest, Registration) {
  struct Row {
    const char* name;
    Json knobs;
    Json answers;  // scripted answers by command line
    std::string error;
    Strings queries;  // of the first pass
  } rows[] = {
      {"roaming at the first query", {{"creg", 5}}, Json::object(), "", {"AT+CREG?"}},
      {"home network at the second",
       {{"creg", 0}, {"cereg", 1}},
       Json::object(),
       "",
       {"AT+CREG?", "AT+CEREG?"}},
      {"stat 11 is none",
       {{"creg", 11}, {"cereg", 11}, {"cgreg", 5}},
       Json::object(),
       "",
       {"AT+CREG?", "AT+CEREG?", "AT+CGREG?"}},
      {"a silent query ends the pass",
       {{"creg", 1}},
       {{"AT+CREG?", Json::array({{{"silent", true}}})}},
       "",
       {"AT+CREG?", "AT+CREG?"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [knob, value] : row.knobs.items()) {
      world.sim.set(knob, value);
    }
    for (const auto& [line, form] : row.answers.items()) {
      world.sim.answer(line, form);
    }
    const std::size_t before = world.sim.received().size();
    EXPECT_EQ(outcome([&] { driver._wait_for_network_registration(); }), row.error);
    EXPECT_EQ(received_since(before), row.queries);
  }
  // All three report 2 for good: a pass fails, a new one 1 s later, until 300 s have passed.
  capture.clear();
  clock.clear_sleeps();
  for (const char* knob : {"creg", "cereg", "cgreg"}) {
    world.sim.set(knob, 2);
  }
  EXPECT_EQ(outcome([&] { driver._wait_for_network_registration(); }),
            "Network registration failed");
  const Strings lines = capture.messages();
  ASSERT_EQ(lines.size(), 301u * 2 + 300u + 1u);
  EXPECT_EQ(lines[0], "_wait_for_network_registration attempt 1 - Elapsed time 0.000s.");
  EXPECT_EQ(lines[1], "Checking network registration");
  EXPECT_EQ(lines[2],
            "_wait_for_network_registration failed due to exception: Network registration failed. "
            "Retrying...");
  EXPECT_EQ(lines[3], "_wait_for_network_registration attempt 2 - Elapsed time 1.000s.");
  EXPECT_EQ(lines.back(),
            "_wait_for_network_registration failed after 301 attempts. Elapsed time: 300.000s.");
  EXPECT_EQ(clock.sleeps(), std::vector<double>(300, 1.0));
}

TEST_F(ConnectionWaitsTest, Connectivity) {
  world.sim.set("ping_delay_s", 0);
  struct Row {
    const char* name;
    Json pings;
    Strings lines;  // the driver's lines of the first pass
  } rows[] = {
      {"A raising, B answering",
       {{"10.0.0.1", "error"}},
       {"Checking connectivity to any of: 10.0.0.1, 10.0.0.2 ...",
        "Ping to 10.0.0.1 failed with error: AT command did not return OK",
        "Connectivity confirmed to 10.0.0.2"}},
      {"A with no reply",
       {{"10.0.0.1", "none"}},
       {"Checking connectivity to any of: 10.0.0.1, 10.0.0.2 ...",
        "Connectivity confirmed to 10.0.0.2"}},
      {"A silent: the time-out's text is empty",
       {{"10.0.0.1", "silent"}},
       {"Checking connectivity to any of: 10.0.0.1, 10.0.0.2 ...",
        "Ping to 10.0.0.1 failed with error: ", "Connectivity confirmed to 10.0.0.2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.sim.set("pings", row.pings);
    capture.clear();
    driver._wait_for_connections({"10.0.0.1", "10.0.0.2"});
    Strings lines;
    for (const std::string& line : capture.messages()) {
      if (!line.starts_with("_wait_for_connections")) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, row.lines);
  }
  // Neither answering: every pass names both, until 300 s have passed.
  world.sim.set("pings", {{"10.0.0.1", "none"}, {"10.0.0.2", "none"}});
  capture.clear();
  EXPECT_EQ(outcome([&] {
              driver._wait_for_connections({"10.0.0.1", "10.0.0.2"});
            }),
            "Could not ping any of: 10.0.0.1, 10.0.0.2");
  EXPECT_EQ(capture.messages().back(),
            "_wait_for_connections failed after 301 attempts. Elapsed time: 300.000s.");
  // An empty list: no ping, the pass fails at once.
  capture.clear();
  const std::size_t before = world.sim.received().size();
  EXPECT_EQ(outcome([&] { driver._wait_for_connections({}); }), "Could not ping any of: ");
  EXPECT_EQ(capture.messages()[1], "Checking connectivity to any of:  ...");
  EXPECT_EQ(world.sim.received().size(), before);
}

}  // namespace
}  // namespace dcf::network::mobile
