#include <gtest/gtest.h>

#include "network/accesspoint.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using Argvs = std::vector<std::vector<std::string>>;

// The hotspot on the manual clock, with the stand-in nmcli.
class HotspotTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    store->set_config("NETWORK", "access_point_pass", "12345678");
  }
  platform::ManualClock clock{1'700'000'000.0, 1000.0};
  platform::ScopedClock use_clock{clock};
  LogCapture cap{"AccessPoint"};
};

// The profile's UUID, as "connection add" reported it.
const std::string NEW = "<new>";

// The sudo commands of a registration and activation, NEW for the hotspot profile's UUID.
Argvs registration(const std::string& ssid, const std::string& ip = "192.168.4.1") {
  const auto modify = [](std::vector<std::string> setting) {
    std::vector<std::string> args = {"nmcli", "connection", "modify", "uuid", NEW};
    args.insert(args.end(), setting.begin(), setting.end());
    return args;
  };
  return {
      {"nmcli", "connection", "add", "type", "wifi", "ifname", "wlan0", "con-name", "KastelHotspot",
       "autoconnect", "no", "ssid", ssid},
      modify({"802-11-wireless.mode", "ap", "802-11-wireless.band", "bg"}),
      modify({"ipv4.addresses", ip + "/24"}),
      modify({"ipv4.gateway", ip}),
      modify({"ipv4.route-metric", "700"}),
      modify({"ipv4.method", "manual"}),
      modify({"802-11-wireless-security.key-mgmt", "wpa-psk"}),
      modify({"802-11-wireless-security.psk-flags", "1"}),
      {"nmcli", "connection", "up", "uuid", NEW, "passwd-file", "/dev/stdin"},
  };
}

Argvs with_hotspot_uuid(const Argvs& argvs, const NmcliSim& sim) {
  return with_uuid(argvs, NEW, sim.profile("KastelHotspot")["uuid"]);
}

TEST_F(HotspotTest, TheWindowIsFixedAtConstruction) {
  AccessPoint ap("Kastel-1", "192.168.4.1", 15);
  clock.advance(900.0);
  EXPECT_FALSE(ap.has_access_point_time_expired());
  clock.advance(1e-6);
  EXPECT_TRUE(ap.has_access_point_time_expired());
  AccessPoint none("Kastel-1", "192.168.4.1", 0);
  EXPECT_FALSE(none.has_access_point_time_expired());
  clock.advance(1e-6);
  EXPECT_TRUE(none.has_access_point_time_expired());
}

TEST_F(HotspotTest, CreationRunsTheSequenceAndRemovalTakesItDown) {
  const std::string ssid = "Kastel \"Lab\" $(reboot); -x";
  AccessPoint ap(ssid, "192.168.4.1", 15);
  EXPECT_FALSE(ap.active());
  EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "Access Point KastelHotspot active: False"));
  sim.clear_calls();
  // The creation ends 100.7 s after construction, after its 0.4 s pause.
  clock.advance(100.3);
  ap.create_ad_hoc_network();
  EXPECT_TRUE(ap.active());
  EXPECT_EQ(clock.sleeps(), std::vector<double>{0.4});
  EXPECT_TRUE(cap.contains(dcf::log::CRITICAL, "Creating AP - SSID: " + ssid));
  EXPECT_TRUE(cap.contains(dcf::log::INFO, "AP created and will be deleted in 799 seconds"));
  // The listing of wlan0's profiles, then everything through sudo.
  EXPECT_EQ(sim.nmcli_argvs().front(),
            (std::vector<std::string>{"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection",
                                      "show"}));
  EXPECT_EQ(sim.sudo_argvs(), with_hotspot_uuid(registration(ssid), sim));
  const Json profile = sim.profile("KastelHotspot");
  EXPECT_EQ(profile["state"], "activated");
  EXPECT_EQ(profile["properties"]["802-11-wireless.ssid"], ssid);
  EXPECT_EQ(profile["properties"]["ipv4.route-metric"], "700");

  // Up already: nothing runs.
  sim.clear_calls();
  cap.clear();
  ap.create_ad_hoc_network();
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"AP is already active"});
  EXPECT_TRUE(sim.nmcli_argvs().empty());

  ap.remove_ad_hoc_network();
  EXPECT_FALSE(ap.active());
  EXPECT_EQ(sim.sudo_argvs(),
            with_hotspot_uuid({{"nmcli", "connection", "down", "uuid", NEW}}, sim));
  EXPECT_TRUE(cap.contains(dcf::log::WARNING, "Removing Access Point ..."));
  EXPECT_EQ(sim.profile("KastelHotspot")["state"], "");
  // Down already: nothing runs, nothing is logged.
  sim.clear_calls();
  cap.clear();
  ap.remove_ad_hoc_network();
  EXPECT_TRUE(sim.nmcli_argvs().empty());
  EXPECT_TRUE(cap.messages().empty());
}

// A hotspot that cannot come up: its profile stays registered, and the steps of the window (every
// 10 s here) bring that profile up again after a pause that doubles from 15 s up to 240 s. One
// error line for the whole series, and a line when it comes up. Only a profile that is gone (the
// Wi-Fi reset removes the device's profiles) is made again.
TEST_F(HotspotTest, ARefusedActivationIsTriedAgainAfterAGrowingPause) {
  sim.add_knob({{"match", {"connection", "up"}},
                {"exit", 4},
                {"err", "Error: Connection activation failed: No suitable device found.\n"},
                {"times", 6}});
  AccessPoint ap("Kastel-1", "192.168.4.1", 15);
  sim.clear_calls();
  const auto count = [this](const std::string& verb) {
    int n = 0;
    for (const auto& argv : sim.sudo_argvs()) {
      n += argv.size() > 2 && argv[1] == "connection" && argv[2] == verb ? 1 : 0;
    }
    return n;
  };
  std::vector<double> tried_at;  // the monotonic times of the activations
  for (int step = 0; step < 100 && !ap.active(); ++step) {
    const int before = count("up");
    ap.create_ad_hoc_network();
    if (count("up") > before) {
      tried_at.push_back(clock.monotonic());
    }
    clock.advance(10.0);
  }
  ASSERT_TRUE(ap.active());
  ASSERT_EQ(tried_at.size(), 7u);
  const double pauses[] = {15, 30, 60, 120, 240, 240};
  for (std::size_t i = 0; i + 1 < tried_at.size(); ++i) {
    SCOPED_TRACE(i);
    const double gap = tried_at[i + 1] - tried_at[i];
    EXPECT_GE(gap, pauses[i]);
    EXPECT_LT(gap, pauses[i] + 10.5);
  }
  EXPECT_EQ(count("add"), 1);
  EXPECT_EQ(count("modify"), 7);
  EXPECT_EQ(count("delete"), 0);
  int errors = 0;
  for (const auto& line : cap.lines()) {
    errors += line.level == log::ERROR ? 1 : 0;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(cap.contains(log::ERROR,
                           "Failed to connect to access point. Error: Connection activation "
                           "failed: No suitable device found."));
  EXPECT_TRUE(cap.contains(log::INFO, "The Access Point came up after 6 failed activations"));
  const Json profile = sim.profile("KastelHotspot");
  EXPECT_EQ(profile["state"], "activated");

  // Down, and up again: the same profile.
  ap.remove_ad_hoc_network();
  sim.clear_calls();
  ap.create_ad_hoc_network();
  EXPECT_TRUE(ap.active());
  EXPECT_EQ(
      sim.sudo_argvs(),
      (Argvs{{"nmcli", "connection", "up", "uuid", profile["uuid"], "passwd-file", "/dev/stdin"}}));
  // Gone: made anew.
  ap.remove_ad_hoc_network();
  Json state = sim.state();
  state["profiles"] = Json::array();
  sim.set_state(state);
  sim.clear_calls();
  ap.create_ad_hoc_network();
  EXPECT_TRUE(ap.active());
  EXPECT_EQ(sim.sudo_argvs(), with_hotspot_uuid(registration("Kastel-1"), sim));
}

TEST_F(HotspotTest, EveryWlanProfileIsDeletedByUuidFirst) {
  sim.add_profile("Home", "uuid-b", "wlan0", "activated", Json::object(), "802-11-wireless");
  sim.add_profile("Lab:East", "uuid-e", "eth0", "activated");
  sim.add_profile("Shop:2G", "uuid-a", "wlan0", "deactivating", Json::object(), "802-11-wireless");
  sim.add_profile("Spare", "uuid-s", "wlan0", "", Json::object(), "802-11-wireless");
  sim.add_profile("Cafe", "uuid-c", "", "", Json::object(), "802-11-wireless");
  // Not brought up on an idle Ethernet device by itself.
  sim.add_profile("Wired", "uuid-w", "", "", {{"connection.autoconnect", "no"}});
  AccessPoint ap("Kastel-1", "192.168.4.1", 15);
  sim.clear_calls();
  ap.create_ad_hoc_network();
  // Listed on wlan0, bound to it, or a Wi-Fi profile bound to no device: in listing order
  // (active ones first, then by name), whatever their state or name.
  EXPECT_EQ(sim.nmcli_argvs()[1], binding_read({"uuid-e", "uuid-c", "uuid-s", "uuid-w"}));
  const Argvs sudo = sim.sudo_argvs();
  ASSERT_GE(sudo.size(), 5u);
  EXPECT_EQ(Argvs(sudo.begin(), sudo.begin() + 5),
            (Argvs{{"nmcli", "connection", "delete", "uuid", "uuid-b"},
                   {"nmcli", "connection", "delete", "uuid", "uuid-a"},
                   {"nmcli", "connection", "delete", "uuid", "uuid-c"},
                   {"nmcli", "connection", "delete", "uuid", "uuid-s"},
                   with_hotspot_uuid(registration("Kastel-1"), sim)[0]}));
  for (const char* gone : {"Home", "Shop:2G", "Spare", "Cafe"}) {
    EXPECT_TRUE(sim.profile(gone).is_null()) << gone;
  }
  // On another device, or of another type: kept.
  EXPECT_FALSE(sim.profile("Lab:East").is_null());
  EXPECT_FALSE(sim.profile("Wired").is_null());
}

TEST_F(HotspotTest, OnlyAnActiveProfileOfExactlyItsNameCountsAtConstruction) {
  struct Case {
    const char* name;
    const char* state;
    bool active;
  } cases[] = {
      {"kastelhotspot", "activated", false},
      {"KastelHotspot", "", false},
      {"KastelHotspot", "activating", false},
      {"KastelHotspot", "activated", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.state);
    Json state = sim.state();
    state["profiles"] = Json::array();
    sim.set_state(state);
    sim.set_device("wlan0", {{"activation", "pending"}});  // "activating" stays so
    sim.add_profile(c.name, "uuid-h", "wlan0", c.state, Json::object(), "802-11-wireless");
    AccessPoint ap("Kastel-1", "192.168.4.1", 15);
    EXPECT_EQ(ap.active(), c.active);
  }
}

TEST_F(HotspotTest, TheKeyGoesOnStandardInputOnly) {
  LogCapture network_cap("Network");
  LogCapture config_cap("ConfigWrapper-cfg");
  for (const std::string key : {"12345678", "Key \"x\"; 42 ok", "Schlüssel-Wärme-ß"}) {
    SCOPED_TRACE(key);
    store->set_config("NETWORK", "access_point_pass", key);
    AccessPoint ap("Kastel-1", "192.168.4.1", 15);
    sim.clear_calls();
    cap.clear();
    ap.create_ad_hoc_network();
    ASSERT_TRUE(ap.active());
    const Json profile = sim.profile("KastelHotspot");
    EXPECT_EQ(profile["activated_with"]["802-11-wireless-security.psk"], key);
    // Not stored with the profile; given at activation only.
    EXPECT_FALSE(profile["properties"].contains("802-11-wireless-security.psk"));
    EXPECT_EQ(profile["properties"]["802-11-wireless-security.psk-flags"], "1");
    const std::vector<Json> records = sim.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["argv"][1], "up");
    EXPECT_EQ(records.back()["secret"], "stdin");
    for (const auto& call : sim.tools().calls()) {
      for (const std::string& arg : call.argv) {
        EXPECT_EQ(arg.find(key), std::string::npos) << arg;
      }
    }
    for (const LogCapture* c : {&cap, &network_cap, &config_cap}) {
      for (const std::string& message : c->messages()) {
        EXPECT_EQ(message.find(key), std::string::npos) << message;
      }
    }
    ap.remove_ad_hoc_network();
  }
}

TEST_F(HotspotTest, AKeyWithALineBreakIsRefusedBeforeTheActivation) {
  store->set_config("NETWORK", "access_point_pass", "12345678\n802-1x.password:x");
  AccessPoint ap("Kastel-1", "192.168.4.1", 15);
  sim.clear_calls();
  EXPECT_THROW(ap.create_ad_hoc_network(), dcf::ValueError);
  EXPECT_FALSE(ap.active());
  for (const auto& argv : sim.sudo_argvs()) {
    EXPECT_NE(argv[2], "up");
  }
}

}  // namespace
}  // namespace dcf::network::testing

namespace dcf::network::testing {
namespace {

TEST_F(HotspotTest, ANetworkManagerThatCannotBeAskedLeavesTheHotspotDown) {
  nmcli_stop().set();
  AccessPoint ap("Kastel-1", "192.168.4.1", 15);
  nmcli_stop().clear();
  EXPECT_FALSE(ap.active());
  bool logged = false;
  for (const auto& line : cap.lines()) {
    logged =
        logged || (line.level == log::ERROR &&
                   line.message.starts_with("Could not tell whether the Access Point is active. "));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace dcf::network::testing
