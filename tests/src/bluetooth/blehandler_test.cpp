// The dispatcher of the app's commands on the Redis pair with the real store, external
// property interface, live-record reads and reboot scheduler.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/handler.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/bluetooth/ble_world.hpp"
#include "toolbox/errors.hpp"

namespace {

using dcf::bluetooth::BleReply;
using dcf::bluetooth::reply_text;
using dcf::morlan::bluetooth::BLEMethodHandler;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

class BleDispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ble.reset(); }

  // The reply's text, or "error: <message>" for a failure.
  std::string request(const std::string& name, const std::string& device_id,
                      const std::string& data = "") {
    return ble.request(name, device_id, data);
  }
  std::string set(const std::string& pty, const std::string& device_id, const std::string& data) {
    return ble.set(pty, device_id, data);
  }
  Json stored(const std::string& pty, int conn_id) {
    return dcf::config::ConfigHandler::instance().get_config_agnostic(pty, conn_id);
  }
  // Field -> decoded request of "reboot:next_reboot"; null when nothing is stored.
  Json next_reboot() {
    Json requests;
    for (const auto& [field, value] :
         ble.world.volatile_ri.hgetall(dcf::system::Reboot::_next_reboot_key)) {
      requests[field.get<std::string>()] = value;
    }
    return requests;
  }

  BleWorld& ble = BleWorld::get();
  BLEMethodHandler& dispatcher = ble.dispatcher;
  LogCapture log{"BLEMethodHandler"};
};

TEST_F(BleDispatcher, TablesHoldTheirHandlersInOrder) {
  auto names = [](const dcf::morlan::bluetooth::CommandTable& table) {
    std::vector<std::string> out;
    for (const auto& [name, handler] : table) {
      out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(names(dispatcher.ble_request_commands()),
            (std::vector<std::string>{"wifilist", "current_charge_state", "reportedhome",
                                      "reportedconfig", "getrfid", "setrfid", "wifi_info",
                                      "stadistics_ble_1", "stadistics_ble_2", "powerweekday",
                                      "powerweekend", "phase_map", "datetime", "wifi_static"}));
  EXPECT_EQ(
      names(dispatcher.ble_set_commands()),
      (std::vector<std::string>{"restartwifi", "reboot", "addfullrfid", "unsetrfid", "set_apn"}));
  // The two statistics requests have an object each.
  EXPECT_NE(dispatcher.ble_request_commands()[7].second.get(),
            dispatcher.ble_request_commands()[8].second.get());
  // Making a dispatcher: one "Handler created" per handler object.
  dcf::morlan::bluetooth::testing::EveryLogLine lines;
  const BLEMethodHandler another;
  const std::vector<std::string> written = lines.lines();
  EXPECT_EQ(std::count(written.begin(), written.end(), "Handler created"), 19);
}

TEST_F(BleDispatcher, ConnectorLookupAndPathsAsTheLinesShowThem) {
  const std::string record =
      "{\"seconds\": 0, \"energy\": 0.0, \"charge_state\": \"0\", \"power\": 0.0}";
  const struct {
    const char* why;
    std::function<void()> setup;
    std::string name;
    std::string device_id;
    std::string data;
    std::string outcome;
    std::string first_line;
  } cases[] = {
      {"known device", [] {}, "current_charge_state", "DC0001", "", record,
       "handle_command_request| request: current_charge_state - device_id: DC0001 - data: "},
      {"no device id", [] {}, "current_charge_state", "", "",
       "error: Could not find device() connector",
       "handle_command_request| request: current_charge_state - device_id:  - data: "},
      {"unknown request, unknown device", [] {}, "nothing", "XX", "",
       "error: Could not find device(XX) connector",
       "handle_command_request| request: nothing - device_id: XX - data: "},
      {"a set name on the request path", [] {}, "reboot", "DC0002", "1", "{}",
       "handle_command_request| request: reboot - device_id: DC0002 - data: 1"},
      {"a digit-only device id", [&] { ble.set_device_id(1, "0042"); }, "nothing", "0042", "", "{}",
       "handle_command_request| request: nothing - device_id: 0042 - data: "},
      {"a device id that reads as a number", [&] { ble.set_device_id(0, "1e5"); },
       "current_charge_state", "1e5", "", record,
       "handle_command_request| request: current_charge_state - device_id: 1e5 - data: "},
  };
  for (const auto& c : cases) {
    ble.reset();
    c.setup();
    log.clear();
    EXPECT_EQ(request(c.name, c.device_id, c.data), c.outcome) << c.why;
    ASSERT_FALSE(log.messages().empty()) << c.why;
    EXPECT_EQ(log.messages().front(), c.first_line) << c.why;
  }
  // The set name on the request path reboots nothing and says why.
  ble.reset();
  log.clear();
  EXPECT_EQ(request("reboot", "DC0001"), "{}");
  EXPECT_TRUE(log.contains(dcf::log::ERROR, "handle_command_request| Unknown command: reboot"));
  EXPECT_TRUE(next_reboot().is_null());
}

TEST_F(BleDispatcher, TheFirstConnectorWithTheIdIsTheOneAddressed) {
  const struct {
    const char* why;
    std::string id0;
    std::string id1;
    std::string device_id;
    int connector;
  } cases[] = {
      {"two connectors with one id", "SAME", "SAME", "SAME", 0},
      {"a match on connector 0", "DC0001", "DC0002", "DC0001", 0},
      {"a match on connector 1", "DC0001", "DC0002", "DC0002", 1},
      {"an empty id of connector 1", "DC0001", "", "", 1},
  };
  for (const auto& c : cases) {
    ble.reset();
    ble.set_device_id(0, c.id0);
    ble.set_device_id(1, c.id1);
    EXPECT_EQ(dispatcher._get_conn_id_by_device_id(c.device_id), c.connector) << c.why;
    EXPECT_EQ(set("locked", c.device_id, "1"), "returned") << c.why;
    EXPECT_EQ(stored("locked", c.connector), Json(1)) << c.why;
    EXPECT_EQ(stored("locked", 1 - c.connector), Json(0)) << c.why;
  }
  ble.reset();
  EXPECT_EQ(dispatcher._get_conn_id_by_device_id("DC0003"), std::nullopt);
}

TEST_F(BleDispatcher, SettingsRunTheirHandlerOrWriteOnlyTheAppsProperties) {
  // "locked#<id of connector 1>:1": BASIC locked of connector 1, stored as the text "1".
  EXPECT_EQ(set("locked", "DC0002", "1"), "returned");
  auto& cfg = dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::CFG);
  EXPECT_EQ(cfg.get_stored_text("BASIC", "locked", 1), Json("1"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "handle_command_set| pty: locked, device_id: DC0002, data: 1",
                                "locked not a set command, setting property locked to 1 ..."}));

  // Names the app does not set are refused without a write; the call returns.
  const auto persistent_before = ble.world.persistent_ri.keys("*");
  for (const std::string& name :
       std::vector<std::string>{"autossh_domain", "user_pass", "Reboot", "wifilist", "log_level"}) {
    log.clear();
    EXPECT_EQ(set(name, "DC0001", "evil"), "returned") << name;
    EXPECT_EQ(log.lines().back().level, dcf::log::ERROR) << name;
    EXPECT_EQ(log.lines().back().message, "handle_command_set| Refused to set property " + name +
                                              ": not one that the app sets");
  }
  auto persistent_after = ble.world.persistent_ri.keys("*");
  std::sort(persistent_after.begin(), persistent_after.end());
  auto expected = persistent_before;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(persistent_after, expected);
  // The password of the refused name is masked in its line too.
  log.clear();
  set("user_pass", "DC0001", "hunter2");
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }

  // An unknown device fails after the first line and writes nothing.
  log.clear();
  EXPECT_EQ(set("locked", "NOPE", "1"), "error: Could not find device(NOPE) connector");
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{"handle_command_set| pty: locked, device_id: NOPE, data: 1"}));
}

TEST_F(BleDispatcher, OnlyThreeNamesHaveTheirPhasesWrittenInCapitals) {
  const struct {
    std::string pty;
    std::string data;
    std::string shown;
  } cases[] = {
      {"phase_map", "l1", "L1"},
      {"phase_map", "l12 xl1x L1 l4 l1l2l3", "L12 xL1x L1 l4 L1L2L3"},
      {"powerweekday", "{\"tram\": [[\"l1\", 2]]}", "{\"tram\": [[\"L1\", 2]]}"},
      {"powerweekend", "l3l2", "L3L2"},
      {"ssid", "l1", "l1"},
  };
  for (const auto& c : cases) {
    log.clear();
    set(c.pty, "DC0001", c.data);
    EXPECT_TRUE(log.contains(dcf::log::INFO, c.pty + " not a set command, setting property " +
                                                 c.pty + " to " + c.shown + " ..."))
        << c.pty << " " << c.data;
  }
  // A set command's value is never rewritten.
  LogCapture reboot_log("RebootSetHandler");
  set("reboot", "DC0001", "l1");
  EXPECT_TRUE(
      reboot_log.contains(dcf::log::INFO, "Execute payload: {'connector_id': 0, 'value': 'l1'}"));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "Executing ble set command"));
}

TEST_F(BleDispatcher, AFailedWriteIsLoggedAndReturns) {
  log.clear();
  EXPECT_EQ(set("phase_map", "DC0001", "not a phase map"), "returned");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, dcf::log::ERROR);
  EXPECT_EQ(lines.back().message.rfind("Unknown exception setting property. ", 0), 0u)
      << lines.back().message;
}

// The app's static network settings load through the property's schema: a set the network
// manager could not apply is logged as failed and stores nothing.
TEST_F(BleDispatcher, StaticNetworkSettingsThatCannotApplyStoreNothing) {
  const std::string good =
      R"({"static_mode": "1", "static_ip": "10.0.0.5", "gateway": "10.0.0.1", )"
      R"("mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": ""})";
  set("wifi_static", "DC0001", good);
  EXPECT_EQ(dcf::config::ConfigHandler::instance().get_config("BASIC", "wifi_static"),
            Json::parse(good));
  log.clear();
  EXPECT_EQ(set("wifi_static", "DC0001",
                R"({"static_mode": "1", "static_ip": "999.1.1.1", "gateway": "x", "mask": "y", )"
                R"("dns_1": "1.1.1.1", "dns_2": ""})"),
            "returned");
  EXPECT_EQ(dcf::config::ConfigHandler::instance().get_config("BASIC", "wifi_static"),
            Json::parse(good));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, dcf::log::ERROR);
  EXPECT_NE(lines.back().message.find("Not a dotted IPv4 address."), std::string::npos)
      << lines.back().message;
}

TEST_F(BleDispatcher, RebootTwiceLeavesOneRequest) {
  EXPECT_EQ(set("reboot", "DC0001", ""), "returned");
  const Json first = next_reboot();
  EXPECT_EQ(set("reboot", "DC0002", ""), "returned");
  const Json second = next_reboot();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.size(), 1u);
  ASSERT_TRUE(second.contains("no_skip_check"));
  EXPECT_EQ(second, first);  // the earlier request stays
  EXPECT_EQ(second["no_skip_check"]["reason"], "bluetooth");
}

}  // namespace
