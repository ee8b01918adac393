// The station's cloud link through the whole program, with the hub simulator in its namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "toolbox/json.hpp"

namespace {

using namespace dcf::testing::station;
using namespace std::chrono_literals;

constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";
constexpr const char* DEVICE = "station-0";

// The example static configuration with the hub's host, the device and its key filled in.
std::string static_cfg() {
  std::string text =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  text = std::regex_replace(text, std::regex("\niothub =\n"), "\niothub = localhost\n");
  text = std::regex_replace(text, std::regex("\\[IOT0\\]\ndevice_id =\nsastoken =\n"),
                            std::string("[IOT0]\ndevice_id = ") + DEVICE +
                                "\nsastoken = " + dcf::testing::TEST_KEY_A + "\n");
  return text;
}

std::string start_record(const std::string& id_charge) {
  return R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09", )"
         R"("id_charge": ")" +
         id_charge + R"(", "evcc_id": null, "rfid_code": null, "rfid_name": null})";
}

TEST(StationCloud, RecordsPushedByHandReachTheHubInOrderAndAStopEndsTheLink) {
  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup;
  setup.static_cfg = static_cfg();
  setup.sim_dir = devices.dir();
  setup.hub = StationHub{{{DEVICE, dcf::testing::TEST_KEY_A}}, ca.dir.path().string()};
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler", "start_cloud| client(0) connected"))
      << station.output();
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  for (const char* id : {"h1", "h2", "h3"}) {
    redis(persistent, {"RPUSH", "cloud_iot-0:backlog", start_record(id)});
  }
  const std::string listed = station.hub_control({"wait-messages", "3", DEVICE, "30"});
  std::vector<std::string> ids;
  std::vector<double> times;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    const auto message = dcf::toolbox::parse_json(line);
    ids.push_back(dcf::toolbox::parse_json(message["body"].get<std::string>())["idCharge"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2", "h3"}));
  // Counted against the cap of 1000; the twin patch that the connect requested may go first.
  ASSERT_TRUE(station.wait_for_line("StartChargeCommand", "/1000)..."));
  EXPECT_TRUE(std::regex_search(
      station.output(),
      std::regex(R"(\[StartChargeCommand\].*: Sending connector 0 command \([12]/1000\)\.\.\.)")))
      << station.output();
  // The orderly stop: every thread joined, the cloud thread's lines, status 0.
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0);
  for (const char* text :
       {"Cancelling cloud async tasks ...", "Cleaning up CloudThread tasks and IoT clients ...",
        "Stopping CloudThread thread"}) {
    EXPECT_NE(line_position(station.output(), "CloudThread", text), std::string::npos) << text;
  }
}

// SIGTERM while a telemetry message waits for the hub: the orderly stop, promptly.
TEST(StationCloud, AStopDuringATelemetryRetryEndsInOrder) {
  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup;
  setup.static_cfg = static_cfg();
  setup.sim_dir = devices.dir();
  setup.hub = StationHub{{{DEVICE, dcf::testing::TEST_KEY_A}}, ca.dir.path().string()};
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler", "start_cloud| client(0) connected"))
      << station.output();
  station.hub_control({"fault", DEVICE, "hold", "on"});
  redis(station.inside(PERSISTENT_SOCK), {"RPUSH", "cloud_iot-0:backlog", start_record("held")});
  // Its delivery waits for an acknowledgement that the held broker never gives.
  ASSERT_TRUE(station.wait_for_line("StartChargeCommand", "'idCharge': 'held'"))
      << station.output();
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0);
  station.hub_control({"fault", DEVICE, "hold", "off"});
  EXPECT_NE(line_position(station.output(), "CloudThread", "Stopping CloudThread thread"),
            std::string::npos);
  // The record stays for the next start.
  EXPECT_EQ(
      line_position(station.output(), "StartChargeCommand", "Telemetry message sent successfully"),
      std::string::npos);
}

}  // namespace
