// Every logger of the program reaches the station's log: the whole station with OCPP, the cloud,
// Bluetooth LE, the network and the set-up server on, judged by its log file against its own
// console.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The console's colours taken out: the line as the log file has it.
std::string plain(const std::string& line) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, colour, "");
}

// The logger's name and level of a line of the emulator's line format; none for another line.
std::optional<std::pair<std::string, std::string>> record_of(const std::string& line) {
  static const std::regex form(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\]\[([A-Z]+)\]\[([^\]]+)\]\[\(.*)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) {
    return std::nullopt;
  }
  return std::pair{m[2].str(), m[1].str()};
}

// The components' loggers are made at every moment of a run, many long after the start: the
// OCPP client's profiles and managers, the cloud link's device clients, backlog and one-shot
// channel, the Bluetooth peripheral, the network and the set-up server. Each of their lines
// reaches the log file at the level its name is configured to, and nothing goes anywhere else.
TEST(StationLog, EveryLoggersLinesReachTheLogFileAtTheLevelOfItsName) {
  dcf::testing::DeviceSimulator devices{two_connector_models()};
  dcf::testing::TestCa ca;
  dcf::testing::TempDir central_dir{"station-csms"};
  StationSetup setup = cloud_setup(devices.dir(), ca.dir.path().string());
  setup.stored = {{"cfg:BASIC.ocpp", "1"}};
  setup.stored_fields = {
      {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
      {"OCPP:keys", "ID", "CP_1"}};
  setup.central_system = StationCentralSystem{central_dir.path().string()};
  setup.bluez = true;
  // One logger made late, and only by the OCPP client, at a level of its own.
  setup.log_level =
      R"({"default": 20, "loggers": [{"name": "ConnectorStatusManager", "level": 10}]})";
  Station station(setup);
  ASSERT_EQ(station.error(), "");

  ASSERT_TRUE(station.wait_for_line("CentralSystemConnectionManager",
                                    "handle_boot_notification| Connected to central system.", 90s))
      << station.output();
  for (const char* conn : {"0", "1"}) {
    ASSERT_TRUE(station.wait_for_line(
        "CloudIoTHandler", std::string("start_cloud| client(") + conn + ") connected", 60s))
        << station.output();
  }
  EXPECT_NE(station.central_system_control({"call", "--", "GetConfiguration", "{}"}), "");
  ASSERT_TRUE(station.wait_for_line("OCPP_Core", "on_get_configuration| key(s): ", 30s))
      << station.output();
  ASSERT_TRUE(station.wait_for_line("ConnectorStatusManager", "status_notification_loop| ", 60s))
      << station.output();
  // The one-shot channel's subscriber loses its server and subscribes again.
  ASSERT_TRUE(station.restart_volatile_server());
  ASSERT_TRUE(station.wait_for_line("OneShotHandler", "Subscribed again to channel", 60s))
      << station.output();
  // A device's broker goes away and comes back: lost, then reconnected by the client itself.
  ASSERT_EQ(station.hub_control({"broker", cloud_devices()[0], "restart"}), "");
  ASSERT_TRUE(station.wait_for_line(
      "IoTHubDeviceClient", "Reconnected to the IoT hub as device " + cloud_devices()[0], 60s))
      << station.output();

  const std::size_t before_stop = station.output().size();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  std::string file;
  for (const auto& entry : fs::directory_iterator(station.inside("/home/pi/logs"))) {
    file += dcf::testing::gunzip(entry.path());
  }
  file += dcf::testing::read_file(station.inside("/home/pi/ramdisk/DC_Faxon.log"));
  const std::vector<std::string> file_lines = lines_of(file);
  const std::set<std::string> in_file(file_lines.begin(), file_lines.end());

  // What the README and the cloud link's record of a run rely on, each at its level.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"CentralSystemConnectionManager", "INFO", "handle_boot_notification| Connected"},
      {"OCPP_Core", "INFO", "on_get_configuration| key(s): "},
      {"ConnectorStatusManager", "DEBUG", "status_notification_loop| "},
      {"IoTHubDeviceClient", "INFO", "Connected to the IoT hub as device "},
      {"IoTHubDeviceClient", "WARNING", "Connection to the IoT hub lost (device "},
      {"IoTHubDeviceClient", "INFO", "Reconnected to the IoT hub as device "},
      {"OneShotHandler", "INFO", "Subscribed again to channel"},
  };
  for (const auto& [name, level, text] : expected) {
    EXPECT_TRUE(std::any_of(file_lines.begin(), file_lines.end(),
                            [&](const std::string& line) {
                              return line.find("[" + level + "][" + name + "]") !=
                                         std::string::npos &&
                                     line.find(text) != std::string::npos;
                            }))
        << name << " " << level << " " << text;
  }

  // From the moment the log is configured, every line of the station's console (every logger,
  // whenever made, with its continuation lines) is also a line of the log file: nothing bare on
  // the console, nothing of any logger missing from the file.
  const std::string console = station.output().substr(0, before_stop);
  const std::size_t configured = console.find("set_log_level_cfg: ");
  ASSERT_NE(configured, std::string::npos) << console;
  std::map<std::string, std::set<std::string>> seen;  // logger name -> levels
  for (const std::string& raw : lines_of(console.substr(console.find('\n', configured) + 1))) {
    const std::string line = plain(raw);
    if (line.empty()) {
      continue;
    }
    if (const auto record = record_of(line)) {
      seen[record->first].insert(record->second);
    }
    EXPECT_TRUE(in_file.contains(line)) << "not in the log file: " << line;
  }
  // The run exercised every service: loggers of each were seen.
  for (const char* name : {"OcppThreadMorlan", "OCPP_Core", "CentralSystemConnectionManager",
                           "ConnectorStatusManager", "CloudThread", "CloudIoTHandler",
                           "IoTHubDeviceClient", "OneShotHandler", "Network", "WebApp"}) {
    EXPECT_FALSE(seen[name].empty()) << name;
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& entry) {
    return entry.first.starts_with("UartPeripheral_");
  }));
  std::string names;
  for (const auto& [name, levels] : seen) {
    names += name + " ";
  }
  RecordProperty("loggers_seen", names);
}

}  // namespace
