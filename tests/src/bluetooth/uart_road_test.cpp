// The app's road through BlueZ: a phone on the fake BlueZ pairs with the station's agent, writes
// requests to TX and reads their answers, and writes settings to RX, which reach the real
// dispatcher on the Redis pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/pairing_agent.hpp"
#include "bluetooth/uart_application.hpp"
#include "config/handler.hpp"
#include "log/mask.hpp"
#include "platform/clock.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hostile_values.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/bluetooth/ble_world.hpp"
#include "tests/src/bluetooth/uart_objects.hpp"
#include "toolbox/repr.hpp"

namespace {

namespace dbus = dcf::bluetooth::dbus;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::morlan::bluetooth::testing::EveryLogLine;
using dcf::morlan::bluetooth::testing::register_with_bluez;
using dcf::morlan::bluetooth::testing::UartObjects;

const std::vector<std::string> REGISTERED = {"application registered", "advertisement registered"};
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

const std::string EMPTY_CHARGE_STATE =
    "{\"seconds\": 0, \"energy\": 0.0, \"charge_state\": \"0\", \"power\": 0.0}";

class UartRoad : public ::testing::Test {
 protected:
  static constexpr const char* NAME = "ABC123_DC0002";
  // The phone paired at the start.
  static constexpr const char* FIRST = "/org/bluez/hci0/dev_02_00_00_00_00_01";

  void SetUp() override {
    ble.reset();
    ble.set_device_id(0, "ABC123");
    objects = serving.make<UartObjects>(std::string(NAME), ble.dispatcher, record_file());
    EXPECT_EQ(register_with_bluez(serving, *objects), REGISTERED);
    EXPECT_EQ(fake.phone("phone", {"pair", "1234"}), "paired");
    // The station takes the record as BlueZ reports the completed pairing.
    EXPECT_TRUE(
        dcf::testing::wait_until([&] { return recorded() == Json({"02:00:00:00:00:01"}); }));
  }

  // A phone command's answer, or "refused: <reason>".
  std::string phone(const std::string& name, const std::vector<std::string>& args) {
    try {
      return fake.phone(name, args);
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  }
  std::string tx_write(const std::string& text) { return phone("phone", {"write", "5001", text}); }
  std::string tx_read() { return phone("phone", {"read", "5001"}); }
  std::string rx_write(const std::string& text) {
    return phone("phone", {"write-command", "5002", text});
  }
  std::string selected_item(const std::string& device = FIRST) {
    return serving.call([&](dbus::Connection&) { return objects->tx().selected_item(device); });
  }
  std::filesystem::path record_file() const { return dir / "phones.json"; }
  // The addresses in the record's file; null without a file.
  Json recorded() const {
    const std::string text = dcf::testing::read_file(record_file());
    return text.empty() ? Json() : Json::parse(text);
  }
  // Another program's agent, which answers nothing, registered with BlueZ.
  std::unique_ptr<dbus::Connection> quiet_agent() {
    auto other = dbus::Connection::open(bus.address());
    other->call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent"},
                {dbus::Value::object_path("/quiet"), dbus::Value::string("NoInputNoOutput")});
    return other;
  }
  // The program behind `other` makes its agent BlueZ's default.
  static void take_default(dbus::Connection& other) {
    other.call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent"},
               {dbus::Value::object_path("/quiet")});
  }
  bool station_agent_is_default() {
    return dcf::testing::wait_until([&] {
      return fake.control({"state"}).find(" /test/agent DisplayYesNo default") != std::string::npos;
    });
  }
  // The first "handle_command_..." line of the dispatcher since the last clear; "" for none.
  std::string dispatcher_line() {
    for (const auto& line : dispatcher_log.messages()) {
      if (line.starts_with("handle_command_")) {
        return line;
      }
    }
    return "";
  }
  // The first lines of the log's messages at `level`.
  std::vector<std::string> at_level(const LogCapture& log, int level) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.level == level) {
        out.push_back(line.message.substr(0, line.message.find('\n')));
      }
    }
    return out;
  }
  std::vector<std::string> errors(const LogCapture& log) { return at_level(log, dcf::log::ERROR); }
  void clear_logs() {
    for (LogCapture* log :
         {&dispatcher_log, &tx_log, &rx_log, &cache_log, &agent_log, &recorder_log}) {
      log->clear();
    }
  }

  BleWorld& ble = BleWorld::get();
  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock scoped_clock{clock};
  LogCapture dispatcher_log{"BLEMethodHandler"};
  LogCapture tx_log{"TxCharacteristic"};
  LogCapture rx_log{"RxCharacteristic"};
  LogCapture cache_log{"ESP32Mock"};
  LogCapture agent_log{"Agent"};
  LogCapture recorder_log{"PairingRecorder"};
  dcf::testing::TempDir dir{"dcf-phones"};
  dcf::testing::PrivateBus bus;
  dcf::testing::FakeBluez fake;
  dcf::testing::ServingThread serving;
  std::shared_ptr<UartObjects> objects;  // dropped before the serving thread ends
};

TEST_F(UartRoad, TxRequestsAreSplitAndAnswered) {
  EXPECT_EQ(tx_read(), "NO SELECTED ITEM");  // nothing written yet
  EXPECT_EQ(dispatcher_line(), "");
  const struct {
    std::string written;
    std::string call;  // the dispatcher's first line after "handle_command_request| "
    std::string selected_after;
    std::string answer;
    std::string error;  // the characteristic's error line
  } rows[] = {
      {"current_charge_state#ABC123", "request: current_charge_state - device_id: ABC123 - data: ",
       "current_charge_state#ABC123", EMPTY_CHARGE_STATE, ""},
      {"current_charge_state#ABC123:abc",
       "request: current_charge_state - device_id: ABC123 - data: abc",
       "current_charge_state#ABC123", EMPTY_CHARGE_STATE, ""},
      {"current_charge_state#ABC123:", "request: current_charge_state - device_id: ABC123 - data: ",
       "current_charge_state#ABC123", EMPTY_CHARGE_STATE, ""},
      {"wifilist:abc#1", "request: wifilist - device_id:  - data: abc#1", "wifilist", "",
       "Unexpected exception. Could not find device() connector"},
      {"wifilist#ABC123:a:b",
       "request: wifilist - device_id: ABC123:a:b - data: ", "wifilist#ABC123:a:b", "",
       "Unexpected exception. Could not find device(ABC123:a:b) connector"},
      {"wifilist#A#B", "request: wifilist#A#B - device_id:  - data: ", "wifilist#A#B", "",
       "Unexpected exception. Could not find device() connector"},
      {"wifilist", "request: wifilist - device_id:  - data: ", "wifilist", "",
       "Unexpected exception. Could not find device() connector"},
      {"nosuchrequest#ABC123",
       "request: nosuchrequest - device_id: ABC123 - data: ", "nosuchrequest#ABC123", "{}", ""},
      {"datetime#ABC123", "request: datetime - device_id: ABC123 - data: ", "datetime#ABC123",
       "{'payload': \"Provided unix_timestamp: '' is not a number\", 'status': 400}", ""},
      {"getrfid#ABC123", "request: getrfid - device_id: ABC123 - data: ", "getrfid#ABC123", "[]",
       ""},
      {"", "", "", "NO SELECTED ITEM", ""},
  };
  Json cache = Json::object();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    clear_logs();
    EXPECT_EQ(tx_write(row.written), "OK");
    EXPECT_EQ(tx_read(), row.answer);
    EXPECT_EQ(dispatcher_line(), row.call.empty() ? "" : "handle_command_request| " + row.call);
    EXPECT_EQ(selected_item(), row.selected_after);
    EXPECT_EQ(tx_log.messages().front(), "WriteValue| selected_item set to " + row.written);
    EXPECT_EQ(errors(tx_log),
              row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error});
    // Each distinct text written is noted once, with 9.
    cache[row.written] = 9;
    EXPECT_EQ(cache_log.messages(),
              (std::vector<std::string>{"set_property " + row.written + " with value 9",
                                        "Creamos propiedad " + row.written + " con valor 9."}));
    EXPECT_EQ(objects->app.get_mock_data(), cache);
  }
  // The same text again keeps its entry; the data goes with the first read only.
  clear_logs();
  EXPECT_EQ(tx_write("current_charge_state#ABC123:abc"), "OK");
  EXPECT_EQ(cache_log.messages(), std::vector<std::string>{});
  tx_read();
  dispatcher_log.clear();
  EXPECT_EQ(tx_read(), EMPTY_CHARGE_STATE);
  EXPECT_EQ(dispatcher_line(),
            "handle_command_request| request: current_charge_state - device_id: ABC123 - data: ");
  // Data without a name: the read passes it with empty names and leaves nothing selected.
  EXPECT_EQ(tx_write(":abc"), "OK");
  dispatcher_log.clear();
  EXPECT_EQ(tx_read(), "");
  EXPECT_EQ(dispatcher_line(), "handle_command_request| request:  - device_id:  - data: abc");
  EXPECT_EQ(tx_read(), "NO SELECTED ITEM");
}

TEST_F(UartRoad, RxSettingsAreSplitNotedAndExecuted) {
  const struct {
    std::string written;
    std::optional<std::pair<std::string, std::string>> noted;  // cache name and value
    std::string call;  // the dispatcher's first line after "handle_command_set| "
    std::string error;
  } rows[] = {
      {"reboot#ABC123:1", {{"reboot#ABC123", "1"}}, "pty: reboot, device_id: ABC123, data: 1", ""},
      {"reboot#ABC123:x:y",
       {{"reboot#ABC123", "x:y"}},
       "pty: reboot, device_id: ABC123, data: x:y",
       ""},
      {"locked#ABC123:1", {{"locked#ABC123", "1"}}, "pty: locked, device_id: ABC123, data: 1", ""},
      {"nosuchname#ABC123:",
       {{"nosuchname#ABC123", ""}},
       "pty: nosuchname, device_id: ABC123, data: ",
       ""},
      {"restartwifi:a#b",
       {{"restartwifi", "a#b"}},
       "pty: restartwifi, device_id: , data: a#b",
       "Unexpected exception. Could not find device() connector"},
      {"a#b#c:1",
       {{"a#b#c", "1"}},
       "pty: a#b#c, device_id: , data: 1",
       "Unexpected exception. Could not find device() connector"},
      {":5",
       {{"", "5"}},
       "pty: , device_id: , data: 5",
       "Unexpected exception. Could not find device() connector"},
      {"reboot#ABC123", std::nullopt, "", ""},
  };
  Json cache = Json::object();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    clear_logs();
    EXPECT_EQ(rx_write(row.written), "OK");
    EXPECT_EQ(dispatcher_line(), row.call.empty() ? "" : "handle_command_set| " + row.call);
    auto rx_lines = rx_log.messages();
    ASSERT_FALSE(rx_lines.empty());
    EXPECT_EQ(rx_lines.front(), "WriteValue| ble_item: " + row.written);
    EXPECT_EQ(errors(rx_log),
              row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error});
    if (row.noted) {
      const auto& [name, value] = *row.noted;
      const bool existed = cache.contains(name);
      cache[name] = value;
      EXPECT_EQ(cache_log.messages(),
                (std::vector<std::string>{
                    "set_property " + name + " with value " + value,
                    existed ? "Poniendo propiedad " + name + " con valor " + value
                            : "Creamos propiedad " + name + " con valor " + value + "."}));
    } else {
      EXPECT_EQ(rx_lines, (std::vector<std::string>{
                              "WriteValue| ble_item: reboot#ABC123",
                              "Datos enviados (reboot#ABC123) no tienen el format correcto."}));
      EXPECT_EQ(cache_log.messages(), std::vector<std::string>{});
    }
    EXPECT_EQ(objects->app.get_mock_data(), cache);
  }
  EXPECT_EQ(dcf::config::ConfigHandler::instance().get_config("BASIC", "locked", 0), Json(1));
}

TEST_F(UartRoad, AnswersTravelAsUtf8WholeAtAnyMtu) {
  // A text outside ASCII arrives as its UTF-8 bytes.
  auto& cfg = dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::CFG);
  ble.world.persistent_ri.set(cfg._get_pty_fullname("BASIC", "wifi_static"),
                              Json("Red de Pe\xc3\xb1"
                                   "a"),
                              {.conversion = false});
  EXPECT_EQ(tx_write("wifi_static#ABC123"), "OK");
  EXPECT_EQ(tx_read(),
            "Red de Pe\xc3\xb1"
            "a");

  // An answer longer than one piece at the smallest MTU is read in pieces from one request.
  EXPECT_EQ(phone("phone", {"mtu", "23"}), "OK");
  EXPECT_EQ(tx_write("reportedconfig#ABC123"), "OK");
  dispatcher_log.clear();
  const std::string answer = tx_read();
  const auto lines = dispatcher_log.messages();
  const auto requests = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("handle_command_request| request:");
  });
  EXPECT_EQ(requests, 1);
  const std::string whole = dcf::bluetooth::reply_text(
      ble.dispatcher.handle_command_request("reportedconfig", "ABC123", ""));
  EXPECT_GT(whole.size(), 200u);
  EXPECT_EQ(answer, whole);
}

TEST_F(UartRoad, BytesThatAreNotUtf8) {
  EXPECT_EQ(tx_write("current_charge_state#ABC123"), "OK");
  // TX refuses them and keeps the stored request.
  EXPECT_EQ(tx_write("\xff\xfe"),
            "refused: ATT error: org.bluez.Error.Failed: the request is not UTF-8 text");
  EXPECT_EQ(selected_item(), "current_charge_state#ABC123");
  EXPECT_EQ(tx_read(), EMPTY_CHARGE_STATE);
  // RX logs them, and the write succeeds.
  clear_logs();
  EXPECT_EQ(phone("phone", {"write", "5002", "reboot#ABC123:\xff"}), "OK");
  EXPECT_EQ(errors(rx_log), (std::vector<std::string>{"Unexpected exception. "
                                                      "org.bluez.Error.Failed: the setting is "
                                                      "not UTF-8 text"}));
  EXPECT_EQ(dispatcher_line(), "");
}

TEST_F(UartRoad, OnlyPairedPhonesAreServed) {
  clear_logs();
  EXPECT_EQ(phone("stranger", {"write", "5001", "current_charge_state#ABC123"}),
            "refused: ATT error: Insufficient Encryption");
  EXPECT_EQ(phone("stranger", {"read", "5001"}), "refused: ATT error: Insufficient Encryption");
  EXPECT_EQ(phone("stranger", {"write-command", "5002", "reboot#ABC123:1"}),
            "refused: dropped: Insufficient Encryption");
  EXPECT_EQ(dispatcher_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(tx_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(rx_log.messages(), std::vector<std::string>{});
}

TEST_F(UartRoad, TheAgentLetsNewPhonesPairInsideThePairingWindowOnly) {
  // The kernel asks the agent about a new pairing: the number to compare (the phone of the
  // set-up, shown without leading zeros) or a Just Works pairing to authorise.
  const std::string first = "/org/bluez/hci0/dev_02_00_00_00_00_01";
  const std::string second = "/org/bluez/hci0/dev_02_00_00_00_00_02";
  EXPECT_EQ(agent_log.messages(),
            std::vector<std::string>{"RequestConfirmation called for device " + first +
                                     " with passkey 1234"});
  clock.advance(15 * 60 - 1);
  clear_logs();
  EXPECT_EQ(phone("second", {"pair", "just-works", "no-bond"}), "paired");
  EXPECT_EQ(agent_log.messages(),
            std::vector<std::string>{"RequestAuthorization called for device " + second});
  EXPECT_EQ(phone("second", {"write", "5001", "nosuchrequest#ABC123"}), "OK");
  EXPECT_EQ(phone("second", {"read", "5001"}), "{}");
  // Both are in the station's record, which only the station may write; BlueZ's "Trusted" is
  // left alone.
  EXPECT_EQ(recorded(), Json({"02:00:00:00:00:01", "02:00:00:00:00:02"}));
  EXPECT_EQ(std::filesystem::status(record_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fake.control({"state"}).find(" trusted"), std::string::npos);

  // A yes alone records nothing: only a pairing that then completes enters the record.
  auto client = dbus::Connection::open(bus.address());
  const auto ask = [&](const std::string& device) {
    std::vector<std::string> outcomes;
    for (const char* member : {"RequestAuthorization", "RequestConfirmation"}) {
      dbus::Values args{dbus::Value::object_path(device)};
      if (std::string(member) == "RequestConfirmation") {
        args.push_back(dbus::Value::uint32(42));
      }
      try {
        client->call({serving.name(), "/test/agent", "org.bluez.Agent1", member}, args);
        outcomes.push_back(std::string(member) + " answered");
      } catch (const dbus::DBusException& e) {
        outcomes.push_back(std::string(member) + " " + e.name());
      }
    }
    return outcomes;
  };
  const std::string unknown = "/org/bluez/hci0/dev_02_00_00_00_00_09";
  clear_logs();
  EXPECT_EQ(ask(unknown), (std::vector<std::string>{"RequestAuthorization answered",
                                                    "RequestConfirmation answered"}));
  EXPECT_EQ(errors(agent_log), std::vector<std::string>{});
  EXPECT_EQ(recorded(), Json({"02:00:00:00:00:01", "02:00:00:00:00:02"}));

  // After the window every new pairing is refused, with or without bond, either way.
  clock.advance(1);
  clear_logs();
  const std::string closed = ": a new phone pairs only in the first 15 minutes after the start";
  const struct {
    const char* name;
    std::vector<std::string> pairing;
    const char* request;
  } late[] = {
      {"late", {"pair", "7"}, "RequestConfirmation"},
      {"late-unbonded", {"pair", "7", "no-bond"}, "RequestConfirmation"},
      {"late-laptop", {"pair", "just-works"}, "RequestAuthorization"},
      {"late-unbonded-laptop", {"pair", "just-works", "no-bond"}, "RequestAuthorization"},
  };
  std::vector<std::string> refusals;
  for (const auto& l : late) {
    EXPECT_EQ(phone(l.name, l.pairing),
              "refused: pairing refused: org.bluez.Error.Rejected: Pairing is closed")
        << l.name;
    EXPECT_EQ(phone(l.name, {"read", "5001"}), "refused: ATT error: Insufficient Encryption")
        << l.name;
    refusals.push_back(std::string(l.request) + " refused for device " +
                       "/org/bluez/hci0/dev_02_00_00_00_00_0" + std::to_string(&l - late + 3) +
                       closed);
  }
  // The station doing its job: warnings, no error.
  EXPECT_EQ(at_level(agent_log, dcf::log::WARNING), refusals);
  EXPECT_EQ(errors(agent_log), std::vector<std::string>{});
  // The phones paired inside it are answered as before.
  EXPECT_EQ(tx_write("nosuchrequest#ABC123"), "OK");
  EXPECT_EQ(tx_read(), "{}");

  // Cancel and Release, as BlueZ calls them, are answered.
  clear_logs();
  for (const char* member : {"Cancel", "Release"}) {
    EXPECT_TRUE(client->call({serving.name(), "/test/agent", "org.bluez.Agent1", member}).empty())
        << member;
  }
  EXPECT_EQ(agent_log.messages(),
            (std::vector<std::string>{"Cancel called: BlueZ gave up its pairing request",
                                      "Release called: BlueZ no longer uses the agent"}));
}

// Whatever paired without the agent's yes inside the window is not answered: here through another
// program's agent, which any local client may make BlueZ's default and about which the kernel
// asks nothing, after the window; BlueZ's "Trusted", which any local client may set, changes
// nothing. The station notices such a pairing and takes the default role back. Nor is a call that
// names no device answered, or one naming a device that BlueZ does not know.
TEST_F(UartRoad, OnlyDevicesPairedInsideTheWindowAreAnswered) {
  clock.advance(15 * 60 + 1);
  auto other = quiet_agent();
  const std::string refusal =
      "org.bluez.Error.NotAuthorized: the device did not pair in a pairing window";
  std::vector<std::string> tx_lines;
  std::vector<std::string> rx_lines;
  std::vector<std::string> recorder_errors;
  clear_logs();
  for (const auto& [name, pairing] : {std::pair<std::string, std::vector<std::string>>{
                                          "laptop", {"pair", "just-works", "no-bond"}},
                                      {"bonded", {"pair"}}}) {
    const std::string device =
        std::string("/org/bluez/hci0/dev_02_00_00_00_00_0") + (name[0] == 'l' ? "2" : "3");
    take_default(*other);
    EXPECT_EQ(phone(name, pairing), "paired");
    other->call({"org.bluez", device, "org.freedesktop.DBus.Properties", "Set"},
                {dbus::Value::string("org.bluez.Device1"), dbus::Value::string("Trusted"),
                 dbus::Value::variant(dbus::Value::boolean(true))});
    EXPECT_EQ(phone(name, {"write", "5001", "current_charge_state#ABC123"}),
              "refused: ATT error: " + refusal);
    EXPECT_EQ(phone(name, {"read", "5001"}), "refused: ATT error: " + refusal);
    EXPECT_EQ(phone(name, {"write-command", "5002", "locked#ABC123:1"}),
              "OK (the application's error is not passed on: " + refusal + ")");
    const std::string tail =
        " refused for device " + device + ": it did not pair in a pairing window";
    tx_lines.insert(tx_lines.end(), {"WriteValue" + tail, "ReadValue" + tail});
    rx_lines.push_back("WriteValue" + tail);
    recorder_errors.push_back("Device " + device +
                              " paired without a question to the station's agent: another agent "
                              "has become BlueZ's default agent; the device is not answered, and "
                              "the station's agent asks for the role back");
    EXPECT_TRUE(station_agent_is_default()) << name;
  }
  EXPECT_EQ(errors(recorder_log), recorder_errors);
  // Nothing ran or was noted.
  EXPECT_EQ(tx_log.messages(), tx_lines);
  EXPECT_EQ(rx_log.messages(), rx_lines);
  EXPECT_EQ(dispatcher_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(cache_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(selected_item("/org/bluez/hci0/dev_02_00_00_00_00_03"), "");
  EXPECT_EQ(recorded(), Json({"02:00:00:00:00:01"}));
  // With the role back, the next new phone's pairing is the station's agent's to refuse.
  EXPECT_EQ(phone("late", {"pair", "1"}),
            "refused: pairing refused: org.bluez.Error.Rejected: Pairing is closed");

  // The calls BlueZ would make for such devices, and one naming none.
  auto client = dbus::Connection::open(bus.address());
  const std::string phone_path = "/org/bluez/hci0/dev_02_00_00_00_00_01";
  const struct {
    const char* why;
    dbus::PropertyMap options;
  } calls[] = {
      {"no device named", {{"offset", dbus::Value::uint16(0)}}},
      {"a device BlueZ does not know",
       {{"device", dbus::Value::object_path("/org/bluez/hci0/dev_02_00_00_00_00_09")}}},
      {"a device named as text", {{"device", dbus::Value::string(phone_path)}}},
  };
  for (const auto& c : calls) {
    for (const auto& [path, member] :
         {std::pair{"/org/bluez/example/service0/char0", "ReadValue"},
          std::pair{"/org/bluez/example/service0/char0", "WriteValue"},
          std::pair{"/org/bluez/example/service0/char1", "WriteValue"}}) {
      dbus::Values args{dbus::to_value(c.options)};
      if (std::string(member) == "WriteValue") {
        args.insert(args.begin(), dbus::Value::bytes({'x', ':', '1'}));
      }
      try {
        client->call({serving.name(), path, "org.bluez.GattCharacteristic1", member}, args);
        ADD_FAILURE() << c.why << ": " << path << " " << member << " answered";
      } catch (const dbus::DBusException& e) {
        EXPECT_EQ(e.name(), "org.bluez.Error.NotAuthorized") << c.why << ": " << member;
      }
    }
  }
  EXPECT_EQ(dispatcher_log.messages(), std::vector<std::string>{});
  // The phone paired through the station's agent is answered as before.
  EXPECT_EQ(tx_write("nosuchrequest#ABC123"), "OK");
  EXPECT_EQ(tx_read(), "{}");
}

// How a pairing inside the window ends decides the record: a completed one enters it (a passkey
// shown as a number is compared), one that BlueZ cancels or that fails after the agent's yes does
// not, and an ended pairing leaves it. A yes that BlueZ took back is not kept for a pairing that
// then completes otherwise.
TEST_F(UartRoad, WhatEntersTheRecordAndWhatLeavesIt) {
  const std::string dev = "/org/bluez/hci0/dev_02_00_00_00_00_0";
  const struct {
    const char* name;
    std::vector<std::string> pairing;
    const char* outcome;
    std::string agent_line;
    bool recorded;
  } rows[] = {
      {"shown",
       {"pair", "display", "4711"},
       "paired",
       "DisplayPasskey called for device " + dev + "2 with passkey 4711 (0 keys entered)",
       true},
      {"brief",
       {"pair", "just-works", "no-bond"},
       "paired",
       "RequestAuthorization called for device " + dev + "3",
       true},
      {"cancelled",
       {"pair", "8", "cancel"},
       "refused: pairing cancelled: BlueZ gave the request up",
       "RequestConfirmation called for device " + dev + "4 with passkey 8",
       false},
      {"given-up",
       {"pair", "9", "fail"},
       "refused: pairing failed: the phone gave up after the agent's answer",
       "RequestConfirmation called for device " + dev + "5 with passkey 9",
       false},
      {"not-typed",
       {"pair", "display", "5", "fail"},
       "refused: pairing failed: the passkey was not entered",
       "DisplayPasskey called for device " + dev + "6 with passkey 5 (0 keys entered)",
       false},
  };
  Json addresses = {"02:00:00:00:00:01"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_logs();
    EXPECT_EQ(phone(row.name, row.pairing), row.outcome);
    EXPECT_EQ(agent_log.messages().at(0), row.agent_line);
    if (row.recorded) {
      addresses.push_back("02:00:00:00:00:0" + std::to_string(&row - rows + 2));
      EXPECT_TRUE(dcf::testing::wait_until([&] { return recorded() == addresses; })) << recorded();
      EXPECT_EQ(phone(row.name, {"write", "5001", "nosuchrequest#ABC123"}), "OK");
      EXPECT_EQ(phone(row.name, {"read", "5001"}), "{}");
    }
    EXPECT_EQ(recorded(), addresses);
  }
  // The cancelled phone then pairs through another program's default agent: not answered.
  auto other = quiet_agent();
  take_default(*other);
  EXPECT_EQ(phone("cancelled", {"pair"}), "paired");
  EXPECT_EQ(phone("cancelled", {"read", "5001"}),
            "refused: ATT error: org.bluez.Error.NotAuthorized: the device did not pair in a "
            "pairing window");
  EXPECT_TRUE(station_agent_is_default());
  // A bond removed and a pairing without bond whose link ends leave the record.
  clear_logs();
  EXPECT_EQ(phone("shown", {"unpair"}), "OK");
  EXPECT_EQ(phone("brief", {"disconnect"}), "OK");
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    return recorded() == Json({"02:00:00:00:00:01"}) && recorder_log.messages().size() == 2;
  })) << recorded();
  EXPECT_EQ(recorder_log.messages(),
            (std::vector<std::string>{
                "Phone 02:00:00:00:00:02 (" + dev + "2) is no longer paired: out of the record",
                "Phone 02:00:00:00:00:03 (" + dev + "3) is no longer paired: out of the record"}));
  EXPECT_EQ(tx_write("nosuchrequest#ABC123"), "OK");
  EXPECT_EQ(tx_read(), "{}");
}

// Each phone has its own request, answer and setting in progress.
TEST_F(UartRoad, TwoPhonesKeepTheirOwnRequests) {
  EXPECT_EQ(phone("other", {"pair", "just-works"}), "paired");
  ASSERT_TRUE(dcf::testing::wait_until([&] { return recorded().size() == 2; })) << recorded();
  const auto other = [&](std::vector<std::string> args) { return phone("other", std::move(args)); };
  EXPECT_EQ(tx_write("current_charge_state#ABC123"), "OK");
  EXPECT_EQ(other({"write", "5001", "nosuchrequest#ABC123"}), "OK");
  EXPECT_EQ(tx_read(), EMPTY_CHARGE_STATE);
  EXPECT_EQ(other({"read", "5001"}), "{}");
  EXPECT_EQ(selected_item(), "current_charge_state#ABC123");
  EXPECT_EQ(selected_item("/org/bluez/hci0/dev_02_00_00_00_00_02"), "nosuchrequest#ABC123");
  // A setting written in pieces is joined per phone, whatever the other writes between.
  dispatcher_log.clear();
  EXPECT_EQ(phone("phone", {"write-at", "5002", "0", "locked#ABC1"}), "OK");
  EXPECT_EQ(other({"write-at", "5002", "0", "nosuchname#ABC123:"}), "OK");
  EXPECT_EQ(phone("phone", {"write-at", "5002", "11", "23:1"}), "OK");
  EXPECT_EQ(other({"write-at", "5002", "18", "7"}), "OK");
  std::vector<std::string> sets;
  for (const auto& line : dispatcher_log.messages()) {
    if (line.starts_with("handle_command_set| pty: ")) {
      sets.push_back(line);
    }
  }
  EXPECT_EQ(sets, (std::vector<std::string>{
                      "handle_command_set| pty: nosuchname, device_id: ABC123, data: ",
                      "handle_command_set| pty: locked, device_id: ABC123, data: 1",
                      "handle_command_set| pty: nosuchname, device_id: ABC123, data: 7"}));
}

TEST_F(UartRoad, PiecesWrittenAtOffsetsAreJoined) {
  EXPECT_EQ(phone("phone", {"mtu", "23"}), "OK");
  // A request longer than one write arrives once, the phone's prepared pieces joined.
  const std::string request = "current_charge_state#ABC123:abc";
  EXPECT_EQ(tx_write(request), "OK");
  EXPECT_EQ(selected_item(), request);
  dispatcher_log.clear();
  EXPECT_EQ(tx_read(), EMPTY_CHARGE_STATE);
  EXPECT_EQ(
      dispatcher_line(),
      "handle_command_request| request: current_charge_state - device_id: ABC123 - data: abc");
  // A later offset continues the value up to there; offset 0 starts anew.
  EXPECT_EQ(phone("phone", {"write-at", "5001", "0", "current_charge_state#AB"}), "OK");
  EXPECT_EQ(phone("phone", {"write-at", "5001", "23", "C123"}), "OK");
  EXPECT_EQ(selected_item(), "current_charge_state#ABC123");
  EXPECT_EQ(phone("phone", {"write-at", "5001", "20", "#ABC123:x"}), "OK");
  EXPECT_EQ(selected_item(), "current_charge_state#ABC123:x");
  // An offset beyond the value is refused and changes nothing.
  EXPECT_EQ(phone("phone", {"write-at", "5001", "30", "y"}),
            "refused: ATT error: org.bluez.Error.InvalidOffset: offset 30 is beyond the 29 bytes "
            "written");
  EXPECT_EQ(selected_item(), "current_charge_state#ABC123:x");
  // A piece that ends inside a character waits for the rest.
  EXPECT_EQ(phone("phone", {"write-at", "5001", "0", "wifi_static#ABC123:\xc3"}), "OK");
  EXPECT_EQ(selected_item(), "");
  EXPECT_EQ(phone("phone", {"write-at", "5001", "20", "\xb1"}), "OK");
  EXPECT_EQ(selected_item(), "wifi_static#ABC123:\xc3\xb1");

  const auto sets = [&] {
    std::vector<std::string> found;
    for (const auto& line : dispatcher_log.messages()) {
      if (line.starts_with("handle_command_set| pty: ")) {
        found.push_back(line);
      }
    }
    return found;
  };
  // A long RX write runs once, whole.
  const std::string setting = "nosuchname_of_a_setting#ABC123:1234567890";
  clear_logs();
  EXPECT_EQ(phone("phone", {"write", "5002", setting}), "OK");
  EXPECT_EQ(sets(), (std::vector<std::string>{
                        "handle_command_set| pty: nosuchname_of_a_setting, device_id: ABC123, "
                        "data: 1234567890"}));
  EXPECT_EQ(errors(rx_log), std::vector<std::string>{});
  // Pieces written at offsets of their own: RX runs the value joined so far at each piece, never
  // a piece alone; the first piece holds no ":".
  clear_logs();
  for (const std::size_t at : {0, 18, 36}) {
    EXPECT_EQ(phone("phone", {"write-at", "5002", std::to_string(at), setting.substr(at, 18)}),
              "OK");
  }
  EXPECT_EQ(sets(), (std::vector<std::string>{
                        "handle_command_set| pty: nosuchname_of_a_setting, device_id: ABC123, "
                        "data: 12345",
                        "handle_command_set| pty: nosuchname_of_a_setting, device_id: ABC123, "
                        "data: 1234567890"}));
  EXPECT_EQ(rx_log.messages().at(1),
            "Datos enviados (nosuchname_of_a_se) no tienen el format correcto.");
  EXPECT_EQ(objects->app.get_mock_data()["nosuchname_of_a_setting#ABC123"], "1234567890");
  clear_logs();
  EXPECT_EQ(phone("phone", {"write-at", "5002", "42", "1"}),
            "refused: ATT error: org.bluez.Error.InvalidOffset: offset 42 is beyond the 41 bytes "
            "written");
  EXPECT_EQ(dispatcher_log.messages(), std::vector<std::string>{});
  // Cut inside a character: nothing runs until the rest is in.
  EXPECT_EQ(phone("phone", {"write-at", "5002", "0", "locked#ABC123:\xc3"}), "OK");
  EXPECT_EQ(rx_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(errors(rx_log), std::vector<std::string>{});
}

TEST_F(UartRoad, AWifiPasswordIsNeitherLoggedNorKept) {
  const std::string password = "s3cret-Pass_42";
  const std::string mask(dcf::log::kSecretMask);
  EveryLogLine every_line;
  EXPECT_EQ(rx_write("wifisecret#ABC123:" + password), "OK");
  EXPECT_EQ(dcf::config::ConfigHandler::instance().get_config("NETWORK", "wifisecret"), password);
  // Also when written as a request.
  EXPECT_EQ(tx_write("wifisecret#ABC123:" + password), "OK");
  EXPECT_EQ(tx_read(), "{}");
  const auto lines = every_line.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "WriteValue| ble_item: wifisecret#ABC123:" + mask),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WriteValue| selected_item set to wifisecret#ABC123:" + mask),
            lines.end());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
  const Json cache = objects->app.get_mock_data();
  EXPECT_EQ(cache, (Json{{"wifisecret#ABC123", mask}, {"wifisecret#ABC123:" + mask, 9}}));
}

// The values refused at every other entry are refused here with the same rule's text, and
// nothing is stored; a value longer than one attribute never reaches the station.
TEST_F(UartRoad, HostileValuesAreRefusedAsAtEveryOtherEntry) {
  namespace hostile = dcf::testing::hostile;
  auto& store = dcf::config::ConfigHandler::instance();
  const Json wired = store.get_config("BASIC", "wifi_static");
  const Json power = store.get_config("BASIC", "power", 1);
  const auto nothing_stored = [&] {
    return dcf::rfid::RfidHandler::instance().get_registered_tags().empty() &&
           !dcf::rfid::RfidHandler::instance().reg_mode_enabled() &&
           store.get_config("BASIC", "wifi_static") == wired &&
           store.get_config("BASIC", "power", 1) == power;
  };
  // A setting written whole (prepared writes beyond one packet): its refusal is the station's
  // one error line.
  const auto set = [&](const std::string& why, const std::string& text, const char* refusal) {
    clear_logs();
    const std::string written = phone("phone", {"write", "5002", text});
    if (text.size() > hostile::BLE_ATTRIBUTE) {
      EXPECT_EQ(written, "refused: ATT error: Invalid Attribute Value Length") << why;
      EXPECT_EQ(dispatcher_line(), "") << why;
    } else {
      EXPECT_EQ(written, "OK") << why;
      // The characteristic's line for a set command, the dispatcher's for a property.
      std::vector<std::string> refused = errors(rx_log);
      for (std::string& line : errors(dispatcher_log)) {
        refused.push_back(std::move(line));
      }
      EXPECT_EQ(refused.size(), 1u) << why;
      if (refusal != nullptr) {
        EXPECT_TRUE(hostile::mentions(Json(refused), refusal)) << why;
      }
    }
    EXPECT_TRUE(nothing_stored()) << why;
  };
  for (const hostile::Value& name : hostile::card_names()) {
    set(std::string("add: ") + name.why, "addfullrfid#ABC123:" + name.text + ";0a1b2c3d",
        name.refusal);
    // The registration window is a request: its refusal is the answer read back.
    const std::string request = "setrfid#ABC123:" + name.text;
    if (request.size() <= hostile::BLE_ATTRIBUTE) {
      EXPECT_EQ(tx_write(request), "OK") << name.why;
      const std::string answer = tx_read();
      EXPECT_TRUE(hostile::mentions(Json(answer), name.refusal)) << name.why << ": " << answer;
      EXPECT_TRUE(hostile::mentions(Json(answer), "'status': 400")) << name.why << ": " << answer;
      EXPECT_TRUE(nothing_stored()) << name.why;
    }
  }
  for (const hostile::Value& settings : hostile::static_settings()) {
    set(std::string("wired: ") + settings.why, "wifi_static#ABC123:" + settings.text,
        settings.refusal);
  }
  for (const hostile::Value& number : hostile::numbers()) {
    set(std::string("power: ") + number.why, "power#ABC123:" + number.text, number.refusal);
  }
}

TEST_F(UartRoad, WhatBlueZReadsOfTheObjects) {
  const auto cache_lines = cache_log.messages();
  EXPECT_EQ(cache_lines.front(), "ESP32Mock created!");
  EXPECT_EQ(std::count(cache_lines.begin(), cache_lines.end(), "ESP32Mock created!"), 1);
  EXPECT_EQ(tx_log.messages().front(), "Created!");
  auto client = dbus::Connection::open(bus.address());
  const auto listing = client->call({serving.name(), "/ABC123_DC0002",
                                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
  EXPECT_EQ(dbus::repr(listing),
            "{'/org/bluez/example/service0': {'org.bluez.GattService1': {'UUID': '5000', "
            "'Primary': True, 'Characteristics': ['/org/bluez/example/service0/char0', "
            "'/org/bluez/example/service0/char1']}}, '/org/bluez/example/service0/char0': "
            "{'org.bluez.GattCharacteristic1': {'Service': '/org/bluez/example/service0', "
            "'UUID': '5001', 'Flags': ['encrypt-write', 'encrypt-read'], 'Descriptors': []}}, "
            "'/org/bluez/example/service0/char1': {'org.bluez.GattCharacteristic1': {'Service': "
            "'/org/bluez/example/service0', 'UUID': '5002', 'Flags': ['write-without-response', "
            "'encrypt-write'], 'Descriptors': []}}}");
  const auto ad = client->call({serving.name(), "/org/bluez/example/advertisement0",
                                "org.freedesktop.DBus.Properties", "GetAll"},
                               {dbus::Value::string("org.bluez.LEAdvertisement1")});
  EXPECT_EQ(dbus::repr(ad),
            "{'Type': 'peripheral', 'ServiceUUIDs': ['5000'], 'LocalName': 'ABC123_DC0002', "
            "'IncludeTxPower': True, 'Includes': ['tx-power']}");
  // What BlueZ takes of it: the TX power, as an include; the flag of old it does not read.
  EXPECT_NE(fake.control({"state"}).find("advertisement " + serving.name() +
                                         " /org/bluez/example/advertisement0 includes tx-power "
                                         "ignored IncludeTxPower\n"),
            std::string::npos)
      << fake.control({"state"});

  // A name that is no path element: escaped in the path, advertised as it is.
  dcf::testing::ServingThread other;
  auto hyphens =
      other.make<UartObjects>(std::string("DC-01_DC-02"), ble.dispatcher, dir / "other.json");
  EXPECT_EQ(register_with_bluez(other, *hyphens), REGISTERED);
  EXPECT_EQ(hyphens->app.get_path(), "/DC_2d01_DC_2d02");
  EXPECT_NE(fake.control({"state"}).find("application " + other.name() + " /DC_2d01_DC_2d02\n"),
            std::string::npos);
  const auto other_ad = client->call({other.name(), "/org/bluez/example/advertisement0",
                                      "org.freedesktop.DBus.Properties", "GetAll"},
                                     {dbus::Value::string("org.bluez.LEAdvertisement1")});
  EXPECT_NE(dbus::repr(other_ad).find("'LocalName': 'DC-01_DC-02'"), std::string::npos);
  hyphens.reset();
}

}  // namespace
