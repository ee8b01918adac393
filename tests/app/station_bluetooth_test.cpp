// The whole program's Bluetooth LE peripheral in the emulator: with the fake BlueZ on a private
// bus a new phone pairs, reads a request's answer and writes a setting; only phones paired inside
// the pairing window are answered; without a bus the station runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bluetooth/dbus/connection.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/scoped_env.hpp"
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

// The station with its reader on the simulator, with or without the fake BlueZ.
StationSetup bluetooth_setup(const dcf::testing::DeviceSimulator& devices, bool bluez = true) {
  StationSetup setup;
  setup.static_cfg = static_cfg();
  setup.sim_dir = devices.dir();
  setup.bluez = bluez;
  return setup;
}

TEST(StationBluetooth, APhonePairsReadsAnAnswerAndSetsAProperty) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  Station station(bluetooth_setup(devices));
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

  // The agent is asked about new pairings, and the adapter is pairable in the set-up window:
  // a phone with a display (numbers compared) and one without (Just Works) both pair.
  EXPECT_NE(state.find(" /test/agent DisplayYesNo default"), std::string::npos) << state;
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

TEST(StationBluetooth, OnlyPhonesPairedInsideThePairingWindowAreAnswered) {
  dcf::testing::ScopedEnv window("DCF_BLE_PAIRING_WINDOW_S", "30");
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  Station station(bluetooth_setup(devices));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line(PERIPHERAL, "New phones may pair for 30 s"))
      << station.output();

  // The phone's answer to a command, or "refused: " and the reason.
  const auto phone = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"phone", name});
    try {
      return station.bluez_control(args);
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  const auto locked = [&] {
    return redis(station.inside(PERSISTENT_SOCK), {"GET", "cfg:BASIC0.locked"});
  };
  const std::string request = "current_charge_state#DC-0457";
  const std::string answer =
      "{\"seconds\": 0, \"energy\": 0.0, \"charge_state\": \"0\", \"power\": 0.0}";

  // Inside the window: with a bond (numbers compared, or a passkey shown in the log for the
  // phone's user to type) and without (Just Works, for this link). A pairing that BlueZ cancels
  // leaves nothing.
  EXPECT_EQ(phone("bonded", {"pair"}), "paired");
  EXPECT_EQ(phone("brief", {"pair", "just-works", "no-bond"}), "paired");
  EXPECT_EQ(phone("typed", {"pair", "display", "271828"}), "paired");
  EXPECT_EQ(phone("cancelled", {"pair", "cancel"}),
            "refused: pairing cancelled: BlueZ gave the request up");
  EXPECT_TRUE(station.wait_for_line(
      "Agent",
      "DisplayPasskey called for device /org/bluez/hci0/dev_02_00_00_00_00_03 with passkey "
      "271828 (0 keys entered)"))
      << station.output();
  for (const char* name : {"bonded", "brief", "typed"}) {
    EXPECT_EQ(phone(name, {"write", "5001", request}), "OK") << name;
    EXPECT_EQ(phone(name, {"read", "5001"}), answer) << name;
  }
  EXPECT_EQ(phone("brief", {"write-command", "5002", "locked#DC-0457:1"}), "OK");
  std::string stored;
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    stored = locked();
    return stored == "$1\r\n1\r\n";
  })) << stored;

  // The window ends: BlueZ ends the adapter's pairable time, which lasts as long.
  EXPECT_TRUE(dcf::testing::wait_until(
      [&] { return station.bluez_control({"state"}).find("pairable off") != std::string::npos; },
      std::chrono::seconds(60)))
      << station.bluez_control({"state"});
  const struct {
    const char* name;
    std::vector<std::string> pairing;
    const char* refusal;
  } late[] = {
      {"late", {"pair"}, "pairing refused: Pairing Not Supported (the adapter is not pairable)"},
      {"late-unbonded", {"pair", "no-bond"}, "pairing refused: org.bluez.Error.Rejected: "},
      {"late-laptop",
       {"pair", "just-works", "no-bond"},
       "pairing refused: org.bluez.Error.Rejected: "},
  };
  for (const auto& l : late) {
    EXPECT_TRUE(phone(l.name, l.pairing).starts_with(std::string("refused: ") + l.refusal))
        << l.name << ": " << phone(l.name, l.pairing);
    EXPECT_EQ(phone(l.name, {"write", "5001", request}),
              "refused: ATT error: Insufficient Encryption")
        << l.name;
    EXPECT_EQ(phone(l.name, {"read", "5001"}), "refused: ATT error: Insufficient Encryption")
        << l.name;
    EXPECT_EQ(phone(l.name, {"write-command", "5002", "locked#DC-0457:0"}),
              "refused: dropped: Insufficient Encryption")
        << l.name;
  }

  // Another local program's agent, which can answer nothing, becomes BlueZ's default, as any
  // local client may make its agent: the kernel then pairs a laptop without bond and without a
  // question, and the program marks it "Trusted". The characteristics still refuse it; the
  // station notices the pairing it was not asked about and takes the default role back.
  namespace dbus = dcf::bluetooth::dbus;
  auto other =
      dbus::Connection::open("unix:path=" + station.inside(std::string(BLUEZ_DIR) + "/bus"));
  const dbus::Value quiet = dbus::Value::object_path("/quiet");
  other->call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent"},
              {quiet, dbus::Value::string("NoInputNoOutput")});
  other->call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent"},
              {quiet});
  EXPECT_EQ(phone("laptop", {"pair", "just-works", "no-bond"}), "paired");
  other->call({"org.bluez", "/org/bluez/hci0/dev_02_00_00_00_00_08",
               "org.freedesktop.DBus.Properties", "Set"},
              {dbus::Value::string("org.bluez.Device1"), dbus::Value::string("Trusted"),
               dbus::Value::variant(dbus::Value::boolean(true))});
  const std::string refused =
      "ATT error: org.bluez.Error.NotAuthorized: the device did not pair in a pairing window";
  EXPECT_EQ(phone("laptop", {"write", "5001", request}), "refused: " + refused);
  EXPECT_EQ(phone("laptop", {"read", "5001"}), "refused: " + refused);
  EXPECT_EQ(phone("laptop", {"write-command", "5002", "locked#DC-0457:0"}),
            "OK (the application's error is not passed on: org.bluez.Error.NotAuthorized: the "
            "device did not pair in a pairing window)");
  EXPECT_EQ(locked(), "$1\r\n1\r\n");
  EXPECT_TRUE(
      station.wait_for_line("TxCharacteristic",
                            "ReadValue refused for device /org/bluez/hci0/dev_02_00_00_00_00_08: "
                            "it did not pair in a pairing window"))
      << station.output();
  const std::size_t noticed = line_position(
      station.output(), "PairingRecorder",
      "Device /org/bluez/hci0/dev_02_00_00_00_00_08 paired without a question to the station's "
      "agent: another agent has become BlueZ's default agent; the device is not answered, and "
      "the station's agent asks for the role back");
  EXPECT_NE(noticed, std::string::npos) << station.output();
  EXPECT_TRUE(station.wait_for_line("PairingRecorder",
                                    "The station's agent is BlueZ's default agent again"))
      << station.output();
  EXPECT_NE(station.bluez_control({"state"}).find(" /test/agent DisplayYesNo default"),
            std::string::npos)
      << station.bluez_control({"state"});
  // The record, which only the station writes, holds the phones paired inside the window.
  const std::string record = station.inside("/home/pi/.data/ble_paired_phones.json");
  EXPECT_EQ(dcf::testing::read_file(record),
            "[\"02:00:00:00:00:01\", \"02:00:00:00:00:02\", \"02:00:00:00:00:03\"]\n");
  EXPECT_EQ(std::filesystem::status(record).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The phones paired inside the window are answered after it as before.
  for (const char* name : {"bonded", "brief", "typed"}) {
    EXPECT_EQ(phone(name, {"write", "5001", request}), "OK") << name;
    EXPECT_EQ(phone(name, {"read", "5001"}), answer) << name;
  }
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

TEST(StationBluetooth, WithoutABusTheStationRunsOn) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  Station station(bluetooth_setup(devices, false));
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
