#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <future>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/child_process.hpp"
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
const Argv SHOW_ETH0 = {"nmcli", "connection", "show", "id", "eth0"};
const Argv UP = {"nmcli", "connection", "up", "id", "eth0"};

Argv modify(const std::string& name, const std::string& value) {
  return {"nmcli", "connection", "modify", "id", "eth0", name, value};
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
  void link(bool up) {
    root.write("sys/class/net/eth0/flags", up ? "0x1003\n" : "0x1002\n");
    root.write("sys/class/net/eth0/operstate", up ? "up\n" : "down\n");
  }
  // One reset through the dispatch, with a patience guard: a lock left held would hang it.
  bool reset() {
    auto done = std::async(std::launch::async,
                           [this] { network()._reset_interface(NetworkIfaceType::ETHERNET); });
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  InterfaceEntry& ethernet() { return network().network_interface(NetworkIfaceType::ETHERNET); }

  TempDir root{"dcf-eth"};
  platform::ManualClock clock{1'700'000'000.0, 1000.0};
  platform::ScopedClock use_clock{clock};
  LogCapture cap{"Network"};
};

struct EthernetCase {
  const char* name;
  Json wifi_static;
  std::function<void(NmcliSim&)> setup;
  Argvs commands;   // every nmcli run, in order
  Json properties;  // of the new "eth0" profile; null when there is none
};

TEST_F(EthernetReset, Table) {
  const auto with = [](Argvs a, const Argvs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Argvs dhcp_tail = {
      ADD, SHOW_ETH0,  modify("ipv4.route-metric", "100"), modify("connection.metered", "yes"),
      UP,  DEVICE_SHOW};
  const Json dhcp_properties = {{"ipv4.method", "auto"},
                                {"ipv4.addresses", ""},
                                {"ipv4.route-metric", "100"},
                                {"connection.metered", "yes"}};
  std::vector<EthernetCase> cases = {
      {"the static form, in order",
       static_cfg("1"),
       [](NmcliSim&) {},
       {DEVICE_SHOW, LISTING, ADD, SHOW_ETH0, modify("ipv4.addresses", "10.0.0.5/24"),
        modify("ipv4.gateway", "10.0.0.1"), modify("ipv4.dns", "8.8.8.8,"),
        modify("ipv4.method", "manual"), modify("ipv4.route-metric", "100"),
        modify("connection.metered", "yes"), UP, DEVICE_SHOW},
       {{"ipv4.method", "manual"},
        {"ipv4.addresses", "10.0.0.5/24"},
        {"ipv4.gateway", "10.0.0.1"},
        {"ipv4.dns", "8.8.8.8,"},
        {"ipv4.route-metric", "100"},
        {"connection.metered", "yes"}}},
      {"an active profile with a colon in its name, and one on another device", static_cfg("0"),
       [](NmcliSim& sim) {
         sim.add_profile("Lab:East", "uuid-lab", "eth0", "activated");
         sim.add_profile("Shop:2G", "uuid-shop", "wlan0", "activated");
       },
       with({DEVICE_SHOW,
             LISTING,
             {"nmcli", "device", "disconnect", "eth0"},
             {"nmcli", "connection", "delete", "uuid", "uuid-lab"}},
            dhcp_tail),
       dhcp_properties},
      {"profiles on the device, none active: deleted without a disconnect", static_cfg(""),
       [](NmcliSim& sim) {
         sim.add_profile("a", "uuid-1", "eth0", "activating");
         sim.add_profile("b", "uuid-2", "eth0", "deactivating");
       },
       with({DEVICE_SHOW,
             LISTING,
             {"nmcli", "connection", "delete", "uuid", "uuid-1"},
             {"nmcli", "connection", "delete", "uuid", "uuid-2"}},
            dhcp_tail),
       dhcp_properties},
      {"a UUID with blanks and quotes is one argument", static_cfg(" 1"),
       [](NmcliSim& sim) { sim.add_profile("x", "my \"uuid\" 'one'", "eth0", "activated"); },
       with({DEVICE_SHOW,
             LISTING,
             {"nmcli", "device", "disconnect", "eth0"},
             {"nmcli", "connection", "delete", "uuid", "my \"uuid\" 'one'"}},
            dhcp_tail),
       dhcp_properties},
      {"\"1 \" is DHCP too", static_cfg("1 "), [](NmcliSim&) {},
       with({DEVICE_SHOW, LISTING}, dhcp_tail), dhcp_properties},
      {"every command fails: the reset still runs to its end",
       static_cfg("1"),
       [](NmcliSim& sim) {
         sim.add_knob({{"match", Json::array()},
                       {"exit", 8},
                       {"err", "Error: NetworkManager is not running.\n"}});
       },
       {DEVICE_SHOW, LISTING, ADD, SHOW_ETH0, modify("ipv4.addresses", "10.0.0.5/24"),
        modify("ipv4.gateway", "10.0.0.1"), modify("ipv4.dns", "8.8.8.8,"),
        modify("ipv4.method", "manual"), modify("ipv4.route-metric", "100"),
        modify("connection.metered", "yes"), UP, DEVICE_SHOW},
       nullptr},
  };
  for (const EthernetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = sim.state();
    state["profiles"] = Json::array();
    state["knobs"] = Json::array();
    sim.set_state(state);
    c.setup(sim);
    store->set_config("BASIC", "wifi_static", c.wifi_static);
    sim.clear_calls();
    cap.clear();
    clock.advance(1.0);
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs(), c.commands);
    // Only the two reads go without sudo.
    EXPECT_EQ(sim.sudo_argvs().size(), c.commands.size() - 4);
    if (c.properties.is_null()) {
      EXPECT_TRUE(sim.profile("eth0").is_null());
    } else {
      const Json profile = sim.profile("eth0");
      ASSERT_FALSE(profile.is_null());
      EXPECT_EQ(profile["state"], "activated");
      for (const auto& [name, value] : c.properties.items()) {
        EXPECT_EQ(profile["properties"][name], value) << name;
      }
    }
    // A normal end: nothing flagged, no failed reset, stamped now.
    EXPECT_FALSE(ethernet().has_conf_changed.is_set());
    for (const auto& message : cap.messages()) {
      EXPECT_EQ(message.rfind("_reset_interface|", 0), std::string::npos) << message;
      EXPECT_EQ(message.rfind("Parsing error", 0), std::string::npos) << message;
    }
    EXPECT_EQ(ethernet().last_timestamp(), clock.monotonic());
    EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "_reset_ethernet_interface| START"));
    // The lock is free: a second reset runs.
    sim.clear_calls();
    ASSERT_TRUE(reset());
    EXPECT_EQ(sim.nmcli_argvs().front(), DEVICE_SHOW);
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
  set_nmcli_time_limit(0.5);
  sim.add_knob({{"match", {"connection", "show"}}, {"hang", true}, {"times", 1}});
  store->set_config("BASIC", "wifi_static", static_cfg("0"));
  ASSERT_TRUE(reset());
  EXPECT_TRUE(cap.contains(dcf::log::ERROR,
                           "_reset_interface| Error resetting ETHERNET interface: Command "
                           "'nmcli' did not end within 0.5 seconds"));
  EXPECT_TRUE(ethernet().has_conf_changed.is_set());
  EXPECT_TRUE(ethernet().last_timestamp().has_value());
  ASSERT_TRUE(reset());
  EXPECT_EQ(sim.profile("eth0")["state"], "activated");
}

// The real kernel's view of a device without a link: a network namespace with a veth "eth0" set
// down, and a fresh /sys mounted for that namespace.
TEST_F(EthernetReset, NoLinkOnARealInterface) {
  sim.add_profile("Office", "uuid-o", "eth0", "activated");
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
  EXPECT_EQ(sim.nmcli_argvs(), (Argvs{DEVICE_SHOW,
                                      LISTING,
                                      {"nmcli", "device", "disconnect", "eth0"},
                                      {"nmcli", "connection", "delete", "uuid", "uuid-o"}}));
  EXPECT_TRUE(sim.profile("Office").is_null());
  EXPECT_TRUE(sim.profile("eth0").is_null());
}

}  // namespace
}  // namespace dcf::network::testing
