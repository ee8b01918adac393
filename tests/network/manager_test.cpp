#include <gtest/gtest.h>
#include <sched.h>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;

TEST(NetworkIfaceTypes, NumbersAreFixedAndNameTheirMembers) {
  const std::tuple<long long, NetworkIfaceType, const char*> cases[] = {
      {0, NetworkIfaceType::OFFLINE, "OFFLINE"}, {1, NetworkIfaceType::WLAN, "WLAN"},
      {2, NetworkIfaceType::MOBILE, "MOBILE"},   {3, NetworkIfaceType::ETHERNET, "ETHERNET"},
      {4, NetworkIfaceType::USB, "USB"},
  };
  for (const auto& [number, member, name] : cases) {
    EXPECT_EQ(iface_type_from(number), member) << number;
    EXPECT_EQ(static_cast<int>(member), number);
    EXPECT_EQ(iface_type_name(member), name);
  }
  EXPECT_EQ(iface_type_from(5), std::nullopt);
  EXPECT_EQ(iface_type_from(-1), std::nullopt);
}

using NetworkConstruction = NetworkTest;

TEST_F(NetworkConstruction, LeavesTheTableAsTheStartNeedsIt) {
  LogCapture cap("Network");
  Network& net = network();
  std::vector<std::pair<std::string, bool>> seen;
  for (const InterfaceEntry& entry : net.network_interfaces()) {
    seen.emplace_back(entry.network_card, entry.has_conf_changed.is_set());
    EXPECT_EQ(entry.last_timestamp(), std::nullopt);
    EXPECT_EQ(entry.thread(), nullptr);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"eth0", true}, {"wlan0", true}, {"4g", true}, {"usb", false}}));
  EXPECT_EQ(net.network_interfaces()[0].key, NetworkIfaceType::ETHERNET);
  EXPECT_EQ(net.network_interfaces()[3].key, NetworkIfaceType::USB);
  EXPECT_EQ(net.active_interface(), NetworkIfaceType::OFFLINE);
  EXPECT_EQ(mobile::MobileUtils::network_interface(), "4g");
  EXPECT_EQ(mobile::MobileUtils::instance().signal_state(), Json::object());
  EXPECT_EQ(Network::access_point_cfg(), (Json{{"reachable_time", 15},
                                               {"ip", "192.168.4.1"},
                                               {"netmask", "255.255.255.0"},
                                               {"dhcp_range", {5, 50}}}));
  EXPECT_EQ(Network::rotated_log_dir(), std::nullopt);
  // The USB entry's rebuild does nothing; flagging it sets its own flag only.
  EXPECT_NO_THROW(net.network_interface(NetworkIfaceType::USB).reset_interface_function());
  net.network_interface(NetworkIfaceType::WLAN).has_conf_changed.clear();
  net.flag_interface_reset(NetworkIfaceType::USB);
  net.flag_interface_reset(NetworkIfaceType::USB);
  EXPECT_TRUE(net.network_interface(NetworkIfaceType::USB).has_conf_changed.is_set());
  EXPECT_FALSE(net.network_interface(NetworkIfaceType::WLAN).has_conf_changed.is_set());
  EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "Interface USB flagged for reset"));
  EXPECT_THROW(net.network_interface(NetworkIfaceType::OFFLINE), dcf::KeyError);
  // The constructor's one command: the Ethernet address.
  EXPECT_EQ(cap.messages().front().rfind("Executing: ip addr - stdout: ", 0), 0u);

  // A second request builds nothing: the flag cleared in between stays clear.
  EXPECT_EQ(&Network::instance(), &net);
  EXPECT_FALSE(net.network_interface(NetworkIfaceType::WLAN).has_conf_changed.is_set());
}

TEST_F(NetworkConstruction, AStoreThatCannotBeReachedLeavesNoObject) {
  auto& server = dcf::testing::RedisPair::get().volatile_server();
  server.stop();
  EXPECT_ANY_THROW(Network::instance());
  server.start();
  fresh_store();
  Network& net = Network::instance();
  // Built anew and whole.
  EXPECT_TRUE(net.network_interface(NetworkIfaceType::ETHERNET).has_conf_changed.is_set());
  EXPECT_EQ(&Network::instance(), &net);
}

TEST_F(NetworkConstruction, ItsFirstBuildComesWithTheModemFacadeName) {
  // Without a name the facade refuses; the manager names it before it asks.
  toolbox::Singleton<mobile::MobileUtils>::reset_instances();
  mobile::MobileUtils::set_network_interface(std::nullopt);
  try {
    mobile::MobileUtils::instance();
    ADD_FAILURE() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Network interface 'None' is not valid");
  }
  (void)network();
  EXPECT_EQ(mobile::MobileUtils::network_interface(), "4g");
}

struct MacCase {
  const char* name;
  std::string output;
  std::string device;
  std::string mac;
};

TEST_F(NetworkConstruction, DeviceMacIsTheSecondWordUnderTheFirstLineNamingIt) {
  const std::string listing =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
      "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
      "    inet 127.0.0.1/8 scope host lo\n"
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP\n"
      "    link/ether b8:27:eb:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
      "    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0\n";
  const MacCase cases[] = {
      {"the device", listing, "eth0", "b8:27:eb:12:34:56"},
      {"a name met only inside others", listing, "eth", "b8:27:eb:12:34:56"},
      {"not listed", listing, "wlan0", ""},
      {"on the last line", "2: eth0: <UP>\n", "eth0", ""},
      {"one word under it", "2: eth0: <UP>\n    link/none\n", "eth0", ""},
      {"blank lines are dropped", "2: eth0: <UP>\n\n   \n    link/ether aa:bb:cc:dd:ee:ff\n",
       "eth0", "aa:bb:cc:dd:ee:ff"},
      {"the first line decides",
       "3: veth1@eth0: <UP>\n    link/ether 02:00:00:00:00:01\n" + listing, "eth0",
       "02:00:00:00:00:01"},
      {"no output", "", "eth0", ""},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim.tools().add("ip", {.out = c.output});
    toolbox::Singleton<Network>::reset_instances();
    EXPECT_EQ(network().get_device_mac(c.device), c.mac);
  }
  // The command's failure does not count; a runner error reaches the caller.
  sim.tools().add("ip", {.out = "", .exit_code = 1, .err = "ip: cannot open netlink socket"});
  EXPECT_EQ(network().get_device_mac("eth0"), "");
}

// The real "ip addr" in a network namespace of its own, with a veth "eth0" whose address was
// set (the kernel here offers no dummy interfaces; the peer is created first so that eth0 is
// listed before the peer line that also names it).
TEST_F(NetworkConstruction, DeviceMacOfARealInterface) {
  const int status = dcf::testing::run_in_child([] {
    if (::unshare(CLONE_NEWNET) != 0) {
      return 77;
    }
    toolbox::SysCaller run;
    const auto made = run.call(
        "ip link add p0 type veth peer name eth0 && ip link set eth0 address 02:11:22:33:44:55 "
        "&& ip addr add 10.1.2.3/24 dev eth0");
    if (made.exit_code != 0) {
      std::fprintf(stderr, "%s\n", made.err.c_str());
      return 78;
    }
    toolbox::Singleton<Network>::reset_instances();
    Network& net = Network::instance();
    if (net.get_device_mac("eth0") != "02:11:22:33:44:55") {
      return 1;
    }
    return net.get_device_mac("wlan0").empty() ? 0 : 2;
  });
  if (status == 77) {
    GTEST_SKIP() << "no permission for a private network namespace";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dcf::network::testing
