#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "network/utils.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::TempDir;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

const Argv DEVICE_SHOW = {"nmcli", "device", "show", "eth0"};
const Argv LISTING = {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"};
const Argv ADD = {"nmcli",  "connection", "add",      "type", "ethernet",
                  "ifname", "eth0",       "con-name", "eth0"};
// The new profile's UUID, as "connection add" reported it.
const std::string NEW = "<new>";
const Argv SHOW_NEW = {"nmcli", "connection", "show", "uuid", NEW};
const Argv UP = {"nmcli", "--wait", "0", "connection", "up", "uuid", NEW};

Argv modify(const std::string& name, const std::string& value) {
  return {"nmcli", "connection", "modify", "uuid", NEW, name, value};
}

Argv remove(const std::string& uuid) {
  return {"nmcli", "connection", "delete", "uuid", uuid};
}

// The commands that change something: all but the reads, which go without sudo.
Argvs writes(const Argvs& commands) {
  Argvs result;
  for (const Argv& argv : commands) {
    if (std::find(argv.begin(), argv.end(), "show") == argv.end()) {
      result.push_back(argv);
    }
  }
  return result;
}

Json static_cfg(const std::string& mode, const std::string& mask = "255.255.255.0") {
  return {{"static_mode", mode}, {"static_ip", "10.0.0.5"}, {"gateway", "10.0.0.1"},
          {"mask", mask},        {"dns_1", "8.8.8.8"},      {"dns_2", ""}};
}

// The Ethernet reset against the stand-in, with a link on eth0 in a fake /sys.
class EthernetReset : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    link(true);
    set_fs_root(root.path());
    for (InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
  }
  // The cable, as the kernel (the fake /sys) and NetworkManager (the stand-in) see it.
  void link(bool up) {
    root.write("sys/class/net/eth0/flags", up ? "0x1003\n" : "0x1002\n");
    root.write("sys/class/net/eth0/operstate", up ? "up\n" : "down\n");
    sim.set_device("eth0", {{"carrier", up}});
  }
  // One reset through the dispatch, with a patience guard: a lock left held would hang it.
  bool reset() {
    auto done = std::async(std::launch::async,
                           [this] { network()._reset_interface(NetworkIfaceType::ETHERNET); });
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  InterfaceEntry& ethernet() { return network().network_interface(NetworkIfaceType::ETHERNET); }
  // The one Ethernet profile named "eth0"; null when there is none (a failure when several).
  Json ethernet_profile() {
    std::vector<Json> found;
    for (const Json& p : sim.profiles("eth0")) {
      if (p["type"] == "802-3-ethernet") {
        found.push_back(p);
      }
    }
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? Json() : found.front();
  }
  // The names of the profiles other than `uuid`, in the state's order.
  std::vector<std::string> names_besides(const std::string& uuid) const {
    std::vector<std::string> names;
    const Json now = sim.state();
    for (const Json& p : now["profiles"]) {
      if (p["uuid"] != uuid) {
        names.push_back(p["name"]);
      }
    }
    return names;
  }
  void clear_state() {
    Json state = sim.state();
    state["profiles"] = Json::array();
    state["knobs"] = Json::array();
    sim.set_state(state);
  }

  TempDir root{"dcf-eth"};
  platform::ManualClock clock{1'700'000'000.0, 1000.0};
  platform::ScopedClock use_clock{clock};
  LogCapture cap{"Network"};
};

struct EthernetCase {
  const char* name;
  Json wifi_static;
  std::function<void(NmcliSim&)> setup;
  Argvs commands;                 // every nmcli run, in order; NEW for the new profile's UUID
  Json properties;                // of the new "eth0" profile
  std::vector<std::string> kept;  // the names of the profiles left beside it
};

TEST_F(EthernetReset, Table) {
  const auto with = [](Argvs a, const Argvs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Activated at once: one look at the listing after the start.
  const Argvs dhcp_tail = {ADD,
                           SHOW_NEW,
                           modify("ipv4.route-metric", "100"),
                           modify("connection.metered", "yes"),
                           modify("connection.autoconnect-retries", "0"),
                           modify("connection.autoconnect-priority", "1"),
                           UP,
                           DEVICE_SHOW,
                           LISTING};
  const Json dhcp_properties = {{"ipv4.method", "auto"},
                                {"ipv4.addresses", ""},
                                {"ipv4.route-metric", "100"},
                                {"connection.metered", "yes"},
                                {"connection.autoconnect-retries", "0"},
                                {"connection.autoconnect-priority", "1"},
                                {"connection.interface-name", "eth0"}};
  // Kept inactive beside a device with its cable, as only a profile that never comes up by
  // itself can be.
  const Json manual_only = {{"connection.autoconnect", "no"}};
  std::vector<EthernetCase> cases = {
      {"the static form, in order",
       static_cfg("1"),
       [](NmcliSim&) {},
       {DEVICE_SHOW, LISTING, ADD, SHOW_NEW, modify("ipv4.addresses", "10.0.0.5/24"),
        modify("ipv4.gateway", "10.0.0.1"), modify("ipv4.dns", "8.8.8.8,"),
        modify("ipv4.method", "manual"), modify("ipv4.route-metric", "100"),
        modify("connection.metered", "yes"), modify("connection.autoconnect-retries", "0"),
        modify("connection.autoconnect-priority", "1"), UP, DEVICE_SHOW, LISTING},
       {{"ipv4.method", "manual"},
        {"ipv4.addresses", "10.0.0.5/24"},
        {"ipv4.gateway", "10.0.0.1"},
        {"ipv4.dns", "8.8.8.8"},
        {"ipv4.route-metric", "100"},
        {"connection.metered", "yes"},
        {"connection.autoconnect-priority", "1"}},
       {}},
      {"an active profile with a colon in its name, and one on another device",
       static_cfg("0"),
       [](NmcliSim& sim) {
         sim.add_profile("Lab:East", "uuid-lab", "eth0", "activated");
         sim.add_profile("Shop:2G", "uuid-shop", "wlan0", "activated", {}, "802-11-wireless");
       },
       with({DEVICE_SHOW,
             LISTING,
             binding_read({"uuid-lab", "uuid-shop"}),
             {"nmcli", "device", "disconnect", "eth0"},
             remove("uuid-lab")},
            dhcp_tail),
       dhcp_properties,
       {"Shop:2G"}},
      {"a profile bound to no device, active on eth0: kept, the device taken over",
       static_cfg("0"),
       [](NmcliSim& sim) {
         sim.add_profile("office", "uuid-office", "", "",
                         {{"ipv4.method", "manual"}, {"ipv4.addresses", "192.168.50.9/24"}});
         Json state = sim.state();
         state["profiles"][0]["device"] = "eth0";
         state["profiles"][0]["state"] = "activated";
         sim.set_state(state);
       },
       with({DEVICE_SHOW,
             LISTING,
             binding_read({"uuid-office"}),
             {"nmcli", "device", "disconnect", "eth0"}},
            dhcp_tail),
       dhcp_properties,
       {"office"}},
      {"profiles on the device, none active: deleted without a disconnect",
       static_cfg(""),
       [](NmcliSim& sim) {
         sim.add_profile("a", "uuid-1", "eth0", "activating");
         sim.add_profile("b", "uuid-2", "eth0", "deactivating");
         // "a" goes on activating for as long as the test runs.
         Json state = sim.state();
         state["profiles"][0]["activation_ends"] = 4e9;
         sim.set_state(state);
       },
       with({DEVICE_SHOW, LISTING, binding_read({"uuid-1", "uuid-2"}), remove("uuid-1"),
             remove("uuid-2")},
            dhcp_tail),
       dhcp_properties,
       {}},
      {"a UUID with blanks and quotes is one argument",
       static_cfg(" 1"),
       [](NmcliSim& sim) { sim.add_profile("x", "my \"uuid\" 'one'", "eth0", "activated"); },
       with({DEVICE_SHOW,
             LISTING,
             binding_read({"my \"uuid\" 'one'"}),
             {"nmcli", "device", "disconnect", "eth0"},
             remove("my \"uuid\" 'one'")},
            dhcp_tail),
       dhcp_properties,
       {}},
      {"\"1 \" is DHCP too",
       static_cfg("1 "),
       [](NmcliSim&) {},
       with({DEVICE_SHOW, LISTING}, dhcp_tail),
       dhcp_properties,
       {}},
      // Inactive profiles show no device in the listing: what binds them decides.
      {"stale profiles go whole; look-alikes of another device or type stay",
       static_cfg("0"),
       [manual_only](NmcliSim& sim) {
         sim.add_profile("eth0", "uuid-wifi", "wlan0", "activated", {}, "802-11-wireless");
         sim.add_profile("eth0", "uuid-stale", "eth0", "",
                         {{"ipv4.route-metric", "-1"}, {"connection.autoconnect", "no"}});
         sim.add_profile("Wired connection 1", "uuid-wired", "eth0", "", manual_only);
         sim.add_profile("eth0", "uuid-unbound", "", "", manual_only);
         sim.add_profile("Spare", "uuid-spare", "", "", manual_only);
       },
       // Active ones first, then by name, then in the order they were made.
       with({DEVICE_SHOW, LISTING,
             binding_read({"uuid-wifi", "uuid-spare", "uuid-wired", "uuid-stale", "uuid-unbound"}),
             remove("uuid-wired"), remove("uuid-stale"), remove("uuid-unbound")},
            dhcp_tail),
       dhcp_properties,
       {"eth0", "Spare"}},
  };
  for (const EthernetCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    c.setup(sim);
    store->set_config("BASIC", "wifi_static", c.wifi_static);
    sim.clear_calls();
    cap.clear();
    clock.advance(1.0);
    ASSERT_TRUE(reset());
    const Json profile = ethernet_profile();
    ASSERT_FALSE(profile.is_null()) << toolbox::dump_json(Json(cap.messages()));
    const std::string uuid = profile["uuid"];
    const Argvs expected = with_uuid(c.commands, NEW, uuid);
    EXPECT_EQ(sim.nmcli_argvs(), expected);
    EXPECT_EQ(sim.sudo_argvs(), writes(expected));
    EXPECT_EQ(profile["state"], "activated");
    EXPECT_EQ(profile["device"], "eth0");
    for (const auto& [name, value] : c.properties.items()) {
      EXPECT_EQ(profile["properties"][name], value) << name;
    }
    EXPECT_EQ(names_besides(uuid), c.kept);
    // A look-alike is left as it was.
    for (const Json& p : sim.profiles("eth0")) {
      if (p["uuid"] != uuid) {
        EXPECT_FALSE(p["properties"].contains("connection.metered"));
      }
    }
    // A normal end: nothing flagged, no failed reset, stamped now.
    EXPECT_FALSE(ethernet().has_conf_changed.is_set());
    for (const auto& message : cap.messages()) {
      EXPECT_EQ(message.rfind("_reset_interface|", 0), std::string::npos) << message;
      EXPECT_EQ(message.rfind("Parsing error", 0), std::string::npos) << message;
    }
    EXPECT_TRUE(cap.contains(dcf::log::INFO, "eth0: profile " + uuid + " activated"));
    EXPECT_EQ(ethernet().last_timestamp(), clock.monotonic());
    EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "_reset_ethernet_interface| START"));
    // The lock is free: a second reset runs.
    sim.clear_calls();
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs().front(), DEVICE_SHOW);
  }
}

TEST_F(EthernetReset, NetworkManagerNotRunningFlagsTheResetAgain) {
  // Every command fails: no profile is reported, so nothing is modified or brought up.
  sim.add_knob(
      {{"match", Json::array()}, {"exit", 8}, {"err", "Error: NetworkManager is not running.\n"}});
  store->set_config("BASIC", "wifi_static", static_cfg("1"));
  ASSERT_TRUE(reset());
  EXPECT_EQ(sim.nmcli_argvs(), (Argvs{DEVICE_SHOW, LISTING, ADD}));
  EXPECT_TRUE(cap.contains(dcf::log::ERROR,
                           "_reset_interface| Error resetting ETHERNET interface: NetworkManager "
                           "did not report the new profile: Error: NetworkManager is not running."))
      << toolbox::dump_json(Json(cap.messages()));
  EXPECT_TRUE(ethernet().has_conf_changed.is_set());
  // Once it runs, the next reset lays the profile down.
  clear_state();
  ethernet().has_conf_changed.clear();
  ASSERT_TRUE(reset());
  EXPECT_EQ(ethernet_profile()["state"], "activated");
  EXPECT_FALSE(ethernet().has_conf_changed.is_set());
}

// A start without the cable, or a settings change while it is out: the profile is laid down all
// the same, and NetworkManager brings it up when the cable comes, whatever was on the device:
// a static profile still active with the cable out (not disconnected, which would keep the new
// one down), or a kept profile bound to no device that was used last (the station's wins).
TEST_F(EthernetReset, TheCableThatComesAfterTheReset) {
  struct CableCase {
    const char* name;
    std::function<void()> before;
    Argvs removal;  // after the device show and the listing
    std::vector<std::string> kept;
    const char* priority;  // the station's profile's
  };
  // A kept profile bound to no device, used after anything of the station's.
  const auto kept_office = [this](const std::string& priority) {
    sim.add_profile("eth0", "uuid-old", "eth0", "activated",
                    {{"ipv4.method", "manual"}, {"ipv4.addresses", "10.0.0.2/24"}});
    sim.add_profile("office", "uuid-office", "", "",
                    {{"connection.autoconnect-priority", priority}});
    Json state = sim.state();
    state["profiles"][1]["timestamp"] = 4e9;
    sim.set_state(state);
  };
  const CableCase cases[] = {
      {"the old static profile still active on the device",
       [this] {
         sim.add_profile("eth0", "uuid-old", "eth0", "activated",
                         {{"ipv4.method", "manual"}, {"ipv4.addresses", "10.0.0.2/24"}});
       },
       {binding_read({"uuid-old"}), remove("uuid-old")},
       {},
       "1"},
      {"a kept profile bound to no device, used last",
       [&] { kept_office("0"); },
       {binding_read({"uuid-old", "uuid-office"}), remove("uuid-old")},
       {"office"},
       "1"},
      {"a kept profile of a high priority, used last",
       [&] { kept_office("998"); },
       {binding_read({"uuid-old", "uuid-office"}), remove("uuid-old")},
       {"office"},
       "999"},
  };
  for (const CableCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    link(true);
    c.before();
    link(false);
    store->set_config("BASIC", "wifi_static", static_cfg("1"));
    sim.clear_calls();
    cap.clear();
    ASSERT_TRUE(reset());
    const Json laid = ethernet_profile();
    ASSERT_FALSE(laid.is_null());
    const std::string uuid = laid["uuid"];
    EXPECT_NE(uuid, "uuid-old");
    EXPECT_NE(laid["state"], "activated");
    Argvs expected = {DEVICE_SHOW, LISTING};
    expected.insert(expected.end(), c.removal.begin(), c.removal.end());
    const Argvs tail = {ADD,
                        SHOW_NEW,
                        modify("ipv4.addresses", "10.0.0.5/24"),
                        modify("ipv4.gateway", "10.0.0.1"),
                        modify("ipv4.dns", "8.8.8.8,"),
                        modify("ipv4.method", "manual"),
                        modify("ipv4.route-metric", "100"),
                        modify("connection.metered", "yes"),
                        modify("connection.autoconnect-retries", "0"),
                        modify("connection.autoconnect-priority", c.priority),
                        {"nmcli", "device", "set", "eth0", "autoconnect", "yes"},
                        DEVICE_SHOW};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(sim.nmcli_argvs(), with_uuid(expected, NEW, uuid));
    EXPECT_TRUE(cap.contains(dcf::log::WARNING, "No interface link found"));
    EXPECT_TRUE(
        cap.contains(dcf::log::INFO, "The profile eth0 (" + uuid + ") comes up with the link"));
    EXPECT_FALSE(ethernet().has_conf_changed.is_set());

    // The cable comes: nothing of the station runs, NetworkManager activates the profile.
    link(true);
    NetworkUtils nu(dcf::log::get_logger("Network"));
    const ConnectionList listed = nu.get_nmcli_connections("eth0", true);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().first, uuid);
    const Json up = ethernet_profile();
    EXPECT_EQ(up["state"], "activated");
    EXPECT_EQ(up["properties"]["ipv4.addresses"], "10.0.0.5/24");
    EXPECT_EQ(up["properties"]["ipv4.route-metric"], "100");
    EXPECT_EQ(up["properties"]["connection.metered"], "yes");
    EXPECT_EQ(names_besides(uuid), c.kept);
  }
}

// The station's profile is put above every profile that NetworkManager could bring up on eth0 by
// itself (an Ethernet profile bound to no device), worked out anew at each reset. The range ends
// at 999: a rival there can only be tied, and is named.
TEST_F(EthernetReset, ItsPriorityIsAboveEveryRivalsAtEachReset) {
  struct Rival {
    const char* name;
    const char* type;
    const char* bound;
    const char* priority;
  };
  struct Case {
    const char* name;
    std::vector<Rival> rivals;
    const char* priority;
    const char* named;  // the rival of the warning
  };
  const char* ethernet = "802-3-ethernet";
  const Case cases[] = {
      {"none: above a profile made later with the default", {}, "1", nullptr},
      {"below the default", {{"low", ethernet, "", "-5"}}, "1", nullptr},
      {"the highest of several",
       {{"a", ethernet, "", "41"}, {"b", ethernet, "", "7"}},
       "42",
       nullptr},
      {"a Wi-Fi profile, or one bound to another device, is no rival",
       {{"cafe", "802-11-wireless", "", "500"}, {"lab", ethernet, "wlan0", "600"}},
       "1",
       nullptr},
      {"998", {{"office", ethernet, "", "998"}}, "999", nullptr},
      {"999: tied", {{"office", ethernet, "", "999"}, {"b", ethernet, "", "3"}}, "999", "office"},
  };
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    for (const Rival& r : c.rivals) {
      // Not brought up by themselves: they stay beside the device.
      sim.add_profile(
          r.name, std::string("uuid-") + r.name, r.bound, "",
          {{"connection.autoconnect-priority", r.priority}, {"connection.autoconnect", "no"}},
          r.type);
    }
    cap.clear();
    ASSERT_TRUE(reset());
    const Json profile = ethernet_profile();
    ASSERT_FALSE(profile.is_null());
    EXPECT_EQ(profile["properties"]["connection.autoconnect-priority"], c.priority);
    EXPECT_EQ(profile["state"], "activated");
    const std::string warning =
        c.named == nullptr
            ? ""
            : std::string("The profile '") + c.named + "' (uuid-" + c.named +
                  ") has the highest autoconnect priority, 999: the station's profile cannot be "
                  "put above it on eth0";
    bool warned = false;
    for (const auto& line : cap.lines()) {
      warned = warned || line.level == dcf::log::WARNING;
      if (line.level == dcf::log::WARNING) {
        EXPECT_EQ(line.message, warning);
      }
    }
    EXPECT_EQ(warned, c.named != nullptr);
    // The rivals are left as they were.
    for (const Rival& r : c.rivals) {
      EXPECT_EQ(sim.profile(r.name)["properties"]["connection.autoconnect-priority"], r.priority);
    }
  }
}

// No DHCP answer: the activation is followed outside the command lock, so the other commands
// run meanwhile, for as long as nmcli itself would wait; a refused one is told at once.
TEST_F(EthernetReset, TheActivationIsFollowedWithoutTheLock) {
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  sim.set_device("eth0", {{"activation", "pending"}});
  // At the first pause of the following, a scan (which takes the lock) is to come through.
  std::future<Json> scan;
  std::atomic<bool> scanned_meanwhile{false};
  clock.on_sleep([&] {
    if (scan.valid()) {
      return;
    }
    scan = std::async(std::launch::async, [this] { return network().get_dic_ssids(); });
    scanned_meanwhile = scan.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  ASSERT_TRUE(reset());
  clock.on_sleep(nullptr);
  ASSERT_TRUE(scan.valid());
  scan.get();
  EXPECT_TRUE(scanned_meanwhile.load());
  const std::string uuid = ethernet_profile()["uuid"];
  EXPECT_EQ(ethernet_profile()["state"], "activating");
  EXPECT_TRUE(cap.contains(dcf::log::WARNING,
                           "eth0: profile " + uuid + " still activating after 90 seconds"));
  // Growing pauses that end at the patience: a few looks, no busy loop.
  const std::vector<double> sleeps = clock.sleeps();
  EXPECT_NEAR(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), Network::ACTIVATION_PATIENCE_S,
              1e-3);
  EXPECT_LE(sleeps.size(), 15u);
  EXPECT_FALSE(ethernet().has_conf_changed.is_set());

  // A refused activation (a DHCP time-out) ends the following with its warning.
  sim.set_device("eth0", {{"activation", "fail"}});
  clock.clear_sleeps();
  cap.clear();
  ASSERT_TRUE(reset());
  const std::string refused = ethernet_profile()["uuid"];
  EXPECT_EQ(ethernet_profile()["state"], "");
  EXPECT_TRUE(cap.contains(dcf::log::WARNING, "eth0: profile " + refused + " did not come up"));
}

// nmcli that takes its time over a scan or the hotspot's activation (both wait for NetworkManager)
// holds back no reset: neither is run under the command lock. The stop ends the hung command.
TEST_F(EthernetReset, AHungScanOrHotspotActivationHoldsBackNoReset) {
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  store->set_config("NETWORK", "access_point_pass", "12345678");
  network().initialize();
  network().network_interface(NetworkIfaceType::WLAN).set_last_timestamp(clock.monotonic());
  const std::pair<const char*, Argv> cases[] = {
      {"the scan", {"device", "wifi", "list"}},
      {"the hotspot's activation", {"connection", "up"}},
  };
  for (const auto& [name, hung] : cases) {
    SCOPED_TRACE(name);
    clear_state();
    sim.add_knob({{"match", hung}, {"hang", true}, {"times", 1}});
    sim.clear_calls();
    const std::string what = name;
    auto hanging = std::async(std::launch::async, [this, what] {
      try {
        if (what == "the scan") {
          network().get_dic_ssids();
        } else {
          network().handle_ap_iteration();
        }
      } catch (const std::exception&) {
        // ended by the stop below
      }
    });
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] {
          for (const Argv& argv : sim.nmcli_argvs()) {
            if (std::search(argv.begin(), argv.end(), hung.begin(), hung.end()) != argv.end()) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(reset());
    EXPECT_EQ(ethernet_profile()["state"], "activated");
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    nmcli_stop().set();
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    nmcli_stop().clear();
  }
}

TEST_F(EthernetReset, ASettingItCannotUseFailsBeforeAnyCommand) {
  const std::pair<Json, std::string> cases[] = {
      {static_cfg("1", "255.255.x.0"), "invalid literal for int() with base 10: 'x'"},
      {static_cfg("1", ""), "invalid literal for int() with base 10: ''"},
      {Json{{"static_mode", "1"}}, "'static_ip'"},
      {Json::object(), "'static_mode'"},
  };
  for (const auto& [wifi_static, reason] : cases) {
    SCOPED_TRACE(wifi_static.dump());
    store->set_config("BASIC", "wifi_static", wifi_static);
    sim.clear_calls();
    cap.clear();
    clock.advance(1.0);
    ASSERT_TRUE(reset());
    EXPECT_TRUE(sim.nmcli_argvs().empty());
    EXPECT_TRUE(cap.contains(dcf::log::ERROR,
                             "_reset_interface| Error resetting ETHERNET interface: " + reason))
        << toolbox::dump_json(Json(cap.messages()));
    EXPECT_TRUE(ethernet().has_conf_changed.is_set());
    EXPECT_EQ(ethernet().last_timestamp(), clock.monotonic());
    ethernet().has_conf_changed.clear();
    // The lock is free.
    store->set_config("BASIC", "wifi_static", static_cfg("0"));
    ASSERT_TRUE(reset());
    EXPECT_FALSE(sim.nmcli_argvs().empty());
  }
}

TEST_F(EthernetReset, AFailedCommandRunnerFlagsAgain) {
  // nmcli hangs on the device's listing: the runner's limit ends the reset.
  set_nmcli_time_limit(3.0);  // the stand-in starts and takes its knob on a busy machine
  sim.add_knob({{"match", {"connection", "show"}}, {"hang", true}, {"times", 1}});
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  ASSERT_TRUE(reset());
  EXPECT_TRUE(cap.contains(dcf::log::ERROR,
                           "_reset_interface| Error resetting ETHERNET interface: Command "
                           "'nmcli' did not end within 3.0 seconds"));
  EXPECT_TRUE(ethernet().has_conf_changed.is_set());
  EXPECT_TRUE(ethernet().last_timestamp().has_value());
  set_nmcli_time_limit(NMCLI_TIME_LIMIT);
  ASSERT_TRUE(reset());
  EXPECT_EQ(ethernet_profile()["state"], "activated");
}

// The real kernel's view of a device without a link: a network namespace with a veth "eth0" set
// down, and a fresh /sys mounted for that namespace.
TEST_F(EthernetReset, NoLinkOnARealInterface) {
  sim.add_profile("Office", "uuid-o", "eth0", "activated");
  sim.set_device("eth0", {{"carrier", false}});
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  TempDir ns_root("dcf-eth-ns");
  const int status = dcf::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      return 77;
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::filesystem::create_directories(ns_root / "sys");
    if (::mount("sysfs", (ns_root / "sys").c_str(), "sysfs", 0, nullptr) != 0) {
      return 78;
    }
    toolbox::SysCaller run;
    if (run.call("ip link add p0 type veth peer name eth0 && ip link set eth0 down").exit_code !=
        0) {
      return 79;
    }
    set_fs_root(ns_root.path());
    LogCapture child_cap("Network");
    Network& net = network();
    net._reset_interface(NetworkIfaceType::ETHERNET);
    const bool warned = child_cap.contains(dcf::log::WARNING, "No interface link found");
    const bool flagged =
        net.network_interface(NetworkIfaceType::ETHERNET).has_conf_changed.is_set();
    return warned && !flagged ? 0 : 1;
  });
  if (status == 77) {
    GTEST_SKIP() << "no permission for private namespaces";
  }
  ASSERT_EQ(status, 0);
  const Json laid = ethernet_profile();
  ASSERT_FALSE(laid.is_null());
  EXPECT_EQ(laid["state"], "");
  EXPECT_EQ(sim.nmcli_argvs(), with_uuid({DEVICE_SHOW,
                                          LISTING,
                                          binding_read({"uuid-o"}),
                                          remove("uuid-o"),
                                          ADD,
                                          SHOW_NEW,
                                          modify("ipv4.route-metric", "100"),
                                          modify("connection.metered", "yes"),
                                          modify("connection.autoconnect-retries", "0"),
                                          modify("connection.autoconnect-priority", "1"),
                                          {"nmcli", "device", "set", "eth0", "autoconnect", "yes"},
                                          DEVICE_SHOW},
                                         NEW, laid["uuid"]));
  EXPECT_TRUE(sim.profile("Office").is_null());
}

}  // namespace
}  // namespace dcf::network::testing
