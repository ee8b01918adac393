#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

#include "toolbox/json.hpp"

namespace dcf::network::testing {

// A station's network in a forked child: private network and mount namespaces; a veth pair whose
// station end is "eth0" (HUB_STATION_IP/24) and whose other end lies in a second namespace with
// a listener on HUB_IP:HUB_PORT standing in for the IoT hub; further veth devices "wlan0",
// "4g" and "usb0" with the addresses below (their peers stay down and without address); the
// loopback up; HUB_NAME in the namespace's own hosts file and an empty resolver configuration,
// so that nothing is looked up outside.
struct StationNet {
  static constexpr const char* HUB_NAME = "hub.station.test";
  static constexpr const char* HUB_IP = "10.9.0.2";
  static constexpr int HUB_PORT = 8443;
  static constexpr const char* ETH0_IP = "10.9.0.1";
  static constexpr const char* WLAN0_IP = "10.9.1.1";
  static constexpr const char* G4_IP = "10.9.2.1";
  static constexpr const char* USB0_IP = "10.9.3.1";

  // The hosts file as it is now (seen at /etc/hosts in the namespace); replaced in place.
  void set_hosts(const std::string& text) const;
  std::string hosts_file;
};

// One socket of the kernel's tables.
struct Row {
  const char* table;  // tcp, tcp6, udp, udp6
  std::string local;
  std::string remote;
  int remote_port;
  const char* state;  // hex, as in the table
};

// A /proc under `root` whose socket tables hold the rows, in order.
void write_tables(const dcf::testing::TempDir& root, const std::vector<Row>& rows);

// Runs `body` in the child and returns what it returned; {"skip": reason} when namespaces are
// not permitted here, {"child failed": ...} when the child did not report.
toolbox::Json in_station_net(const std::function<toolbox::Json(StationNet&)>& body);

}  // namespace dcf::network::testing
