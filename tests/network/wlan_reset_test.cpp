// The Wi-Fi reset against the stand-in nmcli, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "network/network.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

const Argv DEVICE_SHOW = {"nmcli", "device", "show", "wlan0"};
const Argv LISTING = {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"};

Argv connect(const std::string& ssid) {
  return {"nmcli", "--ask", "device", "wifi", "connect", ssid};
}

// The UUIDs of the joined network's profile and of the hotspot's, known once they are made.
const std::string NEW = "<new>";
const std::string HOTSPOT = "<hotspot>";

// What follows an accepted connect: the profile (by the UUID the join reported) read, the
// settings a new profile lacks, its activation started and followed.
Argvs joined(const std::string& ssid) {
  return {connect(ssid),
          {"nmcli", "connection", "show", "uuid", NEW},
          {"nmcli", "connection", "modify", "uuid", NEW, "connection.metered", "yes"},
          {"nmcli", "connection", "modify", "uuid", NEW, "ipv4.route-metric", "300"},
          {"nmcli", "connection", "modify", "uuid", NEW, "connection.autoconnect-retries", "0"},
          {"nmcli", "--wait", "0", "connection", "up", "uuid", NEW},
          DEVICE_SHOW,
          LISTING};
}

// The expected commands with the UUIDs the stand-in gave: the profile named `ssid` on wlan0 and
// the hotspot's profile as it was before the reset.
Argvs resolved(const Argvs& commands, const NmcliSim& sim, const std::string& ssid,
               const Json& hotspot) {
  std::string uuid = NEW;
  for (const Json& p : sim.profiles(ssid)) {
    if (p["type"] == "802-11-wireless") {
      uuid = p["uuid"];
    }
  }
  return with_uuid(with_uuid(commands, NEW, uuid), HOTSPOT,
                   hotspot.is_null() ? HOTSPOT : hotspot["uuid"].get<std::string>());
}

Argvs cat(Argvs a, const Argvs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WlanReset : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    network().initialize();
    for (InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
  }
  bool reset() {
    auto done = std::async(std::launch::async,
                           [this] { network()._reset_interface(NetworkIfaceType::WLAN); });
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void networks(const Json& in_reach) {
    Json state = sim.state();
    state["networks"] = in_reach;
    state["profiles"] = Json::array();
    sim.set_state(state);
  }
  void settings(const std::string& ssid, const std::string& key) {
    store->set_config("NETWORK", "ssid", ssid);
    store->set_config("NETWORK", "wifisecret", key);
  }

  platform::ManualClock clock{1'700'000'000.0, 1000.0};
  platform::ScopedClock use_clock{clock};
  LogCapture cap{"Network"};
};

struct WlanCase {
  const char* name;
  std::string ssid;
  std::function<void(NmcliSim&, Network&)> setup;
  Argvs commands;              // every nmcli run, in order
  std::vector<double> sleeps;  // of the program clock
  std::optional<std::string> warning;
};

TEST_F(WlanReset, Table) {
  const std::vector<WlanCase> cases = {
      {"no active profile: no disconnect and no 3 s wait",
       "Workshop",
       [](NmcliSim&, Network&) {},
       cat({DEVICE_SHOW, LISTING}, joined("Workshop")),
       {1.0, 1.0},
       std::nullopt},
      {"an active profile: disconnect, 3 s, its delete",
       "Workshop",
       [](NmcliSim& s, Network&) {
         s.add_profile("Old", "uuid-old", "wlan0", "activated", {}, "802-11-wireless");
       },
       cat({DEVICE_SHOW,
            LISTING,
            {"nmcli", "device", "disconnect", "wlan0"},
            {"nmcli", "connection", "delete", "uuid", "uuid-old"}},
           joined("Workshop")),
       {3.0, 1.0, 1.0},
       std::nullopt},
      {"the hotspot running is taken down first",
       "Workshop",
       [](NmcliSim& s, Network& n) {
         n.access_point()->create_ad_hoc_network();
         ASSERT_TRUE(n.is_access_point_running());
         s.clear_calls();
       },
       // Down by its UUID; its profile, bound to wlan0, goes with the others.
       cat({{"nmcli", "connection", "down", "uuid", HOTSPOT},
            DEVICE_SHOW,
            LISTING,
            binding_read({HOTSPOT}),
            {"nmcli", "connection", "delete", "uuid", HOTSPOT}},
           joined("Workshop")),
       {1.0, 1.0},
       std::nullopt},
      {"no SSID: the warning, no connect",
       "",
       [](NmcliSim&, Network&) {},
       {DEVICE_SHOW, LISTING},
       {1.0},
       "WiFi SSID has not been set. Can not connect to WiFi"},
      {"a refused connect: the warning, no profile up",
       "Elsewhere",
       [](NmcliSim&, Network&) {},
       {DEVICE_SHOW, LISTING, connect("Elsewhere")},
       {1.0},
       "Could not connect to 'Elsewhere'"},
  };
  for (const WlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    networks({{"Workshop", {{"psk", "correct horse"}}}});
    settings(c.ssid, "correct horse");
    c.setup(sim, network());
    const Json hotspot = sim.profile("KastelHotspot");
    sim.clear_calls();
    clock.clear_sleeps();
    cap.clear();
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs(), resolved(c.commands, sim, c.ssid, hotspot));
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_FALSE(network().is_access_point_running());
    EXPECT_TRUE(cap.contains(log::DEBUG, "_reset_wlan_interface"));
    if (c.warning) {
      EXPECT_TRUE(cap.contains(log::WARNING, *c.warning));
    } else {
      const Json profile = sim.profile(c.ssid);
      ASSERT_FALSE(profile.is_null());
      EXPECT_EQ(profile["state"], "activated");
      EXPECT_EQ(profile["device"], "wlan0");
      EXPECT_EQ(profile["properties"]["ipv4.route-metric"], "300");
      EXPECT_EQ(profile["properties"]["connection.metered"], "yes");
      EXPECT_EQ(profile["properties"]["ipv4.method"], "auto");
    }
    // An end by the reset's own test is no failure.
    for (const std::string& message : cap.messages()) {
      EXPECT_FALSE(message.starts_with("_reset_interface|")) << message;
    }
    EXPECT_EQ(network().network_interface(NetworkIfaceType::WLAN).last_timestamp(),
              clock.monotonic());
  }
}

TEST_F(WlanReset, OutsideTextIsOneArgumentAndTheKeyIsOnlyOnStandardInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"Our \"Net\"; $(reboot)", "pass with 'quotes' and \"more\""},
      {"-leading dash", "-k $(reboot); `id`"},
      {"id", "uuid eth0 id"},
      {"uuid", "  blanks around  "},
      {"eth0", "semi;colon;key"},
      {"password", "password ifname wlan0"},
  };
  for (const auto& [ssid, key] : cases) {
    SCOPED_TRACE(ssid);
    networks({{ssid, {{"psk", key}}}});
    settings(ssid, key);
    sim.clear_calls();
    cap.clear();
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs(),
              resolved(cat({DEVICE_SHOW, LISTING}, joined(ssid)), sim, ssid, nullptr));
    const Json profile = sim.profile(ssid);
    ASSERT_FALSE(profile.is_null());
    EXPECT_EQ(profile["state"], "activated");
    EXPECT_EQ(profile["secrets"]["802-11-wireless-security.psk"], key);
    // The key came on standard input, and no argument of any tool held it.
    bool asked = false;
    for (const Json& record : sim.records()) {
      if (record["argv"].size() > 1 && record["argv"][1] == "device") {
        EXPECT_EQ(record["secret"], "stdin");
        asked = true;
      }
    }
    EXPECT_TRUE(asked);
    for (const char* tool : {"sudo", "nmcli"}) {
      for (const Argv& argv : sim.tools().argvs(tool)) {
        for (const std::string& arg : argv) {
          EXPECT_EQ(arg.find(key), std::string::npos) << tool;
        }
      }
    }
    for (const std::string& message : cap.messages()) {
      EXPECT_EQ(message.find(key), std::string::npos) << message;
    }
  }
}

// A network named like another profile of the station: the reset acts on the profile its join
// made, never on the one of that name.
TEST_F(WlanReset, AnSsidNamedLikeAnotherProfile) {
  struct Case {
    const char* ssid;
    std::function<void(NmcliSim&, Network&)> setup;
    Argvs before_join;              // the commands up to the join
    std::vector<std::string> kept;  // the other profiles left, in the state's order
  };
  const std::vector<Case> cases = {
      {"eth0",
       [](NmcliSim& s, Network&) {
         s.add_profile("eth0", "uuid-eth", "eth0", "activated", {{"ipv4.route-metric", "100"}});
       },
       {DEVICE_SHOW, LISTING, binding_read({"uuid-eth"})},
       {"uuid-eth"}},
      {"KastelHotspot",
       [](NmcliSim&, Network& n) {
         n.access_point()->create_ad_hoc_network();
         n.access_point()->remove_ad_hoc_network();
       },
       {DEVICE_SHOW,
        LISTING,
        binding_read({HOTSPOT}),
        {"nmcli", "connection", "delete", "uuid", HOTSPOT}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid);
    networks({{c.ssid, {{"psk", "correct horse"}}}});
    settings(c.ssid, "correct horse");
    c.setup(sim, network());
    const Json hotspot = sim.profile("KastelHotspot");
    sim.clear_calls();
    cap.clear();
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs(),
              resolved(cat(c.before_join, joined(c.ssid)), sim, c.ssid, hotspot));
    std::vector<std::string> kept;
    const Json now = sim.state();
    for (const Json& p : now["profiles"]) {
      if (p["device"] != "wlan0") {
        kept.push_back(p["uuid"]);
      }
    }
    EXPECT_EQ(kept, c.kept);
    // The look-alike is untouched; the joined network's profile has the Wi-Fi settings.
    if (c.ssid == std::string("eth0")) {
      const Json ethernet = sim.profiles("eth0").front();
      EXPECT_EQ(ethernet["device"], "eth0");
      EXPECT_EQ(ethernet["state"], "activated");
      EXPECT_EQ(ethernet["properties"]["ipv4.route-metric"], "100");
      EXPECT_FALSE(ethernet["properties"].contains("connection.metered"));
    }
    const std::vector<Json> named = sim.profiles(c.ssid);
    const Json& wifi = named.back();
    EXPECT_EQ(wifi["type"], "802-11-wireless");
    EXPECT_EQ(wifi["device"], "wlan0");
    EXPECT_EQ(wifi["state"], "activated");
    EXPECT_EQ(wifi["properties"]["ipv4.route-metric"], "300");
    EXPECT_EQ(wifi["properties"]["802-11-wireless.mode"], "infrastructure");
    // No profile is named by its name.
    for (const Argv& argv : sim.nmcli_argvs()) {
      EXPECT_EQ(std::find(argv.begin(), argv.end(), "id"), argv.end()) << argv.size();
    }
    for (const std::string& message : cap.messages()) {
      EXPECT_FALSE(message.starts_with("_reset_interface|")) << message;
    }
  }
}

TEST_F(WlanReset, AKeyWithALineBreakIsRefusedBeforeTheConnect) {
  networks({{"Workshop", {{"psk", nullptr}}}});
  settings("Workshop", "one\nmore line");
  sim.clear_calls();
  ASSERT_TRUE(reset());
  EXPECT_EQ(sim.nmcli_argvs(), (Argvs{DEVICE_SHOW, LISTING}));
  EXPECT_TRUE(cap.contains(log::ERROR,
                           "_reset_interface| Error resetting WLAN interface: A Wi-Fi key cannot "
                           "hold a line break or a null character"));
  for (const std::string& message : cap.messages()) {
    EXPECT_EQ(message.find("more line"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace dcf::network::testing
