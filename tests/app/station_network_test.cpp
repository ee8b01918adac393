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

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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
  // The station's own 4G profile, brought up by its UUID.
  ASSERT_TRUE(wait_long(station, "Network", "4g: profile ")) << station.output();
  EXPECT_NE(line_position(station.output(), "Network", "nmcli --wait 0 connection up uuid"),
            std::string::npos);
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

namespace {

using dcf::toolbox::Json;

// The profiles' records, by name; every record of a name in the state's order.
std::vector<Json> profiles_named(const Station& station, const std::string& name) {
  std::vector<Json> found;
  for (const auto& p : nmcli_profiles(station)) {
    if (p["name"] == name) {
      found.push_back(p);
    }
  }
  return found;
}

// The installer's Ethernet profile "office", bound to no device, inactive and used last (later
// than anything of the station's), with `settings` among its properties.
Json office_profile(const Json& settings) {
  Json properties = {{"connection.id", "office"},
                     {"connection.uuid", "0d1e2f30-4152-4637-8849-5a6b7c8d9e0f"},
                     {"connection.type", "802-3-ethernet"},
                     {"connection.interface-name", ""},
                     {"connection.autoconnect", "yes"}};
  properties.update(settings);
  return {{"name", "office"},
          {"uuid", "0d1e2f30-4152-4637-8849-5a6b7c8d9e0f"},
          {"type", "802-3-ethernet"},
          {"device", ""},
          {"state", ""},
          {"timestamp", 4e9},
          {"properties", properties},
          {"secrets", Json::object()}};
}

}  // namespace

// A profile bound to no device, kept from before and used last, beside the station's: when the
// cable comes, the station's profile is the one NetworkManager brings up.
TEST(StationNetwork, AKeptProfileBoundToNoDeviceLeavesTheCableToTheStation) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  // DHCP, as both profiles ask for: neither is brought up before the cable comes.
  StationSetup setup = station_setup(devices);
  setup.nmcli_state = {{"profiles", {office_profile({{"ipv4.method", "auto"}})}}};
  Cable(false).lay(setup);
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(wait_long(station, "Network", "comes up with the link")) << station.output();

  plug(station, true);
  EXPECT_FALSE(wait_for_station_profile(station, "").is_null()) << nmcli_profiles(station).dump(1);
  // The kept one is not on eth0 (NetworkManager may have brought it up on the modem's idle 4g).
  const std::vector<Json> kept = profiles_named(station, "office");
  for (const Json& p : kept) {
    EXPECT_NE(p["device"], "eth0");
  }
  EXPECT_FALSE(kept.empty());
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

namespace {

// Runs a shell line in the network and mount namespaces of the process `pid`; its exit status.
int in_namespaces_of(pid_t pid, const std::string& command) {
  return dcf::toolbox::SysCaller()
      .call("nsenter -t " + std::to_string(pid) + " -n -m sh -c " +
            dcf::toolbox::shell_join({command}))
      .exit_code;
}

// The installer's static profile bound to no device, kept from before the station and used last.
Json kept_office_profile() {
  return office_profile({{"connection.autoconnect-priority", "5"},
                         {"ipv4.method", "manual"},
                         {"ipv4.addresses", "192.168.50.9/24"},
                         {"ipv4.route-metric", "101"},
                         {"connection.metered", "no"}});
}

// Both of the board's Ethernet devices, eth0 with its cable and the modem's 4g, carry a carrier;
// the installer's kept profile, bound to no device, could take either. The station's own profile
// is the one active on each, and the kept one is left as it was.
TEST(StationNetwork, TheStationsOwnProfileOnEth0And4gBesideAKeptUnboundProfile) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522", "modem"});
  StationSetup setup = station_setup(devices);
  setup.own_sysfs = true;
  setup.network_commands = {"ip link add eth0 type veth peer name cable",
                            "ip link add 4g type veth peer name modem",
                            "ip link set eth0 up",
                            "ip link set cable up",
                            "ip link set 4g up",
                            "ip link set modem up"};
  setup.nmcli_state = {{"devices", {{"eth0", {{"carrier", "sys"}}}, {"4g", {{"carrier", "sys"}}}}},
                       {"profiles", {kept_office_profile()}}};
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(wait_long(station, "A7672E", "APN configured successfully")) << station.output();
  // Each reset follows its own profile's activation to its end.
  for (const char* device : {"eth0", "4g"}) {
    ASSERT_TRUE(wait_long(station, "Network", std::string(device) + ": profile ")) << device;
  }
  dcf::testing::wait_until(
      [&] {
        network_manager_looks(station);
        int up = 0;
        for (const char* device : {"eth0", "4g"}) {
          for (const Json& p : profiles_named(station, device)) {
            up += p["state"] == "activated" && p["device"] == device ? 1 : 0;
          }
        }
        return up == 2;
      },
      std::chrono::seconds(60));
  for (const char* device : {"eth0", "4g"}) {
    SCOPED_TRACE(device);
    const std::vector<Json> own = profiles_named(station, device);
    ASSERT_EQ(own.size(), 1u) << nmcli_profiles(station).dump(1);
    EXPECT_EQ(own[0]["state"], "activated");
    EXPECT_EQ(own[0]["device"], device);
    EXPECT_EQ(own[0]["properties"]["connection.interface-name"], device);
    EXPECT_EQ(own[0]["properties"]["connection.metered"], "yes");
    EXPECT_EQ(own[0]["properties"]["ipv4.route-metric"],
              device == std::string("eth0") ? "100" : "600");
    // Above the kept one's priority.
    EXPECT_EQ(own[0]["properties"]["connection.autoconnect-priority"], "6");
    EXPECT_TRUE(station.output().find(std::string(device) + ": profile " +
                                      own[0]["uuid"].get<std::string>() + " activated") !=
                std::string::npos);
  }
  // Nothing else is active on either device, and the kept profile is as it was.
  for (const Json& p : nmcli_profiles(station)) {
    if (p["name"] != "eth0" && p["name"] != "4g" && p["state"] != "") {
      EXPECT_NE(p["device"], "eth0") << p.dump();
      EXPECT_NE(p["device"], "4g") << p.dump();
    }
  }
  const std::vector<Json> kept = profiles_named(station, "office");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["properties"], kept_office_profile()["properties"]);
  // No choice was left to NetworkManager.
  const std::string calls = dcf::testing::read_file(station.inside("/home/pi/sim/calls"));
  EXPECT_EQ(calls.find("device connect"), std::string::npos) << calls;
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

// The kernel's byte counters of 4g in the station's namespace: {tx, rx}.
std::pair<int64_t, int64_t> counters_4g(pid_t in) {
  const auto read = [in](const char* which) {
    const std::string path = std::string("/tmp/dcf-usage-") + std::to_string(::getpid());
    in_namespaces_of(in,
                     std::string("cat /sys/class/net/4g/statistics/") + which + "_bytes > " + path);
    const std::string text = dcf::testing::read_file(path);
    std::remove(path.c_str());
    return text.empty() ? int64_t{-1} : std::stoll(text);
  };
  return {read("tx"), read("rx")};
}

// About `mib` MiB each way over 4g: datagrams from the station's side to the far end, and from
// the far end to the station's side; then the counters once they have settled.
std::pair<int64_t, int64_t> traffic(pid_t in, int mib) {
  const std::string send =
      "python3 -c 'import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "for _ in range(" +
      std::to_string(mib * 1024 * 1024 / 1400) + "): s.sendto(b\"x\"*1372,(sys.argv[1],9))' ";
  EXPECT_EQ(in_namespaces_of(in, send + "10.9.2.2"), 0);
  EXPECT_EQ(in_namespaces_of(in, "ip netns exec far " + send + "10.9.2.1"), 0);
  std::pair<int64_t, int64_t> now = counters_4g(in);
  dcf::testing::wait_until(
      [&] {
        ::usleep(200'000);
        const auto again = counters_4g(in);
        const bool settled = again == now;
        now = again;
        return settled;
      },
      std::chrono::seconds(20));
  return now;
}

Json usage_record(const Station& station) {
  const std::string text =
      dcf::testing::read_file(station.inside("/home/pi/logs/network_usage.json"));
  return text.empty() ? Json() : dcf::toolbox::parse_json(text);
}

// A poll, traffic, a stop and a start before the next poll, traffic while the program is down
// and after the start: the usage counted is every byte that the kernel's counters of 4g passed.
TEST(StationNetwork, AStopAndAStartBetweenTwoPollsLoseNoDataUsage) {
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = station_setup(devices);
  setup.own_sysfs = true;
  // The modem's far end in a namespace of its own; IPv6 off, so that nothing but the test's
  // datagrams passes.
  setup.network_commands = {
      "ip link add 4g type veth peer name modem",
      "echo 1 > /proc/sys/net/ipv6/conf/4g/disable_ipv6",
      "ip netns add far",
      "ip link set modem netns far",
      "ip netns exec far sh -c 'echo 1 > /proc/sys/net/ipv6/conf/modem/disable_ipv6'",
      "ip addr add 10.9.2.1/24 dev 4g",
      "ip netns exec far ip addr add 10.9.2.2/24 dev modem",
      "ip link set 4g up",
      "ip netns exec far ip link set modem up"};
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  const pid_t in = station.volatile_server_pid();  // in the namespaces for the whole test
  ASSERT_TRUE(wait_long(station, "NetworkMonitor", "NetworkMonitor created with interfaces"))
      << station.output();
  const std::pair<int64_t, int64_t> start = counters_4g(in);
  ASSERT_GE(start.first, 0);
  // A poll that tells of 11 MiB: then 7 MiB more, and the stop before the next poll.
  traffic(in, 11);
  ASSERT_TRUE(wait_long(station, "NetworkMonitor", "Interface 4g TX (upload): "))
      << station.output();
  traffic(in, 7);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  traffic(in, 2);  // while the program is down
  ASSERT_TRUE(station.start_again());
  ASSERT_TRUE(wait_long(station, "NetworkMonitor", "NetworkMonitor created with interfaces"))
      << station.output();
  const std::pair<int64_t, int64_t> end = traffic(in, 3);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  const Json usage = usage_record(station);
  ASSERT_TRUE(usage.is_object()) << station.output();
  EXPECT_GT(end.first - start.first, 22 * 1024 * 1024);
  EXPECT_EQ(usage["4g"]["tx"], end.first - start.first) << usage.dump();
  EXPECT_EQ(usage["4g"]["rx"], end.second - start.second) << usage.dump();
}

}  // namespace
