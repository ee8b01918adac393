// The Wi-Fi, APN and Wi-Fi power commands on the real store, network manager (nmcli being the
// stand-in) and GPIO seam (a device simulator's bank).
#include "src/cloudiot/direct_methods/network_methods.hpp"

#include <fmt/format.h>

#include <sstream>

#include "cloudiot/direct_methods/disable_wifi.hpp"
#include "network/network.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::testing::LogCapture;

class NetworkCommand : public CommandTest {
 protected:
  // The stored text of a station-wide setting, or null.
  Json stored(const std::string& section, const std::string& pty) const {
    auto& wrapper = config::ConfigHandler::instance().get_config_wrapper(config::PtyType::CFG);
    return world.persistent_ri.get(wrapper._get_pty_fullname(section, pty),
                                   {.silent = true, .conversion = false});
  }
};

// ---- changewifi ----

class ChangeWifi : public NetworkCommand {
 protected:
  void SetUp() override {
    NetworkCommand::SetUp();
    network::Network::instance();  // built on the world's devices
  }
  ChangeWifiMethodHandler handler;
};

TEST_F(ChangeWifi, StoresTheNetworkAndTheApnOnlyForType2) {
  const Json untouched = stored("NETWORK", "manual_apn");
  const struct {
    Json payload;
    Json ssid;
    Json secret;
    Json apn;  // null: not changed
  } cases[] = {
      {{{"ssid", "home-net"}, {"password", "correct horse"}}, "home-net", "correct horse", nullptr},
      {{{"type", "2"}, {"apn", "internet.example"}}, "null", "null", "internet.example"},
      {{{"ssid", "a"}, {"password", "b"}, {"type", 2}, {"apn", "by.number"}}, "a", "b", nullptr},
      {{{"ssid", "a"}, {"type", "2"}, {"apn", ""}}, "a", "null", nullptr},
      {{{"ssid", nullptr}, {"password", nullptr}, {"apn", "no.type"}}, "null", "null", nullptr},
      {{{"ssid", "caf\u00e9"}, {"password", std::string(64, 'k')}, {"extra", Json::array()}},
       "caf\u00e9",
       std::string(64, 'k'),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    world.persistent_ri.set("cfg:NETWORK.manual_apn", untouched, {.conversion = false});
    EXPECT_EQ(handler.execute(c.payload, 1), answer("OK", 200));
    EXPECT_EQ(stored("NETWORK", "ssid"), c.ssid);
    EXPECT_EQ(stored("NETWORK", "wifisecret"), c.secret);
    EXPECT_EQ(stored("NETWORK", "manual_apn"), c.apn.is_null() ? untouched : c.apn);
  }
}

TEST_F(ChangeWifi, LimitsAreCheckedBeforeAnythingIsStored) {
  ASSERT_EQ(handler.execute({{"ssid", "kept"}, {"password", "kept-pass"}}, 0), answer("OK", 200));
  std::string thirty_three_bytes;
  for (int i = 0; i < 11; ++i) {
    thirty_three_bytes += "\u20ac";  // 3 bytes each: 11 characters
  }
  const struct {
    Json payload;
    const char* messages;
  } cases[] = {
      {{{"ssid", thirty_three_bytes}}, "{'ssid': ['A network name (SSID) is at most 32 bytes.']}"},
      {{{"ssid", "x"}, {"password", std::string(65, 'p')}},
       "{'password': ['Longer than maximum length 64.']}"},
      {{{"ssid", 12}}, "{'ssid': ['Not a valid string.']}"},
      {{{"ssid", "x"}, {"type", "2"}, {"apn", std::string(101, 'a')}},
       "{'apn': ['APN longer than 100 characters']}"},
      {{{"ssid", "x"}, {"type", "2"}, {"apn", "a\"+CFUN=0"}},
       R"({'apn': ['APN holds a character other than letters, digits, \'.\', \'-\' and \'_\': )"
       R"(\'"\'']})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const Json result = handler.execute(c.payload, 0);
    EXPECT_EQ(result["status"], 400);
    EXPECT_EQ(result["payload"], c.messages);
    EXPECT_EQ(stored("NETWORK", "ssid"), "kept");
    EXPECT_EQ(stored("NETWORK", "wifisecret"), "kept-pass");
  }
  // The longest name in bytes that fits.
  EXPECT_EQ(handler.execute({{"ssid", thirty_three_bytes.substr(3)}}, 0), answer("OK", 200));
}

// ---- getwifilist ----

// The access points of the stand-in's Wi-Fi list (name, signal as nmcli prints it).
dcf::toolbox::Json scan_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  dcf::toolbox::Json access_points = dcf::toolbox::Json::array();
  for (const auto& [ssid, signal] : rows) {
    access_points.push_back({{"ssid", ssid}, {"signal", signal}});
  }
  return access_points;
}

class GetWifiList : public NetworkCommand {
 protected:
  void SetUp() override {
    NetworkCommand::SetUp();
    network::Network::instance();
  }
  network::testing::NmcliSim nmcli;
  GetWifiListMethodHandler handler;
};

TEST_F(GetWifiList, ScanAsJsonText) {
  LogCapture network_log("Network");
  const struct {
    const char* why;
    std::vector<std::pair<std::string, std::string>> rows;
    const char* payload;
  } cases[] = {
      {"nothing in reach", {}, "{}"},
      {"hidden networks and an unreadable line left out",
       {{"", "90"}, {"Garage", "80"}, {"Broken", "n/a"}, {"", "12"}, {"Caf\u00e9", "49"}},
       R"({"ssid_0": "Garage", "signal_0": 3, "ssid_1": "Caf\u00e9", "signal_1": 1})"},
  };
  for (const auto& c : cases) {
    nmcli.set_scan(scan_table(c.rows));
    EXPECT_EQ(handler.execute({{"ignored", true}}, 0), answer(c.payload, 200)) << c.why;
  }
  EXPECT_TRUE(network_log.contains(log::ERROR,
                                   "ERROR parsing line: invalid literal for int() "
                                   "with base 10: 'n/a'"));

  // The 500-character cut: nine networks of 20-letter names print in 441 characters; a tenth of
  // 40 letters would pass 500, and no later network is listed, although "x" would still fit.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 9; ++i) {
    many.emplace_back(fmt::format("network-number-{:05d}", i), "60");
  }
  many.emplace_back(std::string(32, 'L'), "60");
  many.emplace_back("x", "60");
  nmcli.set_scan(scan_table(many));
  const Json result = handler.execute(Json::object(), 1);
  ASSERT_EQ(result["status"], 200);
  const Json listed = toolbox::parse_json(result["payload"].get<std::string>());
  EXPECT_EQ(listed.size(), 18u);
  EXPECT_EQ(listed["ssid_8"], "network-number-00008");
  EXPECT_LE(toolbox::py_repr(listed).size(), 500u);
}

// ---- disable_wifi ----

class DisableWifiCommand : public NetworkCommand {
 protected:
  void set_pin(int pin) {
    auto& wrapper = config::ConfigHandler::instance().get_config_wrapper(config::PtyType::STATIC);
    world.volatile_ri.set(wrapper._get_pty_fullname("INTERNAL", "wifi_power_on_pin"),
                          Json(std::to_string(pin)), {.conversion = false});
  }
  // The level of the power line as the simulator, another process, holds it; "" when unused.
  std::string level() const {
    std::istringstream lines(devices.control({"lines"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("29 ", 0) == 0) {
        return devices.control({"read", "29"});
      }
    }
    return "";
  }

  dcf::testing::DeviceSimulator devices{{}};
  dcf::testing::ScopedSimDir devices_dir{devices.dir()};
  dcf::cloudiot::DisableWifi handler;
};

TEST_F(DisableWifiCommand, ChangesAreStoredAndDrivenRepeatsAreNot) {
  LogCapture log("DisableWifi");
  const struct {
    Json payload;
    const char* stored;
    const char* level;  // "" when the line was never asked for
    const char* line;
  } cases[] = {
      {{{"wifi_disabled", false}}, "false", "", "wifi_disabled config did not change"},
      {{{"wifi_disabled", true}}, "true", "0", "Disabling WiFi ..."},
      {{{"wifi_disabled", 1}}, "true", "0", "wifi_disabled config did not change"},
      {{{"wifi_disabled", true}, {"other", 3}}, "true", "0", "wifi_disabled config did not change"},
      {{{"wifi_disabled", false}}, "false", "1", "Enabling WiFi ..."},
      {{{"wifi_disabled", 0}}, "false", "1", "wifi_disabled config did not change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    log.clear();
    EXPECT_EQ(handler.execute(c.payload, 0), answer("OK", 200));
    EXPECT_EQ(stored("NETWORK", "wifi_disabled"), c.stored);
    EXPECT_EQ(level(), c.level);
    EXPECT_EQ(log.messages().at(1), c.line);
  }
  // The level stays after the command: the line is kept.
  EXPECT_EQ(devices.control({"read", "29"}), "1");
}

TEST_F(DisableWifiCommand, BadPayloadsAreRefusedBeforeAnything) {
  const struct {
    Json payload;
    const char* messages;
  } cases[] = {
      {Json::object(), "{'wifi_disabled': ['Missing data for required field.']}"},
      {{{"wifi_disabled", nullptr}}, "{'wifi_disabled': ['Field may not be null.']}"},
      {{{"wifi_disabled", "maybe"}}, "{'wifi_disabled': ['Not a valid boolean.']}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(handler.execute(c.payload, 0), answer(c.messages, 400));
    EXPECT_EQ(stored("NETWORK", "wifi_disabled"), "false");
    EXPECT_EQ(level(), "");
  }
}

TEST_F(DisableWifiCommand, ALineTheDeviceRefusesSetsTheSettingBack) {
  LogCapture log("DisableWifi");
  set_pin(600);  // beyond the bank: refused
  for (int attempt = 0; attempt < 2; ++attempt) {
    log.clear();
    const Json result = handler.execute({{"wifi_disabled", true}}, 0);
    EXPECT_EQ(result["status"], 500);
    EXPECT_EQ(stored("NETWORK", "wifi_disabled"), "false");
    // The repeat acts again rather than finding no change.
    EXPECT_EQ(log.messages().at(1), "Disabling WiFi ...") << attempt;
  }
  set_pin(29);
  EXPECT_EQ(handler.execute({{"wifi_disabled", true}}, 0), answer("OK", 200));
  EXPECT_EQ(stored("NETWORK", "wifi_disabled"), "true");
  EXPECT_EQ(level(), "0");
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
