// The manager's start-up: class-wide settings, the hotspot SSID, initialize and the six settings
// subscriptions.
#include <gtest/gtest.h>

#include "config/handler.hpp"
#include "network/hotspot_ssid.hpp"
#include "network/network.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;

const Json DEFAULT_AP_CFG = {{"reachable_time", 15},
                             {"ip", "192.168.4.1"},
                             {"netmask", "255.255.255.0"},
                             {"dhcp_range", {5, 50}}};

// Puts the class-wide settings back as the class starts with them.
struct ClassSettings {
  ~ClassSettings() { Network::set_configuration(std::nullopt, DEFAULT_AP_CFG); }
};

class Startup : public NetworkTest {
 protected:
  void static_text(const std::string& key, const std::string& value) {
    dcf::testing::RedisPair::get().volatile_server().command({"SET", "static_cfg:" + key, value});
  }
  ClassSettings restore;
};

TEST_F(Startup, SetConfiguration) {
  struct Case {
    const char* name;
    Json given;
    std::string error;  // empty: none
    Json expected;
  };
  const Json ip_replaced = {{"reachable_time", 15},
                            {"ip", "10.1.1.1"},
                            {"netmask", "255.255.255.0"},
                            {"dhcp_range", {5, 50}}};
  const Case cases[] = {
      {"an empty map stores only the folder", Json::object(), "", DEFAULT_AP_CFG},
      {"a foreign key stops it: keys before it replaced, after it not",
       Json{{"ip", "10.1.1.1"}, {"port", 80}, {"netmask", "255.0.0.0"}}, "Invalid pty port",
       ip_replaced},
      {"a value of another kind is stored as it is",
       Json{{"reachable_time", "15"}, {"dhcp_range", {1}}},
       "",
       {{"reachable_time", "15"},
        {"ip", "192.168.4.1"},
        {"netmask", "255.255.255.0"},
        {"dhcp_range", {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network::set_configuration(std::nullopt, DEFAULT_AP_CFG);
    try {
      Network::set_configuration("/logs/rotated", c.given);
      EXPECT_EQ(c.error, "");
    } catch (const dcf::RuntimeError& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_EQ(Network::rotated_log_dir(), "/logs/rotated");
    EXPECT_EQ(Network::access_point_cfg(), c.expected);
  }
}

TEST(HotspotSsid, Elements) {
  struct Case {
    std::string model;
    std::vector<std::string> ids;
    std::string ssid;
  };
  const Case cases[] = {
      {"ABCD", {"dev0", "dev1"}, "Kastel_Abcd_dev0_dev1"},
      {"aBC", {}, "Kastel_abc"},
      {"X", {"dev0"}, "Kastel_X_dev0"},
      {"DCF40", {"0123"}, "Kastel_Dcf40_0123"},
      {"", {"", "b"}, "Kastel_b"},
      {"ÉTOILE", {}, "Kastel_Étoile"},
  };
  for (const Case& c : cases) {
    const HotspotSsid ssid = hotspot_ssid(c.model, c.ids);
    EXPECT_EQ(ssid.ssid, c.ssid);
    EXPECT_FALSE(ssid.cut());
  }
  // 46 bytes: cut to 32.
  const HotspotSsid two = hotspot_ssid("DCF40", {"station-0001-a", "station-0001-b"});
  EXPECT_EQ(two.full, "Kastel_Dcf40_station-0001-a_station-0001-b");
  EXPECT_EQ(two.full.size(), 42u);
  const HotspotSsid long_one = hotspot_ssid("DCF40", {"station-00001-abc", "station-00001-b"});
  EXPECT_EQ(long_one.full.size(), 46u);
  EXPECT_EQ(long_one.ssid, "Kastel_Dcf40_station-00001-abc_s");
  EXPECT_TRUE(long_one.cut());
  // Never within a character: "é" takes bytes 32 and 33.
  const HotspotSsid accent = hotspot_ssid("DCF40", {"station-0001-abcdeé"});
  EXPECT_EQ(accent.ssid, "Kastel_Dcf40_station-0001-abcde");
}

TEST_F(Startup, InitializeBuildsOnceFromTheStaticData) {
  struct Case {
    std::string n_connectors;
    std::vector<std::string> ids;
    std::string ssid;
  };
  const Case cases[] = {
      {"0", {}, "Kastel_Abcd"},
      {"1", {"0123"}, "Kastel_Abcd_0123"},
      {"2", {"dev0", "dev1"}, "Kastel_Abcd_dev0_dev1"},
  };
  static_text("IOT.model", "ABCD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_connectors);
    toolbox::Singleton<Network>::reset_instances();
    static_text("INTERNAL.n_connectors", c.n_connectors);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      static_text("IOT" + std::to_string(i) + ".device_id", c.ids[i]);
    }
    network().initialize();
    EXPECT_EQ(network().get_access_point_ssid(), c.ssid);
  }
  // A cut SSID: one warning naming the whole one.
  toolbox::Singleton<Network>::reset_instances();
  static_text("INTERNAL.n_connectors", "2");
  static_text("IOT0.device_id", "station-0001-abcd");
  static_text("IOT1.device_id", "station-0001-b");
  Network::set_configuration("/var/log/rotated", {{"ip", "192.168.4.5"}});
  LogCapture cap("Network");
  network().initialize();
  EXPECT_EQ(network().get_access_point_ssid(), "Kastel_Abcd_station-0001-abcd_st");
  EXPECT_TRUE(cap.contains(log::WARNING,
                           "The hotspot SSID 'Kastel_Abcd_station-0001-abcd_station-0001-b' is "
                           "longer than 32 bytes: using 'Kastel_Abcd_station-0001-abcd_st'"));
  NetworkMonitor* monitor = network().network_monitor();
  AccessPoint* hotspot = network().access_point();
  ASSERT_NE(monitor, nullptr);
  EXPECT_FALSE(network().is_access_point_running());
  // The second call does nothing.
  network().initialize();
  EXPECT_TRUE(cap.contains(log::DEBUG, "initialize| The network manager is initialized already"));
  EXPECT_EQ(network().network_monitor(), monitor);
  EXPECT_EQ(network().access_point(), hotspot);
}

TEST_F(Startup, EachSettingFlagsItsInterface) {
  network().initialize();
  const std::tuple<const char*, const char*, Json, NetworkIfaceType> settings[] = {
      {"NETWORK", "access_point_pass", "other-key-1", NetworkIfaceType::WLAN},
      {"NETWORK", "ssid", "Net", NetworkIfaceType::WLAN},
      {"NETWORK", "wifisecret", "secret-key", NetworkIfaceType::WLAN},
      {"BASIC", "wifi_static", Json{{"static_mode", "0"}}, NetworkIfaceType::ETHERNET},
      {"NETWORK", "manual_apn", "internet", NetworkIfaceType::MOBILE},
      {"NETWORK", "usbnet_ip_mode", 1, NetworkIfaceType::MOBILE},
  };
  const auto flags = [this] {
    std::vector<bool> set;
    for (InterfaceEntry& entry : network().network_interfaces()) {
      set.push_back(entry.has_conf_changed.is_set());
    }
    return set;
  };
  const auto clear = [this] {
    for (InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
  };
  for (const auto& [section, pty, value, flagged] : settings) {
    SCOPED_TRACE(pty);
    std::vector<bool> expected(4, false);
    expected[static_cast<std::size_t>(flagged == NetworkIfaceType::ETHERNET ? 0
                                      : flagged == NetworkIfaceType::WLAN   ? 1
                                                                            : 2)] = true;
    // Written by another process through its own store.
    clear();
    ASSERT_EQ(dcf::testing::run_in_child([&, section = section, pty = pty, value = value] {
                config::ConfigHandler::instance().set_config(section, pty, value);
                return 0;
              }),
              0);
    EXPECT_TRUE(dcf::testing::wait_until([&] { return flags() == expected; }));
    // A notice for any connector, and one with no value and no connector.
    for (const Json& notice :
         {Json{{"section", section}, {"pty", pty}, {"value", "x"}, {"conn_id", 7}},
          Json{{"section", section}, {"pty", pty}}}) {
      clear();
      dcf::testing::RedisPair::get().persistent_server().command(
          {"PUBLISH", "cfg_change", notice.dump()});
      EXPECT_TRUE(dcf::testing::wait_until([&] { return flags() == expected; })) << notice;
    }
  }
}

}  // namespace
}  // namespace dcf::network::testing
