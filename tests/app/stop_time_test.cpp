// The whole program stopped by SIGTERM from each of its states: idle, current demand, the return
// to idle after a session, a module that does not answer at start, a stalled volatile server, a
// cloud command waiting for a card. Every stop ends with exit status 0, in order. How long each
// took is recorded as the test's property "sigterm_to_exit_s" (a figure, not a limit: the waits
// here only guard against a hung program, and the card window's case checks only that the stop
// did not wait for the window's end).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace dcf::testing::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends SIGTERM and waits for the end; the status, and how long the program took, recorded (and
// given in `took_s`).
int stop_and_record(Station& station, double* took_s = nullptr) {
  const auto sent = Clock::now();
  if (dcf::testing::signal_process(station.pid(), SIGTERM) != 0) {
    return -1;
  }
  const int status = station.wait();
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  if (took_s != nullptr) {
    *took_s = took;
  }
  ::testing::Test::RecordProperty("sigterm_to_exit_s", std::to_string(took));
  std::printf("SIGTERM to exit: %.3f s\n", took);
  if (const char* dump = std::getenv("STOP_DUMP")) {
    FILE* f = std::fopen(dump, "w");
    std::fputs(station.output().c_str(), f);
    std::fclose(f);
  }
  return status;
}

// The orderly stop: every charging process logged its end before the supervisor's last lines.
void expect_orderly_end(const std::string& out, const std::vector<std::string>& evses) {
  const std::size_t all_stopped = line_position(out, "", "All processes have stopped");
  ASSERT_NE(all_stopped, std::string::npos) << out;
  EXPECT_NE(line_position(out, "", "LogWriter process finished"), std::string::npos) << out;
  for (const std::string& evse : evses) {
    const std::size_t finished = line_position(out, evse, "Evse process finished");
    EXPECT_NE(finished, std::string::npos) << evse << "\n" << out;
    EXPECT_LT(finished, all_stopped) << evse << "\n" << out;
  }
}

TEST(StopTime, BothConnectorsIdle) {
  DeviceSimulator devices(two_connector_models());
  Station station(resources_setup("config_static_two_connectors.cfg", devices.dir()));
  ASSERT_EQ(station.error(), "");
  for (const char* evse : {"Evse-0", "Evse-1"}) {
    ASSERT_TRUE(station.wait_for_line(evse, "Switching to state TIdle")) << station.output();
  }
  EXPECT_EQ(stop_and_record(station), 0) << station.output();
  expect_orderly_end(station.output(), {"Evse-0", "Evse-1"});
}

TEST(StopTime, CurrentDemand) {
  CarStation car;
  ASSERT_EQ(car.error(), "");
  car.load("normal");
  ASSERT_TRUE(car.line("Evse-0", "Switching to state T10")) << car.program().output();
  // Current flows.
  const std::string volatile_sock = car.program().inside(VOLATILE_SOCK);
  const auto deadline = Clock::now() + 30s;
  while (redis(volatile_sock, {"HGET", "meter-0", "amperage"}) != "$4\r\n50.0\r\n") {
    ASSERT_LT(Clock::now(), deadline) << car.program().output();
    ASSERT_TRUE(car.program().read_some()) << car.program().output();
  }
  EXPECT_EQ(stop_and_record(car.program()), 0) << car.program().output();
  expect_orderly_end(car.program().output(), {"Evse-0"});
  // The charge was closed on the way out.
  EXPECT_NE(line_position(car.program().output(), "Charge", "Charger stopped after delivering"),
            std::string::npos)
      << car.program().output();
}

// The signal at a step of the return to idle after a normal session.
struct ReturnStep {
  const char* name;
  const char* line;  // the signal follows it
  // The return takes longer than the stop needs from here on: it must not reach idle.
  bool broken_off;
};

void PrintTo(const ReturnStep& step, std::ostream* os) {
  *os << step.name;
}

class StopTimeReturnToIdle : public ::testing::TestWithParam<ReturnStep> {};

TEST_P(StopTimeReturnToIdle, TheReturnIsBrokenOff) {
  CarStation car;
  ASSERT_EQ(car.error(), "");
  car.load("normal");
  ASSERT_TRUE(car.line("Evse-0", "Restarting charge. Normal charge completed", 60s))
      << car.program().output();
  const std::string& out = car.program().output();
  const std::size_t restart = line_position(out, "Evse-0", "Restarting charge. Normal charge");
  ASSERT_TRUE(car.program().wait_for_line("", GetParam().line, restart)) << out;
  EXPECT_EQ(stop_and_record(car.program()), 0) << out;
  expect_orderly_end(out, {"Evse-0"});
  if (GetParam().broken_off) {
    EXPECT_EQ(line_position(out.substr(restart), "Evse-0", "Switching to state TIdle"),
              std::string::npos)
        << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StopTimeReturnToIdle,
    ::testing::Values(ReturnStep{"SessionEnd", "Restarting charge. Normal charge completed", true},
                      ReturnStep{"ModuleReset", "Software resetting whitebeet", true},
                      // The module's SLAC service may be up before the signal lands.
                      ReturnStep{"SlacStart", "Starting SLAC service in EVSE mode", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopTime, ModuleSilentAtStart) {
  DeviceSimulator devices({"comm_module", "mfrc522"});
  // Every transfer with the module fails from before the start on: no answer to anything.
  devices.control({"model", "comm_module", "fail", "3600"});
  Station station(resources_setup("config_static.cfg", devices.dir()));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("", "Getting firmware version ...")) << station.output();
  EXPECT_EQ(stop_and_record(station), 0) << station.output();
  expect_orderly_end(station.output(), {"Evse-0"});
  // The query's retries end with the stop: none runs out.
  EXPECT_EQ(line_position(station.output(), "FirmwareUpdater", "failed after"), std::string::npos)
      << station.output();
}

// A cloud command that waits, "setrfid" with its card window of 15 s: the stop ends the window,
// and the station ends long before the window would have.
TEST(StopTime, DuringACardWindowOfTheCloud) {
  DeviceSimulator devices(two_connector_models());
  TestCa ca;
  Station station(cloud_setup(devices.dir(), ca.dir.path().string()));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler", "start_cloud| client(0) connected", 60s))
      << station.output();
  auto window = std::async(std::launch::async, [&] {
    try {
      return station.hub_control({"call", cloud_devices()[0], "runcommand",
                                  R"({"method": "setrfid", "tag": "Nobody"})", "30"});
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(station.wait_for_line("RfidHandler",
                                    "Starting RFID card registration with tag name "
                                    "'Nobody'"))
      << station.output();
  double took = 0;
  EXPECT_EQ(stop_and_record(station, &took), 0) << station.output();
  EXPECT_LT(took, 15.0 / 2) << station.output();
  window.get();
  expect_orderly_end(station.output(), {"Evse-0", "Evse-1"});
}

TEST(StopTime, VolatileServerStalled) {
  DeviceSimulator devices({"comm_module", "mfrc522"});
  Station station(resources_setup("config_static.cfg", devices.dir()));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle")) << station.output();
  ASSERT_TRUE(dcf::testing::stop_process(station.volatile_server_pid()));
  const int status = stop_and_record(station);
  dcf::testing::signal_process(station.volatile_server_pid(), SIGCONT);
  EXPECT_EQ(status, 0) << station.output();
  EXPECT_NE(line_position(station.output(), "", "All processes have stopped"), std::string::npos)
      << station.output();
}

}  // namespace
}  // namespace dcf::testing::station
