// The Wi-Fi information record, the status text and the identities, in a station's network
// namespace with socket tables written for each active interface.
#include <gtest/gtest.h>

#include "network/mobile/mobileutils.hpp"
#include "network/network.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/network/station_net.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::TempDir;

// The stored text of NETWORK wifi_info, byte for byte.
std::string stored_wifi_info() {
  const std::string reply = dcf::testing::RedisPair::get().volatile_server().command(
      {"GET", "dynamic_cfg:NETWORK.wifi_info"});
  const std::size_t start = reply.find("\r\n");
  return reply.substr(start + 2, reply.size() - start - 4);
}

using WifiInfo = NetworkTest;

TEST_F(WifiInfo, ByActiveInterface) {
  store->get_config_wrapper(config::PtyType::STATIC)
      .set_config("IOT", "iothub", StationNet::HUB_NAME);
  store->set_config("NETWORK", "ssid", "Workshop");
  store->set_config("NETWORK", "manual_apn", "internet.v6");
  store->set_config("NETWORK", "access_point_pass", "12345678");
  sim.set_wifi_signal("-55");
  const Json report = in_station_net([this](StationNet&) {
    Json out;
    toolbox::Singleton<Network>::reset_instances();
    Network& net = Network::instance();
    net.initialize();
    TempDir root("dcf-proc");
    set_fs_root(root.path());
    const auto as = [&](const char* local) {
      write_tables(root, local == nullptr
                             ? std::vector<Row>{}
                             : std::vector<Row>{{"tcp", local, StationNet::HUB_IP, 443, "01"}});
      net.update_active_interface();
      net.update_wifi_info();
      return Json{{"stored", stored_wifi_info()}, {"status", net.get_network_status()}};
    };
    const auto wifi_static = [&](const std::string& ip) {
      store->set_config("BASIC", "wifi_static",
                        Json{{"static_mode", "1"},
                             {"static_ip", ip},
                             {"gateway", ""},
                             {"mask", "255.255.255.0"},
                             {"dns_1", ""},
                             {"dns_2", ""}});
    };
    out["none"] = as(nullptr);
    out["wlan0"] = as(StationNet::WLAN0_IP);
    sim.set_wifi_signal(std::nullopt);
    out["wlan0 unreadable"] = as(StationNet::WLAN0_IP);
    sim.set_wifi_signal("-55");
    net.access_point()->create_ad_hoc_network();
    out["wlan0 hotspot"] = as(StationNet::WLAN0_IP);
    net.access_point()->remove_ad_hoc_network();
    out["4g"] = as(StationNet::G4_IP);
    wifi_static(StationNet::ETH0_IP);
    out["eth0 static equal"] = as(StationNet::ETH0_IP);
    wifi_static("10.9.0.99");
    out["eth0 static other"] = as(StationNet::ETH0_IP);
    wifi_static("");
    out["eth0 static empty"] = as(StationNet::ETH0_IP);
    out["usb"] = as(StationNet::USB0_IP);
    // A record that cannot be built writes nothing.
    store->set_config("BASIC", "wifi_static", Json{{"static_mode", "1"}});
    try {
      as(StationNet::ETH0_IP);
      out["missing static_ip"] = "no error";
    } catch (const std::exception& e) {
      out["missing static_ip"] = Json{{"error", e.what()}, {"stored", stored_wifi_info()}};
    }
    set_fs_root("/");
    return out;
  });
  if (report.contains("skip")) {
    GTEST_SKIP() << report["skip"];
  }
  ASSERT_FALSE(report.contains("child failed")) << report.dump();
  const auto record = [](const std::string& ssid, const std::string& ip, const char* mode,
                         const std::string& status, const char* type) {
    return R"({"ssid": ")" + ssid + R"(", "ip": ")" + ip + R"(", "static_mode": ")" + mode +
           R"(", "status": )" + status + R"(, "apn": "internet.v6", "type": ")" + type + R"("})";
  };
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"none", {record("", "", "0", "\"0\"", "0"), "Offline"}},
      {"wlan0", {record("Workshop", StationNet::WLAN0_IP, "0", "2", "1"), "wlan0 - Fair signal"}},
      {"wlan0 unreadable",
       {record("Workshop", StationNet::WLAN0_IP, "0", "null", "1"),
        "wlan0 - Couldn't get signal!"}},
      {"wlan0 hotspot", {record("Workshop", "", "0", "2", "1"), "wlan0 - Fair signal"}},
      {"4g", {record("", StationNet::G4_IP, "0", "\"0\"", "2"), "4g - No signal"}},
      {"eth0 static equal", {record("", StationNet::ETH0_IP, "1", "\"0\"", "3"), "eth0"}},
      {"eth0 static other", {record("", StationNet::ETH0_IP, "0", "\"0\"", "3"), "eth0"}},
      {"eth0 static empty", {record("", StationNet::ETH0_IP, "0", "\"0\"", "3"), "eth0"}},
      {"usb", {record("", StationNet::USB0_IP, "0", "\"0\"", "4"), "usb"}},
  };
  for (const auto& [name, want] : expected) {
    EXPECT_EQ(report[name]["stored"], want.first) << name;
    EXPECT_EQ(report[name]["status"], want.second) << name;
  }
  EXPECT_EQ(report["missing static_ip"]["error"], "'static_ip'");
  EXPECT_EQ(report["missing static_ip"]["stored"], expected.at("usb").first);
}

TEST(SignalTexts, LevelsAndMobileBands) {
  const std::pair<std::optional<int>, const char*> texts[] = {
      {0, "No signal"},
      {1, "Weak signal"},
      {2, "Fair signal"},
      {3, "Strong signal"},
      {4, "Couldn't get signal!"},
      {-1, "Couldn't get signal!"},
      {std::nullopt, "Couldn't get signal!"}};
  for (const auto& [index, text] : texts) {
    EXPECT_EQ(Network::_get_signal_text(index), text);
  }
  const std::pair<int64_t, const char*> bands[] = {
      {31, "Strong signal"}, {20, "Strong signal"}, {19, "Fair signal"}, {15, "Fair signal"},
      {14, "Weak signal"},   {10, "Weak signal"},   {9, "No signal"},    {32, "No signal"},
      {99, "No signal"},     {0, "No signal"}};
  for (const auto& [rssi, text] : bands) {
    EXPECT_EQ(Network::_get_signal_text(Network::mobile_signal_level(rssi)), text) << rssi;
  }
}

}  // namespace
}  // namespace dcf::network::testing
