// The whole program with two connectors in the emulator: the emulated power stage, and two
// simulated communication modules, one for each connector on its own SPI device and lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace {

using namespace dcf::testing::station;

// The parameter is the signal sent to the running station, so the whole scenario has to hold for
// each signal listed at the end.
class TwoConnectors : public ::testing::TestWithParam<int> {};

TEST_P(TwoConnectors, BothConnectorsReachIdleOnTheirOwnModulesAndStopInOrder) {
  const int sig = GetParam();
  // The modules where the static file puts them: connector 0 on SPI 1.0 with the station's
  // lines, connector 1 on SPI 1.1 with its own.
  dcf::testing::DeviceSimulator devices(two_connector_models());
  StationSetup setup = resources_setup("config_static_two_connectors.cfg", devices.dir());
  ASSERT_FALSE(setup.static_cfg.empty());
  setup.log_level =
      R"({"default": 20, "loggers": [{"name": "__main__", "level": 10}, {"name": "Evse-0", "level": 10}, {"name": "Evse-1", "level": 10}]})";
  Station station(setup);
  ASSERT_EQ(station.error(), "");

  for (const std::string conn : {"0", "1"}) {
    const std::string evse = "Evse-" + conn;
    ASSERT_TRUE(station.wait_for_line(evse, "Running Evse process")) << station.output();
    ASSERT_TRUE(station.wait_for_line(evse, "Switching to state TIdle")) << station.output();
    // The idle state's first pass opens the connector's authorisation request.
    std::string exists;
    // Polled because the key may appear a little after the state's log line. ":1\r\n" is Redis's
    // raw integer reply for one existing key; the last reply is kept outside the lambda so that a
    // failure can print it.
    EXPECT_TRUE(dcf::testing::wait_until([&] {
      exists = redis(station.inside(VOLATILE_SOCK), {"EXISTS", "auth:req-" + conn});
      return exists == ":1\r\n";
    })) << evse
        << ": " << exists;
    // The connector's digit completes the uuid's last group to twelve characters, which also gives
    // each connector a reply key of its own, such as one ending in "90ae0" for connector 0.
    const std::string uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae" + conn;
    const std::string answer = command_answer(
        station.inside(VOLATILE_SOCK),
        R"({"class": "GetChargerState", "timestamp": 1.0, "uuid": ")" + uuid + R"("})",
        "evse_command_req-" + conn, "evse_command_res-" + conn + ":" + uuid);
    EXPECT_NE(answer.find(R"("error": null)"), std::string::npos) << evse << ": " << answer;
    // The closing quote and brace are part of the search, so a longer state name, or a reply with
    // more members after the state, does not match.
    EXPECT_NE(answer.find(R"("data": "TIdle"})"), std::string::npos) << evse << ": " << answer;
  }
  // Checked only after both connectors have answered, so the output searched covers the start-up
  // of both.
  for (const char* evse : {"Evse-0", "Evse-1"}) {
    EXPECT_EQ(line_position(station.output(), evse, "Unexpected VA virired error"),
              std::string::npos)
        << station.output();
    // Neither process answers the other's module.
    EXPECT_EQ(line_position(station.output(), evse, "Frame reception timed out"), std::string::npos)
        << station.output();
  }

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), sig), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  const std::string& out = station.output();
  const std::size_t all_stopped = line_position(out, "", "All processes have stopped");
  const std::size_t log_writer_end = line_position(out, "", "LogWriter process finished");
  // A line not found gives npos, the largest size_t, which would pass as the later side of a "less
  // than" check. Each position is therefore asserted before it is compared.
  ASSERT_NE(all_stopped, std::string::npos) << out;
  ASSERT_NE(log_writer_end, std::string::npos) << out;
  EXPECT_LT(all_stopped, log_writer_end) << out;
  for (const char* evse : {"Evse-0", "Evse-1"}) {
    // SIGTERM is expected here for SIGINT runs too: the supervisor stops its child processes with
    // SIGTERM, whichever signal it received itself.
    const std::size_t received =
        line_position(out, evse, "Received SIGTERM. Stopping process gracefully ...");
    const std::size_t finished = line_position(out, evse, "Evse process finished");
    ASSERT_NE(received, std::string::npos) << evse << "\n" << out;
    ASSERT_NE(finished, std::string::npos) << evse << "\n" << out;
    EXPECT_LT(received, finished) << evse << "\n" << out;
    EXPECT_LT(finished, all_stopped) << evse << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(StopSignals, TwoConnectors, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // Any value other than SIGTERM is named SIGINT, so a third signal needs
                           // its own branch, as test names must be unique within the suite.
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
