// The worker thread of the Bluetooth LE peripheral: its advertising name and its life.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "src/bluetooth/bluetooth.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/src/bluetooth/ble_world.hpp"

namespace {

using dcf::morlan::bluetooth::Bluetooth;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

class BluetoothWorker : public ::testing::Test {
 protected:
  BluetoothWorker() {
    ble.reset();
    tools.add("systemctl");
  }
  void set_static(const std::string& section, const std::string& pty,
                  const std::optional<std::string>& text) {
    auto& wrapper =
        dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::STATIC);
    const std::string key = wrapper._get_pty_fullname(section, pty);
    if (text) {
      ble.world.volatile_ri.set(key, Json(*text), {.conversion = false});
    } else {
      ble.world.volatile_ri.client().command({"DEL", key});
    }
  }

  BleWorld& ble = BleWorld::get();
  dcf::testing::FakeTools tools;
  // Made by the log handler first, so that the capture's level is the one that holds.
  dcf::log::Logger& made = dcf::log::LogHandler::instance().get_logger("Bluetooth");
  LogCapture log{"Bluetooth"};
};

TEST_F(BluetoothWorker, TheNameJoinsTheDeviceIdsAsStored) {
  const struct {
    const char* why;
    const char* count;
    std::vector<std::optional<std::string>> ids;
    const char* name;
  } cases[] = {
      {"no connector", "0", {}, ""},
      {"one connector", "1", {"DC0001"}, "DC0001"},
      {"three connectors", "3", {"A", "B", "C"}, "A_B_C"},
      {"a missing id keeps its place", "2", {std::nullopt, "DC0002"}, "_DC0002"},
      {"digits only, as written", "2", {"0042", "1e5"}, "0042_1e5"},
      {"an id holding _", "2", {"DC_1", "DC2"}, "DC_1_DC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set_static("INTERNAL", "n_connectors", c.count);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      set_static("IOT" + std::to_string(i), "device_id", c.ids[i]);
    }
    EXPECT_EQ(Bluetooth::read_advertising_name(), c.name);
  }
}

TEST_F(BluetoothWorker, StopsAtAnyPointAndEndsAlone) {
  dcf::testing::PrivateBus bus;  // no BlueZ on it: the peripheral's run ends at the agent
  {
    Bluetooth worker;
    EXPECT_TRUE(log.contains(dcf::log::DEBUG, "Creating Bluetooth. Appearing as DC0001_DC0002"));
    EXPECT_EQ(
        tools.argvs("systemctl"),
        (std::vector<std::vector<std::string>>{{"systemctl", "restart", "bluetooth.service"}}));
    EXPECT_FALSE(worker.uart_initialized_correctly());
    EXPECT_EQ(worker.get_mock_data(), Json::object());
    // Stopped before its start: the thread ends at once.
    worker.stop();
    worker.stop();
    worker.start();
    worker.join();
    EXPECT_FALSE(worker.is_alive());
    worker.stop();                         // after the end
    EXPECT_EQ(log.messages().size(), 4u);  // the debug line and three stop lines
  }
  {
    // BlueZ unreachable: the peripheral says so and the thread ends by itself.
    LogCapture peripheral_log("UartPeripheral_DC0001_DC0002");
    Bluetooth worker;
    worker.start();
    worker.join();
    EXPECT_EQ(peripheral_log.lines().back().level, dcf::log::ERROR);
    EXPECT_TRUE(
        peripheral_log.lines().back().message.starts_with("Failed to connect to BlueZ service: "));
  }
}

TEST_F(BluetoothWorker, AnErrorEndsThisThreadOnly) {
  dcf::testing::PrivateBus bus;
  const std::string address = bus.address();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  {
    Bluetooth worker;
    worker.start();
    worker.join();
    EXPECT_FALSE(worker.is_alive());
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, dcf::log::ERROR);
  EXPECT_TRUE(lines.back().message.starts_with("The Bluetooth LE peripheral ended with an error"))
      << lines.back().message;
  EXPECT_NE(lines.back().message.find("cannot connect to the system bus"), std::string::npos)
      << lines.back().message;
}

}  // namespace
