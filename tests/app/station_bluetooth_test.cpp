// The whole program's Bluetooth LE peripheral in the emulator: with the fake BlueZ on a private
// bus a new phone pairs, reads a request's answer and writes a setting; without a bus the
// station runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace {

using namespace dcf::testing::station;

constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";
constexpr const char* PERIPHERAL = "UartPeripheral_DC-0457";

// The example static file with connector 0's device id set.
std::string static_cfg() {
  std::string text =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  const std::string empty_id = "[IOT0]\ndevice_id =\n";
  const auto at = text.find(empty_id);
  if (at != std::string::npos) {
    text.replace(at, empty_id.size(), "[IOT0]\ndevice_id = DC-0457\n");
  }
  return text;
}

TEST(StationBluetooth, APhonePairsReadsAnAnswerAndSetsAProperty) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  StationSetup setup;
  setup.static_cfg = static_cfg();
  setup.sim_dir = devices.dir();
  setup.bluez = true;
  Station station(setup);
  ASSERT_EQ(station.error(), "");

  ASSERT_TRUE(station.wait_for_line(PERIPHERAL, "GATT application registered")) << station.output();
  ASSERT_TRUE(station.wait_for_line(PERIPHERAL, "Advertisement registered")) << station.output();
  // The restart went through the stand-ins of the system tools.
  EXPECT_NE(line_position(station.output(), PERIPHERAL,
                          "Executing: sudo systemctl restart bluetooth.service - stdout: , "
                          "stderr: , exit_code: 0"),
            std::string::npos)
      << station.output();
  // The name holds a "-": escaped in the application's path, advertised as it is.
  const std::string state = station.bluez_control({"state"});
  EXPECT_NE(state.find(" /DC_2d0457\n"), std::string::npos) << state;
  // BlueZ advertises the transmit power.
  EXPECT_NE(state.find(" /org/bluez/example/advertisement0 includes tx-power"), std::string::npos)
      << state;

  // The agent has the station's capability (no display, no keys) and the adapter is pairable in
  // the set-up window: a phone with a display and one without both pair, Just Works.
  EXPECT_NE(state.find(" /test/agent NoInputNoOutput default"), std::string::npos) << state;
  EXPECT_NE(state.find("pairable on timeout 900"), std::string::npos) << state;
  EXPECT_EQ(station.bluez_control({"phone", "me", "pair"}), "paired");
  EXPECT_EQ(station.bluez_control({"phone", "plain", "pair", "just-works"}), "paired");
  EXPECT_EQ(station.bluez_control({"phone", "me", "write", "5001", "current_charge_state#DC-0457"}),
            "OK");
  EXPECT_EQ(station.bluez_control({"phone", "me", "read", "5001"}),
            "{\"seconds\": 0, \"energy\": 0.0, \"charge_state\": \"0\", \"power\": 0.0}");
  EXPECT_EQ(station.bluez_control({"phone", "me", "write-command", "5002", "locked#DC-0457:1"}),
            "OK");
  std::string locked;
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    locked = redis(station.inside(PERSISTENT_SOCK), {"GET", "cfg:BASIC0.locked"});
    return locked == "$1\r\n1\r\n";
  })) << locked;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  const std::size_t stopping =
      line_position(station.output(), "Bluetooth", "Stopping bluetooth UartPeripheral");
  const std::size_t all_stopped = line_position(station.output(), "", "All threads have stopped");
  ASSERT_NE(stopping, std::string::npos) << station.output();
  EXPECT_LT(stopping, all_stopped) << station.output();
}

TEST(StationBluetooth, WithoutABusTheStationRunsOn) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  StationSetup setup;
  setup.static_cfg = static_cfg();
  setup.sim_dir = devices.dir();
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line(PERIPHERAL,
                                    "Failed to connect to BlueZ service: no bus is named in "
                                    "DBUS_SYSTEM_BUS_ADDRESS. Bluetooth service may not be "
                                    "running."))
      << station.output();
  ASSERT_TRUE(station.wait_for_line("", "Running LogWriter process")) << station.output();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
