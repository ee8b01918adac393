#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "network/sockets.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"
#include "tests/network/station_net.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::TempDir;

Json refresh(Network& net, LogCapture& cap) {
  cap.clear();
  Json report;
  try {
    net.update_active_interface();
  } catch (const std::exception& e) {
    report["error"] = e.what();
  }
  report["active"] = std::string(iface_type_name(net.active_interface()));
  report["messages"] = cap.messages();
  return report;
}

TEST(SocketTables, KernelTextFormsDecode) {
  TempDir root;
  write_tables(root, {{"tcp", "10.9.1.1", "10.9.0.2", 8443, "01"},
                      {"tcp6", "::ffff:10.9.0.1", "::ffff:10.9.0.2", 443, "0A"},
                      {"udp", "0.0.0.0", "0.0.0.0", 0, "07"},
                      {"udp6", "fe80::1", "2001:db8::5", 53, "01"}});
  const auto sockets = list_inet_sockets(root / "proc");
  ASSERT_EQ(sockets.size(), 4u);
  EXPECT_EQ(sockets[0].local_ip, "10.9.1.1");
  EXPECT_EQ(sockets[0].remote_ip, "10.9.0.2");
  EXPECT_EQ(sockets[0].remote_port, 8443);
  EXPECT_EQ(sockets[0].status, "ESTABLISHED");
  EXPECT_EQ(sockets[1].remote_ip, "::ffff:10.9.0.2");
  EXPECT_EQ(sockets[1].status, "LISTEN");
  EXPECT_EQ(sockets[2].remote_ip, "");  // no peer
  EXPECT_EQ(sockets[2].status, "NONE");
  EXPECT_EQ(sockets[3].remote_ip, "2001:db8::5");
  EXPECT_EQ(sockets[3].status, "NONE");
  EXPECT_EQ(list_inet_sockets(root / "nothing").size(), 0u);
}

using ActiveInterface = NetworkTest;

TEST_F(ActiveInterface, InAStationNamespace) {
  store->get_config_wrapper(config::PtyType::STATIC)
      .set_config("IOT", "iothub", StationNet::HUB_NAME);
  const Json report = in_station_net([](StationNet& station) {
    Json out;
    toolbox::Singleton<Network>::reset_instances();
    LogCapture cap("Network");
    Network& net = Network::instance();
    out["before"] = refresh(net, cap);

    // A connection to the hub from the station's eth0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(StationNet::HUB_PORT);
    ::inet_pton(AF_INET, StationNet::HUB_IP, &hub.sin_addr);
    out["connected"] = ::connect(fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub) == 0;
    out["connection"] = refresh(net, cap);

    // The hub's name stops resolving: the last interface stays.
    station.set_hosts("127.0.0.1 localhost\n");
    out["no resolver"] = refresh(net, cap);
    station.set_hosts("127.0.0.1 localhost\n" + std::string(StationNet::HUB_IP) + " " +
                      StationNet::HUB_NAME + "\n");

    // Socket tables written for the case, the interfaces of the namespace as they are.
    TempDir root("dcf-proc");
    set_fs_root(root.path());
    const std::string hub_ip = StationNet::HUB_IP;
    const std::vector<std::pair<std::string, std::vector<Row>>> tables = {
        {"two interfaces: the first listed decides",
         {{"tcp", StationNet::WLAN0_IP, hub_ip, 443, "01"},
          {"tcp", StationNet::ETH0_IP, hub_ip, 443, "01"}}},
        {"the hub's address only in its IPv6-mapped form",
         {{"tcp6", "::ffff:" + std::string(StationNet::ETH0_IP), "::ffff:" + hub_ip, 443, "01"}}},
        {"listening, connecting, closing",
         {{"tcp", StationNet::ETH0_IP, hub_ip, 443, "0A"},
          {"tcp", StationNet::ETH0_IP, hub_ip, 443, "02"},
          {"tcp", StationNet::ETH0_IP, hub_ip, 443, "08"}}},
        {"a connected UDP socket", {{"udp", StationNet::ETH0_IP, hub_ip, 443, "01"}}},
        {"4g", {{"tcp", StationNet::G4_IP, hub_ip, 443, "01"}}},
        {"usb0", {{"tcp", StationNet::USB0_IP, hub_ip, 443, "01"}}},
        {"lo", {{"tcp", "127.0.0.1", hub_ip, 443, "01"}}},
        {"an address no interface holds", {{"tcp", "10.9.7.7", hub_ip, 443, "01"}}},
    };
    for (const auto& [name, rows] : tables) {
      write_tables(root, rows);
      out["tables"][name] = refresh(net, cap);
    }
    set_fs_root("/");

    // The probe.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener, 4);
    socklen_t size = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
    const int open_port = ntohs(local.sin_port);
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    local.sin_port = 0;
    ::bind(closed, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&local), &size);
    const int closed_port = ntohs(local.sin_port);
    const auto probe = [&](const std::string& iface, const std::string& host, int port,
                           double timeout) {
      cap.clear();
      Json result;
      result["reachable"] = net._is_reachable(iface, host, port, timeout);
      result["messages"] = cap.messages();
      return result;
    };
    out["probe"]["listener"] = probe("lo", "127.0.0.1", open_port, 2.5);
    out["probe"]["refused"] = probe("lo", "localhost", closed_port, 5);
    out["probe"]["silent"] = probe("eth0", "10.9.0.77", 443, 0.5);
    out["probe"]["no address"] = probe("pwlan0", StationNet::HUB_NAME, 443, 5);
    out["probe"]["no name"] = probe("eth0", "nosuch.station.test", 443, 5);
    ::system("ip link del 4g");
    cap.clear();
    out["probe"]["mobile"]["reachable"] = net.mobile_qa_passed();
    out["probe"]["mobile"]["messages"] = cap.messages();
    return out;
  });
  if (report.contains("skip")) {
    GTEST_SKIP() << report["skip"];
  }
  ASSERT_FALSE(report.contains("child failed")) << report.dump();

  EXPECT_EQ(report["before"]["active"], "OFFLINE");
  EXPECT_EQ(report["before"]["messages"],
            Json::array({"No active connective connection to IoTHub"}));

  ASSERT_TRUE(report["connected"].get<bool>());
  EXPECT_EQ(report["connection"]["active"], "ETHERNET");
  EXPECT_EQ(
      report["connection"]["messages"],
      Json::array({"Connected to host_ip: 10.9.0.2 from local IP: 10.9.0.1",
                   "Local IP(10.9.0.1) interface -> eth0", "Active network interface: eth0"}));
  EXPECT_EQ(report["no resolver"]["active"], "ETHERNET");
  // The resolver's own words: without a name server here, a temporary failure.
  EXPECT_EQ(report["no resolver"]["error"].get<std::string>().rfind("[Errno -", 0), 0u);

  const Json& tables = report["tables"];
  EXPECT_EQ(tables["two interfaces: the first listed decides"]["active"], "WLAN");
  EXPECT_EQ(tables["two interfaces: the first listed decides"]["messages"][1],
            "Local IP(10.9.1.1) interface -> wlan0");
  for (const char* none : {"the hub's address only in its IPv6-mapped form",
                           "listening, connecting, closing", "a connected UDP socket"}) {
    EXPECT_EQ(tables[none]["active"], "OFFLINE") << none;
    EXPECT_EQ(tables[none]["messages"], Json::array({"No active connective connection to IoTHub"}))
        << none;
  }
  EXPECT_EQ(tables["4g"]["active"], "MOBILE");
  EXPECT_EQ(tables["usb0"]["active"], "USB");
  EXPECT_EQ(tables["lo"]["active"], "OFFLINE");
  EXPECT_EQ(tables["lo"]["messages"][2], "Active network interface: lo");
  EXPECT_EQ(tables["an address no interface holds"]["active"], "OFFLINE");
  EXPECT_EQ(
      tables["an address no interface holds"]["messages"],
      Json::array({"Connected to host_ip: 10.9.0.2 from local IP: 10.9.7.7",
                   "Local IP(10.9.7.7) interface -> None", "Active network interface: None"}));

  const Json& probe = report["probe"];
  EXPECT_TRUE(probe["listener"]["reachable"].get<bool>());
  const int open_port = std::stoi(probe["listener"]["messages"][0].get<std::string>().substr(
      probe["listener"]["messages"][0].get<std::string>().find("port: ") + 6));
  EXPECT_EQ(probe["listener"]["messages"],
            Json::array({"is_reachable| interface: lo, host: 127.0.0.1, port: " +
                             std::to_string(open_port) + ", timeout: 2.5",
                         "is_reachable| lo address: 127.0.0.1",
                         "is_reachable| 127.0.0.1 is reachable on port " +
                             std::to_string(open_port) + " using lo interface"}));
  EXPECT_FALSE(probe["refused"]["reachable"].get<bool>());
  const std::string refused = probe["refused"]["messages"].back();
  EXPECT_EQ(refused.substr(0, 40), "is_reachable| Could not connect localhos");
  EXPECT_NE(refused.find(" using lo interface. [Errno 111] Connection refused"), std::string::npos)
      << refused;
  EXPECT_NE(probe["refused"]["messages"][0].get<std::string>().find(", timeout: 5"),
            std::string::npos);
  EXPECT_FALSE(probe["silent"]["reachable"].get<bool>());
  EXPECT_EQ(probe["silent"]["messages"].back(),
            "is_reachable| Could not connect 10.9.0.77 on port 443 using eth0 interface. Timed "
            "out after 0.5 seconds. timed out");
  EXPECT_FALSE(probe["no address"]["reachable"].get<bool>());
  EXPECT_EQ(probe["no address"]["messages"],
            Json::array({"is_reachable| interface: pwlan0, host: hub.station.test, port: 443, "
                         "timeout: 5",
                         "is_reachable| pwlan0 address: None",
                         "is_reachable| Can not get ip address for interface pwlan0"}));
  EXPECT_FALSE(probe["no name"]["reachable"].get<bool>());
  // No address asked: the resolver's line comes right after the first.
  ASSERT_EQ(probe["no name"]["messages"].size(), 2u);
  EXPECT_EQ(probe["no name"]["messages"][1].get<std::string>().rfind(
                "is_reachable| Can not resolve nosuch.station.test. [Errno -", 0),
            0u);
  EXPECT_FALSE(probe["mobile"]["reachable"].get<bool>());
  EXPECT_EQ(probe["mobile"]["messages"].back(),
            "is_reachable| Can not get ip address for interface 4g");
}

}  // namespace
}  // namespace dcf::network::testing
