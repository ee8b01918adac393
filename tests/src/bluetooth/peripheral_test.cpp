// The peripheral's start-up against the fake BlueZ on a private bus: agent, adapter search,
// registrations and the loop, with every way it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/uart_peripheral.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/bluetooth/ble_world.hpp"

namespace {

using dcf::bluetooth::UartPeripheral;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::testing::FakeBluez;
using dcf::testing::LogCapture;

constexpr const char* NAME = "DC0001_DC0002";

// A manual clock that calls `on_sleep(n)` at the n-th sleep (from 1), so that a test can act at a
// known point of the adapter search.
class HookedClock final : public dcf::platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return _clock.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return _clock.steady_now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    _clock.sleep_for(span);
    if (on_sleep) {
      on_sleep(static_cast<int>(_clock.sleeps().size()));
    }
  }
  std::vector<double> sleeps() const { return _clock.sleeps(); }
  void advance(double seconds) { _clock.advance(seconds); }

  std::function<void(int)> on_sleep;

 private:
  dcf::platform::ManualClock _clock;
};

std::size_t at(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class PeripheralStartUp : public ::testing::Test {
 protected:
  PeripheralStartUp() {
    ble.reset();
    tools.add("systemctl");
  }

  // Runs the peripheral on a thread of its own until both registrations are answered, then
  // stops it.
  void serve_and_stop(UartPeripheral& peripheral) {
    std::thread thread([&] { peripheral.run(); });
    EXPECT_TRUE(dcf::testing::wait_until(
        [&] { return log.contains(dcf::log::INFO, "Advertisement registered"); }));
    peripheral.stop();
    thread.join();
  }
  // The peripheral's lines after the restart's "Executing: " line, without the listing's paths
  // and the pairing window's line (RegistersAgainAfterABluezRestart has it).
  std::vector<std::string> lines_after_restart() {
    std::vector<std::string> out;
    for (const auto& line : log.messages()) {
      if (!line.starts_with("Creating UarPeripheral") && !line.starts_with("Executing: ") &&
          !line.starts_with("/") && !line.starts_with("New phones may")) {
        out.push_back(line);
      }
    }
    return out;
  }

  UartPeripheral::Options options() const { return {.phone_record = dir / "phones.json"}; }
  // The addresses in the record's file; null without a file.
  dcf::toolbox::Json recorded() const {
    const std::string text = dcf::testing::read_file(dir / "phones.json");
    return text.empty() ? dcf::toolbox::Json() : dcf::toolbox::Json::parse(text);
  }

  dcf::testing::TempDir dir{"dcf-phones"};
  BleWorld& ble = BleWorld::get();
  HookedClock clock;
  dcf::platform::ScopedClock scoped_clock{clock};
  dcf::testing::FakeTools tools;
  LogCapture log{std::string("UartPeripheral_") + NAME};
  dcf::testing::PrivateBus bus;
};

TEST_F(PeripheralStartUp, ServesOnceBothRegistrationsAreAnswered) {
  FakeBluez fake;
  fake.control({"decoy", "/org/bluez/hci9", "org.bluez.GattManager1"});
  UartPeripheral peripheral(NAME, ble.dispatcher, options());
  // The restart first, through the runner.
  EXPECT_EQ(tools.argvs("systemctl"),
            (std::vector<std::vector<std::string>>{{"systemctl", "restart", "bluetooth.service"}}));
  const auto first = log.messages();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], std::string("Creating UarPeripheral with name ") + NAME);
  EXPECT_TRUE(first[1].starts_with("Executing: sudo systemctl restart bluetooth.service"))
      << first[1];
  EXPECT_FALSE(peripheral.get_initialized_correctly());
  EXPECT_EQ(peripheral.get_mock_data(), dcf::toolbox::Json::object());

  serve_and_stop(peripheral);
  EXPECT_EQ(lines_after_restart(),
            (std::vector<std::string>{"Attempt #1: Trying to get ble adapter",
                                      "Skip adapter: /org/bluez", "Skip adapter: /org/bluez/hci9",
                                      "BLE adapter found after 1 retries",
                                      "GATT application registered", "Advertisement registered"}));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "/org/bluez/hci0"));
  EXPECT_EQ(clock.sleeps(), std::vector<double>{1.0});
  EXPECT_TRUE(peripheral.get_initialized_correctly());
  const auto trace = fake.calls();
  EXPECT_LT(at(trace, "in call RegisterAgent"), at(trace, "in call RequestDefaultAgent"));
  EXPECT_LT(at(trace, "in call RequestDefaultAgent"), at(trace, "in call RegisterApplication"));
  EXPECT_LT(at(trace, "in call RegisterApplication"), at(trace, "in call RegisterAdvertisement"));
  // The advertisement went out before the application's answer came back.
  EXPECT_LT(at(trace, "in call RegisterAdvertisement"), at(trace, "out reply RegisterApplication"));
  EXPECT_LT(at(trace, "out reply RegisterAdvertisement"), trace.size());
}

TEST_F(PeripheralStartUp, EndsOfTheStartUp) {
  const struct Case {
    const char* why;
    FakeBluez::Options options;
    std::vector<std::vector<std::string>> knobs;
    int retries;
    int stop_at_sleep;  // 0: never; -1: before run
    std::vector<std::string> lines;
    std::size_t sleeps;
    bool initialized;
  } cases[] = {
      {"adapter after three listings",
       {.adapter_after = 3},
       {},
       20,
       0,
       {"Attempt #1: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "Attempt #2: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "Attempt #3: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "Attempt #4: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "BLE adapter found after 4 retries", "GATT application registered",
        "Advertisement registered"},  // serving until stopped
       4,
       true},
      {"retries set to 0", {}, {}, 0, 0, {"BLE adapter not found after 0 retries"}, 0, false},
      {"stop before run", {}, {}, 20, -1, {"BLE adapter not found after 0 retries"}, 0, false},
      {"stop during the search",
       {.adapter_after = 100},
       {},
       20,
       2,
       {"Attempt #1: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "Attempt #2: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "BLE adapter not found after 2 retries"},
       2,
       false},
      {"stop after the adapter was found",
       {},
       {},
       20,
       1,
       {"Attempt #1: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "BLE adapter found after 1 retries"},
       1,
       true},
      {"BlueZ absent", {.absent = true}, {}, 20, 0, {}, 0, false},
      {"application refused",
       {},
       {{"knob", "refuse-application", "on"}},
       20,
       0,
       {"Attempt #1: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "BLE adapter found after 1 retries",
        "Failed to register application: org.bluez.Error.Failed: Failed to create entry in "
        "database"},
       1,
       true},
      {"advertisement refused",
       {},
       {{"knob", "refuse-advertisement", "on"}},
       20,
       0,
       {"Attempt #1: Trying to get ble adapter", "Skip adapter: /org/bluez",
        "BLE adapter found after 1 retries", "GATT application registered",
        "Failed to register advertisement: org.bluez.Error.Failed: Failed to register "
        "advertisement"},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeBluez fake(c.options);
    for (const auto& knob : c.knobs) {
      fake.control(knob);
    }
    log.clear();
    UartPeripheral peripheral(NAME, ble.dispatcher, options());
    peripheral.max_number_of_find_adapter_retries = c.retries;
    if (c.stop_at_sleep == -1) {
      peripheral.stop();
    }
    const int sleeps_before = static_cast<int>(clock.sleeps().size());
    clock.on_sleep = [&](int n) {
      if (n - sleeps_before == c.stop_at_sleep) {
        peripheral.stop();
      }
    };
    std::thread thread([&] { peripheral.run(); });
    if (c.lines.size() > 1 && c.lines.back() == "Advertisement registered" &&
        c.lines[c.lines.size() - 2] == "GATT application registered") {
      // Serving: only a stop ends it.
      EXPECT_TRUE(dcf::testing::wait_until(
          [&] { return log.contains(dcf::log::INFO, "Advertisement registered"); }));
      peripheral.stop();
    }
    thread.join();
    clock.on_sleep = nullptr;
    auto lines = lines_after_restart();
    if (c.options.absent) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(
          lines[0].starts_with("Failed to connect to BlueZ service: "
                               "org.freedesktop.DBus.Error.ServiceUnknown"))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with(". Bluetooth service may not be running.")) << lines[0];
    } else {
      // The two registration answers may come in either order, and a refusal ends the loop
      // whether or not the other answer is in.
      if (lines.size() >= 2 && lines.back() == "GATT application registered") {
        std::swap(lines[lines.size() - 1], lines[lines.size() - 2]);
      }
      if (c.lines.back().starts_with("Failed to register application")) {
        std::erase(lines, "Advertisement registered");
      }
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(clock.sleeps().size() - static_cast<std::size_t>(sleeps_before), c.sleeps);
    EXPECT_EQ(peripheral.get_initialized_correctly(), c.initialized);
    if (c.stop_at_sleep == -1) {
      // The agent still registered.
      EXPECT_NE(fake.control({"state"}).find("agent "), std::string::npos);
    }
  }
}

TEST_F(PeripheralStartUp, NoAdapterEverAfterTwentyAttempts) {
  FakeBluez fake({.adapter_after = 100});
  UartPeripheral peripheral(NAME, ble.dispatcher, options());
  std::thread thread([&] { peripheral.run(); });
  thread.join();
  const auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Attempt #"); }),
            20);
  EXPECT_TRUE(log.contains(dcf::log::INFO, "Attempt #20: Trying to get ble adapter"));
  EXPECT_TRUE(log.contains(dcf::log::ERROR, "BLE adapter not found after 20 retries"));
  EXPECT_EQ(clock.sleeps(), std::vector<double>(20, 1.0));
  EXPECT_FALSE(peripheral.get_initialized_correctly());
  EXPECT_EQ(peripheral.get_mock_data(), dcf::toolbox::Json::object());
}

TEST_F(PeripheralStartUp, OnlyTheNamedBusInTheEmulator) {
  const std::string address = bus.address();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  UartPeripheral peripheral(NAME, ble.dispatcher,
                            {.named_bus_only = true, .phone_record = dir / "phones.json"});
  std::thread thread([&] { peripheral.run(); });
  thread.join();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_EQ(lines_after_restart(),
            std::vector<std::string>{"Failed to connect to BlueZ service: no bus is named in "
                                     "DBUS_SYSTEM_BUS_ADDRESS. Bluetooth service may not be "
                                     "running."});
}

TEST_F(PeripheralStartUp, RegistersAgainAfterABluezRestart) {
  FakeBluez fake;
  UartPeripheral peripheral(NAME, ble.dispatcher, options());
  std::thread thread([&] { peripheral.run(); });
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return log.contains(dcf::log::INFO, "Advertisement registered"); }));
  // The kernel asks the agent about a new pairing; the adapter is pairable for the set-up
  // window (15 minutes), and BlueZ ends that by itself.
  const auto state_has = [&](const std::string& line) {
    return dcf::testing::wait_until(
        [&] { return fake.control({"state"}).find(line) != std::string::npos; });
  };
  EXPECT_TRUE(state_has(" /test/agent DisplayYesNo default"));
  EXPECT_TRUE(state_has("pairable on timeout 900"));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "New phones may pair for 900 s"));
  EXPECT_EQ(fake.phone("phone", {"pair"}), "paired");
  EXPECT_EQ(fake.phone("brief", {"pair", "no-bond"}), "paired");
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    return recorded() == dcf::toolbox::Json({"02:00:00:00:00:01", "02:00:00:00:00:02"});
  })) << recorded();
  log.clear();
  // Registered again after the window: the new BlueZ keeps the adapter closed to new phones.
  clock.advance(15 * 60);
  fake.control({"restart"});
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return log.contains(dcf::log::INFO, "Advertisement registered"); }));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "BlueZ is back on the bus: registering again"));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "BLE adapter found after 1 retries"));
  EXPECT_TRUE(
      log.contains(dcf::log::INFO, "New phones may not pair: the pairing window has closed"));
  EXPECT_TRUE(state_has("pairable off timeout 0"));
  EXPECT_THROW(fake.phone("late", {"pair"}), std::runtime_error);
  EXPECT_THROW(fake.phone("late", {"pair", "no-bond"}), std::runtime_error);
  // The phone talks to the station again (its bond kept by BlueZ, its pairing in the window by
  // the station); the pairing without bond ended with BlueZ, and left the record at the new
  // registration.
  EXPECT_EQ(recorded(), dcf::toolbox::Json({"02:00:00:00:00:01"}));
  EXPECT_EQ(fake.phone("phone", {"write", "5001", "nosuchrequest#DC0001"}), "OK");
  EXPECT_EQ(fake.phone("phone", {"read", "5001"}), "{}");
  EXPECT_EQ(fake.phone("phone", {"write-command", "5002", "locked#DC0001:1"}), "OK");
  EXPECT_THROW(fake.phone("brief", {"read", "5001"}), std::runtime_error);
  peripheral.stop();
  thread.join();
  // A stop after the end changes nothing.
  peripheral.stop();
}

// The station's record of the phones paired in a window outlives the station: a phone bonded in
// an earlier run is answered in the next, even once that run's window has passed; a new one is
// not.
TEST_F(PeripheralStartUp, APhoneBondedInAWindowIsAnsweredAfterTheStationRestarts) {
  FakeBluez fake;
  // The pairing window opens with the application's registration.
  const auto registered = [&] {
    return log.contains(dcf::log::INFO, "GATT application registered") &&
           log.contains(dcf::log::INFO, "Advertisement registered");
  };
  {
    UartPeripheral earlier(NAME, ble.dispatcher, options());
    std::thread thread([&] { earlier.run(); });
    ASSERT_TRUE(dcf::testing::wait_until([&] { return registered(); }));
    EXPECT_EQ(fake.phone("phone", {"pair"}), "paired");
    // BlueZ tells of the bond after its answer to the pairing.
    EXPECT_TRUE(dcf::testing::wait_until([&] {
      return recorded() == dcf::toolbox::Json({"02:00:00:00:00:01"});
    })) << recorded();
    earlier.stop();
    thread.join();
  }
  fake.control({"restart"});  // as the next start restarts the Bluetooth service
  log.clear();
  UartPeripheral next(NAME, ble.dispatcher, options());
  std::thread thread([&] { next.run(); });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return registered(); }));
  clock.advance(15 * 60);
  EXPECT_THROW(fake.phone("late", {"pair", "no-bond"}), std::runtime_error);
  EXPECT_EQ(fake.phone("phone", {"write", "5001", "nosuchrequest#DC0001"}), "OK");
  EXPECT_EQ(fake.phone("phone", {"read", "5001"}), "{}");
  next.stop();
  thread.join();
}

}  // namespace
