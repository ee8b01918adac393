/*
 * Checks the network helpers on made-up data where they allow it and on the running system where
 * they do not. The link check takes a root path, the table builder a ready listing and the gateway
 * lookup a command runner, so fake input can replace the real source. The address tests also query
 * the real loopback interface and expect it to have 127.0.0.1. Gateway calls run with stdout
 * captured, because failures are reported there as an error line and not thrown.
 */
#include "toolbox/misc/network.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using dcf::testing::TempDir;

// Lays out sysfs files for one interface below the temporary root. The flags are hexadecimal text
// in which bit 0x1 means administratively up, so 0x1003 is up and 0x1002 is not.
void fake_interface(const TempDir& root, const std::string& name, const std::string& flags,
                    const std::string& operstate) {
  std::filesystem::create_directories(root / ("sys/class/net/" + name));
  root.write("sys/class/net/" + name + "/flags", flags + "\n");
  root.write("sys/class/net/" + name + "/operstate", operstate + "\n");
}

TEST(NetworkLink, RunningMeansUpWithLinkEstablished) {
  TempDir root;
  fake_interface(root, "eth0", "0x1003", "up");
  fake_interface(root, "eth1", "0x1003", "down");  // up, no cable
  fake_interface(root, "eth2", "0x1002", "down");  // administratively down
  fake_interface(root, "lo", "0x9", "unknown");    // loopback reports no state
  fake_interface(root, "wlan0", "0x1002", "unknown");
  std::filesystem::create_directories(root / "outside");
  root.write("outside/flags", "0x1003\n");
  root.write("outside/operstate", "up\n");

  // The up bit alone is not enough, as eth1 shows, while the unknown state of lo is accepted
  // because 0x9 has that bit set. From sys/class/net the name ../../../outside climbs to the
  // directory made above, whose files describe a working link, so false there means the name is
  // refused and not that files were absent.
  const std::pair<const char*, bool> cases[] = {
      {"eth0", true},   {"eth1", false},    {"eth2", false}, {"lo", true},
      {"wlan0", false}, {"nosuch0", false}, {"", false},     {"../../../outside", false},
      {"..", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(check_interface_link(name, root.path()), expected) << name;
  }
}

TEST(NetworkMask, NetmaskToCidrCountsBits) {
  const std::pair<const char*, int> cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
      {"255.0.255.0", 16},   {"255.255.128.0", 17},   {" 255 .255", 16},
  };
  for (const auto& [mask, bits] : cases) {
    EXPECT_EQ(netmask_to_cidr(mask), bits) << mask;
  }
  // An empty part, such as the one after a final dot, is an error and does not count as zero.
  for (const char* bad : {"255.255.255.", "", "255.x.0.0"}) {
    EXPECT_THROW(netmask_to_cidr(bad), ValueError) << bad;
  }
}

TEST(NetworkMask, BaseIpIsTheNetworkAddress) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"10.1.2.3", "16", "10.1.0.0"},
      {"192.168.4.17", "255.255.255.0", "192.168.4.0"},
      {"192.168.4.17", "0.0.0.255", "192.168.4.0"},  // a host mask
      {"192.168.4.17", "32", "192.168.4.17"},
      {"192.168.4.17", "0", "0.0.0.0"},
      {"172.16.5.4", "255.240.0.0", "172.16.0.0"},
      {"2001:db8:1:2::7", "64", "2001:db8:1:2::"},
      {"2001:db8::1", "16", "2001::"},
      {"fe80::1:2:3:4", "128", "fe80::1:2:3:4"},
  };
  for (const auto& [ip, mask, expected] : cases) {
    EXPECT_EQ(get_network_base_ip(ip, mask), expected) << ip << "/" << mask;
  }
  // Stricter than netmask_to_cidr: a mask with a gap is refused here. So are an octet with a
  // leading zero, a prefix above 32 for IPv4 and a dotted mask for an IPv6 address.
  const std::pair<const char*, const char*> bad[] = {
      {"10.1.2.3", "255.0.255.0"},
      {"10.1.2.300", "24"},
      {"010.1.2.3", "24"},
      {"10.1.2", "24"},
      {"10.1.2.3", "33"},
      {"10.1.2.3", ""},
      {"10.1.2.3", "24/8"},
      {"2001:db8::1", "255.255.0.0"},
      {"host", "24"},
  };
  for (const auto& [ip, mask] : bad) {
    EXPECT_THROW(get_network_base_ip(ip, mask), ValueError) << ip << "/" << mask;
  }
}

TEST(NetworkMask, HostIpJoinsThreePartsWithoutRangeCheck) {
  // The first three dot-separated parts are kept and the host is appended as text, so 300 passes
  // and a fifth part is dropped along with the fourth.
  EXPECT_EQ(get_host_ip("192.168.4.0", 10), "192.168.4.10");
  EXPECT_EQ(get_host_ip("10.0.0.0", 300), "10.0.0.300");
  EXPECT_EQ(get_host_ip("10.0.0.0.9", "254"), "10.0.0.254");
  EXPECT_EQ(get_host_ip("a.b.c", "d"), "a.b.c.d");
  // Fewer than three parts cannot be joined; an empty text has just one, empty part.
  EXPECT_THROW(get_host_ip("10.0", 1), IndexError);
  EXPECT_THROW(get_host_ip("", 1), IndexError);
}

TEST(NetworkAddress, LoopbackAddressAndUnknownInterfaces) {
  EXPECT_EQ(get_ip_address("lo"), "127.0.0.1");
  EXPECT_EQ(get_ip_address("nosuch0"), std::nullopt);
  EXPECT_EQ(get_ip_address(""), std::nullopt);
  // Only the first 15 bytes name the interface: "lo" followed by a zero byte is still "lo".
  EXPECT_EQ(get_ip_address(std::string("lo\0xxxxxxxxxxxxxxxxxxxxxxxxx", 29)), "127.0.0.1");
  // An overlong name is not an error; the lookup finds no such interface and gives no address.
  EXPECT_EQ(get_ip_address(std::string(64, 'x')), std::nullopt);
}

// In a fresh network namespace the loopback interface exists but is down, without an address.
TEST(NetworkAddress, InterfaceWithoutIpv4GivesNoAddress) {
  // The namespace change happens in a child process because unshare would otherwise take the test
  // process itself off the network for the tests that follow.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 77 tells the parent that the namespace could not be created, apart from 0 for a pass
    // and 1 for a wrong answer. The child leaves through _exit so that it runs no exit handlers
    // and does not flush output buffers copied from the parent.
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(77);
    }
    ::_exit(get_ip_address("lo") == std::nullopt ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Has to come before the check for 0, or a host without the permission would report a failure in
  // place of a skip.
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no permission for a private network namespace";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetworkAddress, InterfaceTypesFollowTheFirstMatchingRow) {
  // Matching is by contained text, so veth12ab counts as ethernet through "eth". wwan0 holds
  // neither "wlan" nor "pan" and stays unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"eth0", "ethernet"},    {"enp3s0", "ethernet"}, {"veth12ab", "ethernet"},
      {"wlan0", "wifi"},       {"wlp2s0", "wifi"},     {"usb0", "usb"},
      {"lo", "loopback"},      {"docker0", "virtual"}, {"tun0", "virtual"},
      {"tap1", "virtual"},     {"br-lan", "bridge"},   {"wpan0", "wpan"},
      {"pan1", "wpan"},        {"wwan0", "unknown"},   {"can0", "unknown"},
      {"bond-lo", "loopback"},  // a text counts anywhere in the name
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(interface_type(name), type) << name;
  }
}

TEST(NetworkAddress, TableKeepsFirstAppearanceOrderAndLastIpv4) {
  // The AF_PACKET rows come first and carry no address, yet they put wlan0 and eth0 ahead of lo.
  // eth0 has two IPv4 rows and keeps the later one, 192.168.1.11. usb0 has just an IPv6 row and
  // gets no entry.
  std::vector<InterfaceAddress> listing = {
      {"wlan0", AF_PACKET, ""},          {"eth0", AF_PACKET, ""},
      {"lo", AF_INET, "127.0.0.1"},      {"eth0", AF_INET, "192.168.1.10"},
      {"eth0", AF_INET, "192.168.1.11"}, {"wlan0", AF_INET, "10.0.0.5"},
      {"usb0", AF_INET6, "fe80::1"},     {"docker0", AF_INET, "172.17.0.1"},
  };
  // Compared as text because the order of the keys matters here, not just their values.
  EXPECT_EQ(dump_json(build_interface_table(listing)),
            R"({"wlan0": {"type": "wifi", "ip": "10.0.0.5"}, )"
            R"("eth0": {"type": "ethernet", "ip": "192.168.1.11"}, )"
            R"("lo": {"type": "loopback", "ip": "127.0.0.1"}, )"
            R"("docker0": {"type": "virtual", "ip": "172.17.0.1"}})");
  EXPECT_EQ(dump_json(build_interface_table(listing, {"wifi"})),
            R"({"wlan0": {"type": "wifi", "ip": "10.0.0.5"}})");
  EXPECT_EQ(build_interface_table(listing, {"ethernet", "virtual"}).size(), 2u);
  // Asking for a type without any IPv4 address gives an empty object, not null.
  EXPECT_EQ(build_interface_table(listing, {"usb"}), Json::object());
}

TEST(NetworkAddress, RunningSystemListsLoopback) {
  Json table = get_network_interface_address();
  ASSERT_TRUE(table.contains("lo"));
  EXPECT_EQ(table["lo"], (Json{{"type", "loopback"}, {"ip", "127.0.0.1"}}));
  EXPECT_FALSE(get_network_interface_address({"wifi"}).contains("lo"));
}

class NetworkGateway : public ::testing::Test {
 protected:
  // Runs get_gateway with a runner that answers `result`; returns what it wrote on stdout.
  std::string run(const CallResult& result, std::optional<std::string>& gateway) {
    ::testing::internal::CaptureStdout();
    // The runner stands in for the real command and notes its arguments in seen, which a test can
    // read once run has returned.
    gateway = get_gateway("eth0", [&](const std::vector<std::string>& args) {
      seen = args;
      return result;
    });
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> seen;
};

TEST_F(NetworkGateway, FirstDefaultRouteGivesTheAddress) {
  std::optional<std::string> gateway;
  // The first line is no default route, the second matches despite its indentation, and the third
  // shows that later default routes are ignored.
  std::string out = run({"192.168.1.0/24 proto kernel scope link src 192.168.1.10\n"
                         "  default via 192.168.1.1 proto dhcp metric 100\n"
                         "default via 192.168.1.254\n",
                         "", 0},
                        gateway);
  EXPECT_EQ(gateway, "192.168.1.1");
  EXPECT_EQ(out, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"ip", "route", "show", "dev", "eth0"}));
}

TEST_F(NetworkGateway, FailuresBecomeAnErrorLineAndNoAnswer) {
  // Having no default route is a normal answer and prints nothing. A non-zero exit and a default
  // line that ends before its address both print an error.
  const std::pair<CallResult, const char*> cases[] = {
      {{"10.0.0.0/8 scope link\n", "", 0}, ""},
      {{"", "Cannot find device \"eth0\"\n", 1},
       "Error: Command '['ip', 'route', 'show', 'dev', 'eth0']' returned non-zero exit status "
       "1.\n"},
      {{"default via\n", "", 0}, "Error: list index out of range\n"},
  };
  for (const auto& [result, expected] : cases) {
    // Starts with a value so that the empty result must come from the call.
    std::optional<std::string> gateway = "unset";
    EXPECT_EQ(run(result, gateway), expected);
    EXPECT_EQ(gateway, std::nullopt);
  }
  ::testing::internal::CaptureStdout();
  // An exception from the runner itself, as when the command cannot be started, is also turned
  // into a printed line.
  auto gateway = get_gateway("eth0", [](const std::vector<std::string>&) -> CallResult {
    throw OSError(2, "[Errno 2] No such file or directory: 'ip'");
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error: [Errno 2] No such file or directory: 'ip'\n");
  EXPECT_EQ(gateway, std::nullopt);
}

TEST_F(NetworkGateway, RealCommandOnUnknownInterface) {
  ::testing::internal::CaptureStdout();
  auto gateway = get_gateway("nosuch0");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gateway, std::nullopt);
  // Just the prefix is compared, since the rest depends on whether the command is installed and
  // how it fails.
  EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
}

}  // namespace
}  // namespace dcf::toolbox
