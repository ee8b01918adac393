// The 4G reset: the real mobile facade on the modem model, then the stand-in nmcli.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "network/mobile/layer_stop.hpp"
#include "network/mobile/mobileutils.hpp"
#include "network/network.hpp"
#include "network/utils.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/setup_wire.hpp"
#include "tests/network_mobile/step_clock.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

const Argv STATE = {"nmcli", "-f", "GENERAL.STATE", "device", "show", "4g"};
const Argv LISTING = {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"};
const Argv DISCONNECT = {"nmcli", "device", "disconnect", "4g"};
const Argv ADD = {"nmcli",  "connection", "add",      "type", "ethernet",
                  "ifname", "4g",         "con-name", "4g"};
// The station's own profile's UUID, when the reset made it.
const std::string NEW = "<new>";
const Argv DEVICE_SHOW = {"nmcli", "device", "show", "4g"};

// The settings of a profile bound to 4g; the station's own one is never given up and gets its
// priority too.
Argvs modifies(const std::string& uuid, const char* priority = nullptr) {
  Argvs a = {{"nmcli", "connection", "modify", "uuid", uuid, "connection.autoconnect", "yes"},
             {"nmcli", "connection", "modify", "uuid", uuid, "ipv4.route-metric", "600"},
             {"nmcli", "connection", "modify", "uuid", uuid, "connection.metered", "yes"}};
  if (priority != nullptr) {
    a.push_back(
        {"nmcli", "connection", "modify", "uuid", uuid, "connection.autoconnect-retries", "0"});
    a.push_back({"nmcli", "connection", "modify", "uuid", uuid, "connection.autoconnect-priority",
                 priority});
  }
  return a;
}

// Started without nmcli's wait; the listing follows it.
Argv up(const std::string& uuid) {
  return {"nmcli", "--wait", "0", "connection", "up", "uuid", uuid};
}

Argvs join(std::initializer_list<Argvs> parts) {
  Argvs all;
  for (const Argvs& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// A profile of the modem's Ethernet device, as NetworkManager holds one.
const char* const ETHERNET = "802-3-ethernet";

// The manager with the modem model in place of the bare power lines (its simulator directory is
// the one the driver finds), on the modem tests' stepping clock.
class MobileReset : public NetworkTest {
 protected:
  MobileReset() {
    world.instant_power();
    world.sim.set("ping_delay_s", 0);
    clock.on_every_sleep([this] { world.sim.settle_resets(resets.value()); });
  }
  void SetUp() override {
    NetworkTest::SetUp();
    mobile::LayerStop::clear();
    for (InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
  }
  void TearDown() override {
    mobile::LayerStop::clear();
    NetworkTest::TearDown();
  }
  bool reset() {
    auto done = std::async(std::launch::async,
                           [this] { network()._reset_interface(NetworkIfaceType::MOBILE); });
    return done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  }
  std::string stored(const char* pty) const {
    const std::string reply = dcf::testing::RedisPair::get().volatile_server().command(
        {"GET", std::string("dynamic_cfg:NETWORK.") + pty});
    const std::size_t start = reply.find("\r\n");
    return reply.substr(start + 2, reply.size() - start - 4);
  }

  mobile::testing::DriverWorld world;
  mobile::testing::ResetCount resets;
  mobile::testing::StepClock clock;
  platform::ScopedClock scoped{clock};
  LogCapture cap{"Network"};
};

TEST_F(MobileReset, FromTheModemSetUpToTheStationsProfile) {
  world.sim.set("contexts", Json::array());
  world.sim.set("imsi", "214031234567890");
  sim.add_profile("4g", "uuid-4g", "4g", "activated", {}, ETHERNET);
  network();
  mobile::MobileUtils::instance().boot_module();
  const std::size_t before = world.sim.received().size();
  sim.clear_calls();
  ASSERT_TRUE(reset());
  const auto received = world.sim.received();
  const std::vector<std::string> setup(received.begin() + static_cast<std::ptrdiff_t>(before),
                                       received.end());
  EXPECT_EQ(setup, std::vector<std::string>(mobile::testing::FIRST_SETUP_WIRE.begin(),
                                            mobile::testing::FIRST_SETUP_WIRE.end()));
  EXPECT_EQ(stored("iccid"), "8933012345678901234");
  EXPECT_EQ(stored("apn"), "orangeworld");
  EXPECT_EQ(sim.nmcli_argvs(), join({{STATE, LISTING, binding_read({"uuid-4g"})},
                                     modifies("uuid-4g", "1"),
                                     {DISCONNECT, up("uuid-4g"), DEVICE_SHOW, LISTING}}));
  EXPECT_EQ(sim.profile("4g")["state"], "activated");
  EXPECT_TRUE(cap.contains(log::INFO, "4g: profile uuid-4g activated"));
  EXPECT_EQ(sim.profile("4g")["properties"]["ipv4.route-metric"], "600");
  EXPECT_FALSE(cap.contains(log::ERROR, "_reset_interface| Error resetting MOBILE interface"));
}

struct MobileCase {
  const char* name;
  std::function<void(NmcliSim&)> setup;
  Argvs commands;  // NEW for the profile the reset made
  std::vector<double> sleeps;
  const char* priority;  // of the station's profile
};

TEST_F(MobileReset, StateAndProfiles) {
  // No SIM: the set-up ends with its warning, and the reset goes on.
  world.sim.set("sim", "absent");
  network();
  mobile::MobileUtils::instance().boot_module();
  // The installer's static profile, bound to no device: NetworkManager brought it up on 4g.
  const Json office = {{"ipv4.method", "manual"},
                       {"ipv4.addresses", "192.168.50.9/24"},
                       {"connection.autoconnect-priority", "5"}};
  const std::vector<MobileCase> cases = {
      {"\"(connected)\": disconnect, 1 s, up, 1 s",
       [](NmcliSim& s) { s.add_profile("4g", "uuid-a", "4g", "activated", {}, ETHERNET); },
       join({{STATE, LISTING, binding_read({"uuid-a"})},
             modifies("uuid-a", "1"),
             {DISCONNECT, up("uuid-a"), DEVICE_SHOW, LISTING}}),
       {1.0, 1.0},
       "1"},
      // Inactive, so on no device in the listing: bound to 4g, it is the station's all the same.
      {"\"(disconnected)\" holds no \"(connected)\": an inactive profile, up, one wait",
       [](NmcliSim& s) {
         s.add_profile("Lab", "uuid-lab", "eth0", "activated");
         s.add_profile("4g", "uuid-a", "4g", "", {{"connection.autoconnect", "no"}}, ETHERNET);
       },
       join({{STATE, LISTING, binding_read({"uuid-lab", "uuid-a"})},
             modifies("uuid-a", "1"),
             {up("uuid-a"), DEVICE_SHOW, LISTING}}),
       {1.0},
       "1"},
      {"no profile of the station's: made, bound to 4g",
       [](NmcliSim&) {},
       join({{STATE, LISTING, ADD}, modifies(NEW, "1"), {up(NEW), DEVICE_SHOW, LISTING}}),
       {1.0},
       "1"},
      {"a kept profile bound to no device, active on 4g: left as it is, the station's in its place",
       [&](NmcliSim& s) {
         // eth0 has its own: the kept profile has nowhere else to go.
         s.add_profile("eth0", "uuid-eth0", "eth0", "activated", {}, ETHERNET);
         s.add_profile("office", "uuid-office", "", "", office, ETHERNET);
         Json state = s.state();
         state["profiles"][1]["device"] = "4g";
         state["profiles"][1]["state"] = "activated";
         s.set_state(state);
       },
       join({{STATE, LISTING, binding_read({"uuid-eth0", "uuid-office"}), ADD},
             modifies(NEW, "6"),
             {DISCONNECT, up(NEW), DEVICE_SHOW, LISTING}}),
       {1.0, 1.0},
       "6"},
      {"another profile bound to 4g: its settings, and the station's above it",
       [](NmcliSim& s) {
         s.add_profile("4g", "uuid-a", "4g", "", {{"connection.autoconnect", "no"}}, ETHERNET);
         s.add_profile(
             "Mobile", "uuid-m", "4g", "",
             {{"connection.autoconnect", "no"}, {"connection.autoconnect-priority", "50"}},
             ETHERNET);
       },
       join({{STATE, LISTING, binding_read({"uuid-a", "uuid-m"})},
             modifies("uuid-a", "51"),
             modifies("uuid-m"),
             {up("uuid-a"), DEVICE_SHOW, LISTING}}),
       {1.0},
       "51"},
  };
  for (const MobileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = sim.state();
    state["profiles"] = Json::array();
    sim.set_state(state);
    c.setup(sim);
    const Json kept_before = sim.profile("office");
    sim.clear_calls();
    cap.clear();
    clock.clear_sleeps();
    ASSERT_TRUE(reset());
    Json own;
    const Json after = sim.state();
    for (const Json& p : after["profiles"]) {
      if (p["name"] == "4g" && own.is_null()) {
        own = p;
      }
    }
    ASSERT_FALSE(own.is_null());
    const std::string uuid = own["uuid"];
    EXPECT_EQ(sim.nmcli_argvs(), with_uuid(c.commands, NEW, uuid));
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_TRUE(cap.contains(log::DEBUG, "_reset_mobile_interface"));
    EXPECT_TRUE(cap.contains(log::INFO, "4g: profile " + uuid + " activated"));
    // The station's own profile is the one on 4g, bound to it.
    EXPECT_EQ(own["state"], "activated");
    EXPECT_EQ(own["device"], "4g");
    EXPECT_EQ(own["properties"]["connection.interface-name"], "4g");
    EXPECT_EQ(own["properties"]["connection.autoconnect-priority"], c.priority);
    // Every profile bound to 4g has the 4G settings; the others are left as they were.
    const Json now = sim.state();
    for (const Json& p : now["profiles"]) {
      const bool mobile = p["properties"]["connection.interface-name"] == "4g";
      EXPECT_EQ(p["properties"].value("ipv4.route-metric", ""), mobile ? "600" : "") << p["name"];
      EXPECT_EQ(p["properties"].value("connection.metered", ""), mobile ? "yes" : "") << p["name"];
    }
    if (!kept_before.is_null()) {
      EXPECT_EQ(sim.profile("office")["properties"], kept_before["properties"]);
      EXPECT_EQ(sim.profile("office")["state"], "");
    }
    EXPECT_FALSE(network().network_interface(NetworkIfaceType::MOBILE).has_conf_changed.is_set());
  }
}

// The modem gives no DHCP answer for four minutes after the reset brought the station's profile
// up. The station's profile is tried on all along, and 4G is back at the modem's first answer;
// as without the station's setting (NetworkManager's own count), it is given up after 4 tries
// of 45 s and back only once NetworkManager's block of 300 s has ended. The stand-in runs
// NetworkManager's waits 20 times faster; the times below are NetworkManager's seconds.
TEST_F(MobileReset, TheStationsProfileOutlastsAModemSilentInDhcp) {
  constexpr double SPEED = 20;
  constexpr double SILENCE_S = 240;
  struct Case {
    const char* name;
    bool own_count;       // the station's setting of the tries left out
    int unanswered;       // DHCP tries that timed out before the first answer
    double back_after_s;  // from the first answer until 4G is up
  };
  const Case cases[] = {
      {"the station's profile: tried on until the modem answers", false, 5, 0},
      {"NetworkManager's own count: given up after 4 tries", true, 4, 300 - (SILENCE_S - 4 * 45)},
  };
  network();
  mobile::MobileUtils::instance().boot_module();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = sim.state();
    state["profiles"] = Json::array();
    state["knobs"] = Json::array();
    state["speed"] = SPEED;
    state["devices"]["4g"] = {
        {"type", "ethernet"}, {"state", "disconnected"}, {"activation", "no-dhcp"}};
    sim.set_state(state);
    sim.add_profile("4g", "uuid-4g", "4g", "", {}, ETHERNET);
    if (c.own_count) {
      sim.add_knob(
          {{"match",
            {"connection", "modify", "uuid", "uuid-4g", "connection.autoconnect-retries"}}});
    }
    cap.clear();
    ASSERT_TRUE(reset());
    EXPECT_TRUE(
        cap.contains(log::WARNING, "4g: profile uuid-4g still activating after 90 seconds"));
    const double answers = sim.profile("4g")["tried_since"].get<double>() + SILENCE_S / SPEED;
    ASSERT_LT(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
        answers)
        << "the reset took longer than the modem's silence";
    sim.set_device("4g", {{"dhcp_from", answers}});
    NetworkUtils nu(log::get_logger("Network"));
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] {
          nu.get_nmcli_connections("4g");  // NetworkManager's state moved on to now
          return sim.profile("4g")["state"] == "activated";
        },
        std::chrono::seconds(120)));
    const Json own = sim.profile("4g");
    EXPECT_EQ(own["dhcp_timeouts"], c.unanswered);
    EXPECT_NEAR((own["timestamp"].get<double>() - answers) * SPEED, c.back_after_s, 1.0);
  }
}

TEST_F(MobileReset, ASetUpThatRaisesRunsNoCommand) {
  network();
  mobile::LayerStop::request();
  sim.clear_calls();
  ASSERT_TRUE(reset());
  EXPECT_TRUE(sim.nmcli_argvs().empty());
  EXPECT_TRUE(network().network_interface(NetworkIfaceType::MOBILE).has_conf_changed.is_set());
  EXPECT_TRUE(network().network_interface(NetworkIfaceType::MOBILE).last_timestamp().has_value());
  bool logged = false;
  for (const std::string& message : cap.messages()) {
    logged = logged || message ==
                           "_reset_interface| Reset of the MOBILE interface broken off: "
                           "The modem layer was stopped";
  }
  EXPECT_TRUE(logged);
  // The command lock was never taken: a scan runs at once.
  auto scan = std::async(std::launch::async, [this] { return network().get_dic_ssids(); });
  EXPECT_EQ(scan.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The set-up page's network status tells why there is no 4G link when the SIM is the cause.
TEST_F(MobileReset, TheNetworkStatusTellsTheSimState) {
  network();
  mobile::MobileUtils::instance().boot_module();
  EXPECT_EQ(network().get_network_status(), "Offline");  // no SIM read yet
  const std::pair<const char*, const char*> cases[] = {
      {"SIM PIN", "Offline (SIM: The SIM card is locked and requires a PIN.)"},
      {"absent", "Offline (SIM: SIM is not present)"},
      {"READY", "Offline"},
  };
  for (const auto& [state, status] : cases) {
    SCOPED_TRACE(state);
    world.sim.set("sim", state);
    ASSERT_TRUE(reset());
    EXPECT_EQ(network().get_network_status(), status);
  }
}

TEST_F(MobileReset, TheFacadesCachedSignalAndTheImei) {
  network();
  mobile::MobileUtils& facade = mobile::MobileUtils::instance();
  facade.boot_module();
  // No reading yet counts as 0.
  EXPECT_EQ(network().get_mobile_rssi(), 0);
  const std::pair<int, const char*> bands[] = {
      {31, "Strong signal"}, {20, "Strong signal"}, {19, "Fair signal"},
      {15, "Fair signal"},   {14, "Weak signal"},   {10, "Weak signal"},
      {9, "No signal"},      {32, "No signal"},     {99, "No signal"}};
  for (const auto& [rssi, text] : bands) {
    world.sim.answer("AT+CSQ", {{"lines", {"+CSQ: " + std::to_string(rssi) + ",99", "OK"}}});
    facade.query_signal_quality();
    const std::size_t before = world.sim.received().size();
    EXPECT_EQ(Network::_get_signal_text(Network::mobile_signal_level(network().get_mobile_rssi())),
              text)
        << rssi;
    EXPECT_EQ(world.sim.received().size(), before);  // the cached reading: nothing asked
  }
  // The IMEI: none while the modem is silent, then asked once for many reads.
  world.sim.answer("ATI", {{"silent", true}});
  EXPECT_EQ(network().get_imei(), std::nullopt);
  world.sim.answer("ATI", nullptr);
  const std::size_t before = world.sim.received().size();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(network().get_imei(), "861234050123458");
  }
  const auto received = world.sim.received();
  EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(before),
                                     received.end()),
            std::vector<std::string>{"ATI"});
}

}  // namespace
}  // namespace dcf::network::testing
