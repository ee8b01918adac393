// The station's network side as a whole program: the stand-in nmcli first on PATH, the modem
// model of the device simulator found as in the emulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/syscaller.hpp"

namespace {

using namespace dcf::testing::station;

// The installation's hotspot key, as the station reads it.
std::string installation_hotspot_key() {
  const std::string text =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/installation.cfg");
  const std::string option = "default_access_point_pass = ";
  const std::size_t start = text.find(option) + option.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Waits for a line over several patience periods.
bool wait_long(Station& station, const std::string& logger, const std::string& text) {
  for (int i = 0; i < 4; ++i) {
    if (station.wait_for_line(logger, text)) {
      return true;
    }
  }
  return false;
}

// The example static file, the simulator's folder.
StationSetup station_setup(const dcf::testing::DeviceSimulator& devices) {
  StationSetup setup;
  setup.static_cfg =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  setup.sim_dir = devices.dir();
  return setup;
}

std::string value_of(const std::string& reply) {
  const std::size_t start = reply.find("\r\n");
  return start == std::string::npos ? reply : reply.substr(start + 2, reply.size() - start - 4);
}

TEST(StationNetwork, ResetsModemSetUpHotspotAndOrderlyStop) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522", "modem"});
  Station station(station_setup(devices));
  ASSERT_EQ(station.error(), "");

  // The three interfaces are configured once after the start, in table order.
  ASSERT_TRUE(wait_long(station, "Network", "Handling MOBILE configuration change ..."))
      << station.output();
  const std::string& out = station.output();
  const auto ethernet = line_position(out, "Network", "Handling ETHERNET configuration change");
  const auto wlan = line_position(out, "Network", "Handling WLAN configuration change");
  const auto mobile = line_position(out, "Network", "Handling MOBILE configuration change");
  EXPECT_LT(ethernet, wlan);
  EXPECT_LT(wlan, mobile);

  // The modem booted and set up.
  ASSERT_TRUE(wait_long(station, "A7672E", "APN configured successfully")) << station.output();
  ASSERT_TRUE(wait_long(station, "Network", "nmcli --wait 0 device connect 4g"))
      << station.output();
  EXPECT_NE(value_of(redis(station.inside(VOLATILE_SOCK), {"GET", "dynamic_cfg:NETWORK.iccid"})),
            "");
  EXPECT_NE(value_of(redis(station.inside(VOLATILE_SOCK), {"GET", "dynamic_cfg:NETWORK.apn"})), "");

  // No Wi-Fi profile is active: the hotspot comes up with the installation's key, which no
  // argument and no log line holds.
  ASSERT_TRUE(wait_long(station, "AccessPoint", "AP created and will be deleted in"))
      << station.output();
  const std::string key = installation_hotspot_key();
  ASSERT_FALSE(key.empty());
  const std::string calls = dcf::testing::read_file(station.inside("/home/pi/sim/nmcli.calls"));
  EXPECT_NE(calls.find(R"(["connection", "up", "uuid", ")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(", "passwd-file", "/dev/stdin"], "secret": "stdin")"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find(key), std::string::npos);

  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  EXPECT_EQ(station.output().find(key), std::string::npos);
  // The thread's last line is its stop.
  const std::string& all = station.output();
  const auto stop_line = line_position(all, "NetworkThread", "Stopping NetworkThread thread");
  ASSERT_NE(stop_line, std::string::npos) << all;
  const auto later = all.find("][NetworkThread]", all.find('\n', stop_line));
  EXPECT_EQ(later, std::string::npos) << all.substr(stop_line, 2000);
}

TEST(StationNetwork, ASigtermDuringAModemBootEndsTheStationInOrder) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522", "modem"});
  // The module never comes up: its status line never rises.
  devices.control({"model", "modem", "set", "boot_s", "3600"});
  Station station(station_setup(devices));
  ASSERT_EQ(station.error(), "");
  // The boot runs, and the 4G reset waits for the modem in its set-up.
  ASSERT_TRUE(wait_long(station, "MobileUtils", "Booting 4G module ...")) << station.output();
  ASSERT_TRUE(wait_long(station, "MobileUtils", "Setting up ...")) << station.output();
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  EXPECT_NE(line_position(station.output(), "NetworkThread", "Stopping NetworkThread thread"),
            std::string::npos);
}

TEST(StationNetwork, ASigtermDuringTheRegistrationWaitEndsTheStationInOrder) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522", "modem"});
  // The modem searches for a network for ever.
  devices.control(
      {"model", "modem", "set", "registration", R"([{"creg": 2, "cereg": 2, "cgreg": 2}])"});
  Station station(station_setup(devices));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(wait_long(station, "A7672E", "Checking network registration")) << station.output();
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  EXPECT_EQ(line_position(station.output(), "A7672E", "APN configured successfully"),
            std::string::npos);
  EXPECT_NE(line_position(station.output(), "NetworkThread", "Stopping NetworkThread thread"),
            std::string::npos);
}

// In the station's network namespace, a connection from eth0 (10.9.0.1, a veth whose peer holds
// the hub's address 10.9.0.2) to a listener on the hub's address, held until the process is
// ended. The station finds its cloud connection in the kernel's tables of its namespace.
pid_t hold_hub_connection(pid_t station) {
  return dcf::testing::start_child([station] {
    const int ns = ::open(("/proc/" + std::to_string(station) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      return 2;
    }
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(443);
    ::inet_pton(AF_INET, "10.9.0.2", &hub.sin_addr);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0 ||
        ::listen(listener, 1) != 0) {
      return 3;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.9.0.1", &local.sin_addr);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0) {
      return 4;
    }
    ::pause();
    return 0;
  });
}

TEST(StationNetwork, AConnectionToTheHubOverEth0IsTheWifiInformation) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = station_setup(devices);
  const std::string unset = "iothub =\n";
  setup.static_cfg.replace(setup.static_cfg.find(unset), unset.size(), "iothub = 10.9.0.2\n");
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  const std::string in_station = "nsenter -t " + std::to_string(station.pid()) + " -n ";
  for (const char* command :
       {"ip link add eth0 type veth peer name hub0", "ip addr add 10.9.0.1/24 dev eth0",
        "ip addr add 10.9.0.2/24 dev hub0", "ip link set eth0 up", "ip link set hub0 up"}) {
    ASSERT_EQ(dcf::toolbox::SysCaller().call(in_station + command).exit_code, 0) << command;
  }
  // Ended however the test ends.
  struct Holder {
    pid_t pid;
    ~Holder() {
      ::kill(pid, SIGKILL);
      dcf::testing::wait_child(pid);
    }
  } holder{hold_hub_connection(station.pid())};
  const auto stored = [&] {
    return value_of(redis(station.inside(VOLATILE_SOCK), {"GET", "dynamic_cfg:NETWORK.wifi_info"}));
  };
  const auto wait_for = [&](const std::string& record) {
    for (int i = 0; i < 120 && stored() != record; ++i) {
      ::usleep(500'000);
    }
    return stored();
  };
  EXPECT_EQ(wait_for(R"({"ssid": "", "ip": "10.9.0.1", "static_mode": "0", "status": "0", )"
                     R"("apn": "", "type": "3"})"),
            R"({"ssid": "", "ip": "10.9.0.1", "static_mode": "0", "status": "0", "apn": "", )"
            R"("type": "3"})");
  // The stored static settings name that address.
  redis(station.inside("/var/run/redis/persistent/redis-server.sock"),
        {"SET", "cfg:BASIC.wifi_static",
         R"({"static_mode": "1", "static_ip": "10.9.0.1", "gateway": "", "mask": "255.255.255.0", )"
         R"("dns_1": "", "dns_2": ""})"});
  EXPECT_EQ(wait_for(R"({"ssid": "", "ip": "10.9.0.1", "static_mode": "1", "status": "0", )"
                     R"("apn": "", "type": "3"})"),
            R"({"ssid": "", "ip": "10.9.0.1", "static_mode": "1", "status": "0", "apn": "", )"
            R"("type": "3"})");
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
