// The app's network, APN, schedule and phase-map commands through the dispatcher, on the Redis
// pair with the real store and network manager, nmcli being the stand-in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/handler.hpp"
#include "network/network.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/src/bluetooth/ble_world.hpp"
#include "toolbox/repr.hpp"

namespace {

using dcf::bluetooth::reply_text;
using dcf::config::ConfigHandler;
using dcf::config::testing::ChangeRecorder;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

// nmcli's Wi-Fi table: the header, then one row per network (name, signal); the columns are
// counted in characters.
// The access points of the stand-in's Wi-Fi list.
dcf::toolbox::Json scan_table(const std::vector<std::pair<std::string, int>>& rows) {
  // Starting from an array keeps an empty `rows` as `[]`, so the "nothing in reach" case hands
  // over a list without entries and not a null.
  dcf::toolbox::Json access_points = dcf::toolbox::Json::array();
  for (const auto& [ssid, signal] : rows) {
    access_points.push_back({{"ssid", ssid}, {"signal", signal}});
  }
  return access_points;
}

class BleNetwork : public ::testing::Test {
 protected:
  void SetUp() override { ble.reset(); }

  std::string request(const std::string& name, const std::string& device_id = "DC0001",
                      const std::string& data = "") {
    return ble.request(name, device_id, data);
  }
  // Sets go to DC0002 while requests name DC0001 by default, so the tests reach the dispatcher
  // through both connectors' ids.
  std::string set(const std::string& name, const std::string& data) {
    return ble.set(name, "DC0002", data);
  }

  BleWorld& ble = BleWorld::get();
  ConfigHandler& ch = ConfigHandler::instance();
  dcf::network::testing::NmcliSim nmcli;
};

// The reply numbers the networks from 0 in table order and turns the signal into a level from 0 to
// 3. The cases sit on the edges: 29 gives 0, 30 gives 1, 79 gives 2 and 80 gives 3. A network
// without a name is left out and uses up no number, so Office follows Garage as ssid_1; equal
// names both stay.
TEST_F(BleNetwork, WifiListFromAFreshScan) {
  const struct {
    const char* why;
    std::vector<std::pair<std::string, int>> rows;
    std::string reply;
  } cases[] = {
      {"nothing in reach", {}, "{}"},
      {"a hidden network between two visible ones",
       {{"Garage", 80}, {"", 90}, {"Office", 29}},
       R"({"ssid_0": "Garage", "signal_0": 3, "ssid_1": "Office", "signal_1": 0})"},
      {"two with one name",
       {{"Garage", 79}, {"Garage", 30}},
       R"({"ssid_0": "Garage", "signal_0": 2, "ssid_1": "Garage", "signal_1": 1})"},
      {"a name with a non-ASCII letter",
       {{"Espa\u00f1a", 50}},
       R"({"ssid_0": "Espa\u00f1a", "signal_0": 2})"},
  };
  // The cases share one fixture, so each reply has to come from the table just set; names kept
  // from the case before would show up here.
  for (const auto& c : cases) {
    nmcli.set_scan(scan_table(c.rows));
    EXPECT_EQ(request("wifilist"), c.reply) << c.why;
  }
  // The bound: nine networks of 20-letter names print in 441 characters; a tenth of 40 letters
  // would pass 500, and no later network is listed, although "x" would still fit.
  std::vector<std::pair<std::string, int>> many;
  for (int i = 0; i < 9; ++i) {
    many.emplace_back(fmt::format("network-number-{:05d}", i), 60);
  }
  many.emplace_back(std::string(40, 'L'), 60);
  many.emplace_back("x", 60);
  nmcli.set_scan(scan_table(many));
  const Json listed = dcf::toolbox::parse_json(request("wifilist"));
  // With one-digit numbers and a 20-letter name an entry takes 47 characters, so nine entries,
  // eight separators of two and the braces make 9 * 47 + 8 * 2 + 2 = 441. The 40-letter name would
  // add 69 and reach 510; "x" would add 30 and end at 471.
  EXPECT_EQ(dcf::toolbox::py_repr(listed).size(), 441u);
  EXPECT_EQ(listed.size(), 18u);
  EXPECT_EQ(listed["ssid_8"], "network-number-00008");
  // Whichever connector's device id the request names.
  EXPECT_EQ(request("wifilist", "DC0002"), dcf::toolbox::dump_json(listed));
}

TEST_F(BleNetwork, StoredRecordsWrittenAgain) {
  EXPECT_EQ(request("wifi_info"),
            R"({"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": "", "type": ""})");
  EXPECT_EQ(request("powerweekday"), R"({"tram": [], "type": 0})");
  EXPECT_EQ(request("powerweekend"), R"({"tram": [], "type": 1})");
  EXPECT_EQ(request("phase_map"), R"({"L1": 1, "L2": 2, "L3": 3})");
  for (const char* name : {"stadistics_ble_1", "stadistics_ble_2"}) {
    EXPECT_EQ(request(name, "DC0001", "anything"), "{}") << name;
  }

  // Written with other spacing: the reply follows the writer's rules.
  ble.world.persistent_ri.set("cfg:BASIC.phase_map", Json(R"({"L1":2,"L2":3,"L3":1})"),
                              {.conversion = false});
  ble.world.persistent_ri.set(
      "cfg:BASIC.powerweekend",
      Json(R"({"tram":[{"hourStart":8,"hourEnd":10,"power":7400,)"
           R"("intensity":{"L1":16.0,"L2":16.0,"L3":16.0},"charge_fv_mode":0}],"type":1})"),
      {.conversion = false});
  ch.initialize();  // loads the volatile copies again: the device ids with them
  ble.set_device_id(0, "DC0001");
  ble.set_device_id(1, "DC0002");
  // The records are stored once under BASIC and not per connector, so both ids must get the same
  // text. Only the spacing may differ from what was stored: the member order stays, and 16.0 does
  // not become 16.
  for (const char* device : {"DC0001", "DC0002"}) {
    EXPECT_EQ(request("phase_map", device), R"({"L1": 2, "L2": 3, "L3": 1})");
    EXPECT_EQ(request("powerweekend", device),
              R"({"tram": [{"hourStart": 8, "hourEnd": 10, "power": 7400, )"
              R"("intensity": {"L1": 16.0, "L2": 16.0, "L3": 16.0}, "charge_fv_mode": 0}], )"
              R"("type": 1})");
  }
}

// The command stores ssid and wifisecret again with the values they already have, and subscribers
// are still told of both. A write that skipped equal values would leave the recorder empty.
TEST_F(BleNetwork, RestartWifiWritesTheStoredValuesBack) {
  ch.set_config("NETWORK", "ssid", "home-net");
  ch.set_config("NETWORK", "wifisecret", "pass phrase 1");
  // The notices arrive through the handler's listener, so it has to be running before the command
  // is sent, or they could be missed.
  ASSERT_TRUE(dcf::config::testing::wait_until_listening(ch, dcf::config::PtyType::CFG));
  auto seen = ChangeRecorder::make();
  ch.subscribe_to_config_change("NETWORK", "ssid", seen->callback("notice"));
  ch.subscribe_to_config_change("NETWORK", "wifisecret", seen->callback("notice"));
  EXPECT_EQ(set("restartwifi", "ignored"), "returned");
  EXPECT_EQ(seen->wait_for(2),
            (std::vector<std::string>{R"(notice NETWORK.ssid[None]="home-net")",
                                      R"(notice NETWORK.wifisecret[None]="pass phrase 1")"}));
  // The text sent with the command has replaced neither value.
  EXPECT_EQ(ch.get_config("NETWORK", "ssid"), "home-net");
  EXPECT_EQ(ch.get_config("NETWORK", "wifisecret"), "pass phrase 1");
}

TEST_F(BleNetwork, SetApnStoresOnlyATextTheApnRuleTakes) {
  LogCapture log("SetApn");
  // In the raw strings `\"` and `\n` are JSON escapes: the name holds a real quote or line feed
  // only once the object is parsed, so these two cases get past the parser and fail on the name
  // itself.
  const struct {
    const char* why;
    std::string value;
    std::string manual_apn;  // after the set
    bool failed;
  } cases[] = {
      {"an object", R"({"apn": "internet.apn"})", "internet.apn", false},
      {"extra members", R"({"user": "x", "apn": "web.op", "pin": 1})", "web.op", false},
      {"an empty name clears it", R"({"apn": ""})", "", false},
      {"plain text", "internet.apn", "", true},
      {"a list", R"(["internet.apn"])", "", true},
      {"no apn member", R"({"name": "internet.apn"})", "", true},
      {"a number", R"({"apn": 214})", "", true},
      {"a quote", R"({"apn": "a\"b"})", "", true},
      {"a line feed", R"({"apn": "a\nAT+CFUN=0"})", "", true},
  };
  for (const auto& c : cases) {
    // A case that succeeds starts from "before", so even the empty name has to overwrite
    // something. A case that fails starts from an empty value, so any part of the refused text
    // that was stored would show.
    ch.set_config("NETWORK", "manual_apn", c.failed ? "" : "before");
    log.clear();
    EXPECT_EQ(set("set_apn", c.value).starts_with("error: "), c.failed) << c.why;
    EXPECT_EQ(ch.get_config("NETWORK", "manual_apn"), Json(c.manual_apn)) << c.why;
    const auto lines = log.messages();
    // Compared with `failed` in both directions: a refused value must leave this line in the log
    // as well as the error reply, and an accepted one must not. The log is cleared for each case,
    // so an earlier refusal cannot count.
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Unknown exception executing command");
                          }),
              c.failed)
        << c.why;
  }
}

}  // namespace
