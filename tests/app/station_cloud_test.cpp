// The station's cloud link through the whole program, with the hub simulator in its namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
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

// The station with the hub simulator and its device as the static configuration names it.
struct CloudStation {
  explicit CloudStation(std::vector<std::pair<std::string, std::string>> stored = {}) {
    StationSetup setup;
    setup.stored = std::move(stored);
    setup.static_cfg = static_cfg();
    setup.sim_dir = devices.dir();
    setup.hub = StationHub{{{DEVICE, dcf::testing::TEST_KEY_A}}, ca.dir.path().string()};
    station = std::make_unique<Station>(setup);
  }
  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices{{"comm_module", "mfrc522"}};
  std::unique_ptr<Station> station;
};

TEST(StationCloud, RecordsPushedByHandReachTheHubInOrderAndAStopEndsTheLink) {
  CloudStation cloud;
  Station& station = *cloud.station;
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
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0);
  for (const char* text :
       {"Cancelling cloud async tasks ...", "Cleaning up CloudThread tasks and IoT clients ...",
        "Stopping CloudThread thread"}) {
    EXPECT_NE(line_position(station.output(), "CloudThread", text), std::string::npos) << text;
  }
}

// SIGTERM while a telemetry message waits for the hub: the orderly stop, promptly.
TEST(StationCloud, AStopDuringATelemetryRetryEndsInOrder) {
  CloudStation cloud;
  Station& station = *cloud.station;
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler", "start_cloud| client(0) connected"))
      << station.output();
  station.hub_control({"fault", DEVICE, "hold", "on"});
  redis(station.inside(PERSISTENT_SOCK), {"RPUSH", "cloud_iot-0:backlog", start_record("held")});
  // Its delivery waits for an acknowledgement that the held broker never gives.
  ASSERT_TRUE(station.wait_for_line("StartChargeCommand", "'idCharge': 'held'"))
      << station.output();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0);
  station.hub_control({"fault", DEVICE, "hold", "off"});
  EXPECT_NE(line_position(station.output(), "CloudThread", "Stopping CloudThread thread"),
            std::string::npos);
  // The record stays for the next start.
  EXPECT_EQ(
      line_position(station.output(), "StartChargeCommand", "Telemetry message sent successfully"),
      std::string::npos);
}

// The bodies of the device's telemetry at the hub so far, in order (fault reports left out).
std::vector<dcf::toolbox::Json> telemetry(Station& station) {
  std::vector<dcf::toolbox::Json> bodies;
  std::istringstream lines(station.hub_control({"messages", DEVICE}));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    const auto body =
        dcf::toolbox::parse_json(dcf::toolbox::parse_json(line)["body"].get<std::string>());
    if (body.is_object() && body.contains("method")) {
      bodies.push_back(body);
    }
  }
  return bodies;
}

std::vector<std::string> keys(const dcf::toolbox::Json& body) {
  std::vector<std::string> out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

// A whole charge of the simulated car: its start and its end at the hub, in that order.
TEST(StationCloud, AChargeReachesTheHubAsItsStartAndItsEnd) {
  // The reader keeps its gain: no calibration that could miss the card.
  CloudStation cloud(
      std::vector<std::pair<std::string, std::string>>{{"cfg:RFID.antenna_gain", "4"}});
  Station& station = *cloud.station;
  ASSERT_EQ(station.error(), "");
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  redis(persistent, {"HSET", "registered_rfid:04a23b1c", "tag_id", "04a23b1c", "tag_name",
                     "Test card", "reg_timestamp", "2024-05-01 10:20:30"});
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle")) << station.output();
  cloud.devices.control({"model", "comm_module", "car", "scenario",
                         std::string(DCF_SOURCE_DIR) + "/sim/cars/normal.json"});
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Restarting charge. Normal charge completed"))
      << station.output();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return telemetry(station).size() >= 2; }, 30s));
  const auto bodies = telemetry(station);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(keys(bodies[0]),
            (std::vector<std::string>{"datetime", "idCharge", "evccId", "method"}));
  EXPECT_EQ(bodies[0]["method"], "startcharge");
  // The module makes a new session id for every session: the start and the end name the same.
  ASSERT_TRUE(bodies[0]["idCharge"].is_string());
  EXPECT_TRUE(
      std::regex_match(bodies[0]["idCharge"].get<std::string>(), std::regex("[0-9a-f]{16}")))
      << bodies[0]["idCharge"];
  EXPECT_EQ(bodies[1]["idCharge"], bodies[0]["idCharge"]);
  EXPECT_EQ(keys(bodies[1]),
            (std::vector<std::string>{"datetime", "idCharge", "energy", "energyByHour", "evccId",
                                      "rfidCode", "rfidName", "method"}));
  EXPECT_EQ(bodies[1]["method"], "endcharge");
  EXPECT_EQ(bodies[1]["rfidCode"], "04a23b1c");
}

// Records queued while the hub's broker is down wait in the backlog and all go out, in order,
// once it is back.
TEST(StationCloud, RecordsQueuedWhileTheBrokerIsDownAllGoOutInOrder) {
  CloudStation cloud;
  Station& station = *cloud.station;
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler", "start_cloud| client(0) connected"))
      << station.output();
  station.hub_control({"broker", DEVICE, "stop"});
  const std::size_t from = station.output().size();
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  for (const char* id : {"d1", "d2", "d3", "d4"}) {
    redis(persistent, {"RPUSH", "cloud_iot-0:backlog", start_record(id)});
  }
  ASSERT_TRUE(station.wait_for_line("CloudIoTHandler",
                                    "Can't send IoT command since cloud is disconnected", from))
      << station.output();
  station.hub_control({"clear"});
  station.hub_control({"broker", DEVICE, "start"});
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] {
        station.read_some();
        return telemetry(station).size() >= 4;
      },
      120s))
      << station.output();
  std::vector<std::string> ids;
  for (const auto& body : telemetry(station)) {
    ids.push_back(body["idCharge"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    return redis(persistent, {"LLEN", "cloud_iot-0:backlog"}) == ":0\r\n";
  }));
}

}  // namespace
