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
#include "tests/fixtures/signal_process.hpp"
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

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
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
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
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
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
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
      dcf::testing::signal_process(pid, SIGKILL);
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
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace

// An Ethernet cable on the station's eth0: a veth whose far end "cable" is the other side, seen
// by the kernel in the station's own /sys and by the nmcli stand-in (its carrier). The station's
// cable goes in or out with `plug`.
struct Cable {
  explicit Cable(bool in) : in(in) {}
  void lay(StationSetup& setup) const {
    setup.own_sysfs = true;
    setup.network_commands = {"ip link add eth0 type veth peer name cable", "ip link set eth0 up",
                              std::string("ip link set cable ") + (in ? "up" : "down")};
    if (setup.nmcli_state.is_null()) {
      setup.nmcli_state = dcf::toolbox::Json::object();
    }
    setup.nmcli_state["devices"]["eth0"]["carrier"] = "sys";
  }
  bool in;
};

// Runs a command in the station's network and mount namespaces; its exit status.
int in_station(const Station& station, const std::string& command) {
  return dcf::toolbox::SysCaller()
      .call("nsenter -t " + std::to_string(station.pid()) + " -n -m " + command)
      .exit_code;
}

void plug(const Station& station, bool in) {
  ASSERT_EQ(in_station(station, std::string("ip link set cable ") + (in ? "up" : "down")), 0);
}

// The stand-in's profiles, as NetworkManager holds them.
dcf::toolbox::Json nmcli_profiles(const Station& station) {
  const std::string text = dcf::testing::read_file(station.inside("/home/pi/sim/nmcli.json"));
  return text.empty() ? dcf::toolbox::Json::array()
                      : dcf::toolbox::parse_json(text).value("profiles", dcf::toolbox::Json());
}

// NetworkManager looks at the devices (the stand-in does when it is called): a listing inside
// the station's namespaces, as the station's own commands run there.
void network_manager_looks(const Station& station) {
  in_station(station, "env DCF_SIM_STATE=/home/pi/sim " + std::string(DCF_SOURCE_DIR) +
                          "/sim/bin/nmcli -t -f NAME connection show");
}

// Waits until the one profile active on eth0 is the station's "eth0" with that address (none
// for DHCP), looking again and again as NetworkManager would; the profile's record, or null.
dcf::toolbox::Json wait_for_station_profile(const Station& station, const std::string& address) {
  dcf::toolbox::Json found;
  dcf::testing::wait_until(
      [&] {
        network_manager_looks(station);
        found = nullptr;
        int active = 0;
        for (const auto& p : nmcli_profiles(station)) {
          if (p.value("device", "") == "eth0" && p.value("state", "") != "") {
            ++active;
            if (p["name"] == "eth0" && p["state"] == "activated" &&
                p["properties"].value("ipv4.addresses", "") == address) {
              found = p;
            }
          }
        }
        return active == 1 && !found.is_null();
      },
      std::chrono::seconds(90));
  return found;
}

std::string static_settings(const std::string& address) {
  return R"({"static_mode": "1", "static_ip": ")" + address +
         R"(", "gateway": "10.9.8.1", "mask": "255.255.255.0", "dns_1": "10.9.8.1", "dns_2": ""})";
}

// The cable pulled from a station whose static profile is active, the address changed through
// the command API, the cable back: the new profile comes up by itself.
TEST(StationNetwork, ACableBackAfterAChangeMadeWhileItWasOutBringsEthernetUp) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = station_setup(devices);
  setup.stored = {{"cfg:BASIC.wifi_static", static_settings("10.9.8.2")}};
  Cable(true).lay(setup);
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  // The first reset has ended with the profile up.
  const dcf::toolbox::Json first = wait_for_station_profile(station, "10.9.8.2/24");
  ASSERT_FALSE(first.is_null()) << station.output();
  ASSERT_TRUE(wait_long(station, "Network",
                        "eth0: profile " + first["uuid"].get<std::string>() + " activated"))
      << station.output();
  plug(station, false);
  const std::size_t from = station.output().size();
  const std::string uuid = "5d3f1c2e-8b7a-4e6f-9a1b-2c3d4e5f6a7b";
  const std::string answer =
      command_answer(station.inside(VOLATILE_SOCK),
                     R"({"class": "SetIfaceStaticCfgCommand", "uuid": ")" + uuid +
                         R"(", "timestamp": 1.0, "kwargs": {"iface_type": 3, "static_cfg": )" +
                         static_settings("10.9.8.4") + "}}",
                     "evse_command_req", "evse_command_res:" + uuid);
  EXPECT_NE(answer.find(R"("error": null)"), std::string::npos) << answer;
  ASSERT_TRUE(wait_long(station, "Network", "No interface link found")) << station.output();
  ASSERT_TRUE(station.wait_for_line("Network", "comes up with the link", from)) << station.output();

  plug(station, true);
  const dcf::toolbox::Json up = wait_for_station_profile(station, "10.9.8.4/24");
  EXPECT_FALSE(up.is_null()) << nmcli_profiles(station).dump(1);
  // Nothing blocked it: the cable was out, so the reset did not disconnect the device.
  const std::string calls = dcf::testing::read_file(station.inside("/home/pi/sim/calls"));
  EXPECT_EQ(calls.find("nmcli device disconnect eth0"), std::string::npos) << calls;
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

// A profile bound to no device, kept from before and used last, beside the station's: when the
// cable comes, the station's profile is the one NetworkManager brings up.
TEST(StationNetwork, AKeptProfileBoundToNoDeviceLeavesTheCableToTheStation) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  // DHCP, as both profiles ask for: neither is brought up before the cable comes.
  StationSetup setup = station_setup(devices);
  setup.nmcli_state = {{"profiles",
                        {{{"name", "office"},
                          {"uuid", "0d1e2f30-4152-4637-8849-5a6b7c8d9e0f"},
                          {"type", "802-3-ethernet"},
                          {"device", ""},
                          {"state", ""},
                          {"timestamp", 4e9},  // later than anything of the station's
                          {"properties",
                           {{"connection.id", "office"},
                            {"connection.uuid", "0d1e2f30-4152-4637-8849-5a6b7c8d9e0f"},
                            {"connection.type", "802-3-ethernet"},
                            {"connection.interface-name", ""},
                            {"connection.autoconnect", "yes"},
                            {"ipv4.method", "auto"}}},
                          {"secrets", dcf::toolbox::Json::object()}}}}};
  Cable(false).lay(setup);
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(wait_long(station, "Network", "comes up with the link")) << station.output();

  plug(station, true);
  EXPECT_FALSE(wait_for_station_profile(station, "").is_null()) << nmcli_profiles(station).dump(1);
  bool kept = false;
  for (const auto& p : nmcli_profiles(station)) {
    if (p["name"] == "office") {
      kept = true;
      EXPECT_EQ(p["state"], "");
    }
  }
  EXPECT_TRUE(kept);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}
