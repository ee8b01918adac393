// The whole station with every service on, stopped by SIGTERM while it is still starting, on a
// network that loses every packet to the outside (a station whose uplink is up but leads
// nowhere: its name server never answers, no server is reached). Judged from outside: the
// program's end and every process of it gone within the stop's bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace dcf::testing::station {
namespace {

using namespace std::chrono_literals;

// From SIGTERM to the end of the last process, at any moment of the program's life.
constexpr double STOP_BOUND_S = 2.0;
// Only a guard against a hung station.
constexpr auto PATIENCE = 60s;

// A default route over a cable whose far end nobody listens on, a gateway that never answers,
// and the name server behind it.
std::vector<std::string> silent_uplink() {
  return {"ip link add silent0 type veth peer name silent1",
          "ip addr add 192.0.2.1/24 dev silent0",
          "ip link set silent0 up",
          "ip link set silent1 up",
          "ip neigh add 192.0.2.254 lladdr 02:00:00:00:00:fe dev silent0 nud permanent",
          "ip route add default via 192.0.2.254",
          "printf 'nameserver 198.51.100.53\\n' >/home/pi/resolv.conf",
          "mount --bind /home/pi/resolv.conf /etc/resolv.conf"};
}

// The processes of `pids` still there, by their command lines.
std::vector<std::string> left_of(const std::vector<pid_t>& pids) {
  std::vector<std::string> left;
  for (const pid_t pid : pids) {
    if (signal_process(pid, 0) == 0) {
      std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      left.push_back(std::to_string(pid) + " " + line);
    }
  }
  return left;
}

struct Moment {
  const char* name;
  double after_start_s;
};

class StopDuringStart : public ::testing::TestWithParam<Moment> {};

TEST_P(StopDuringStart, EveryProcessIsGoneWithinTheBound) {
  DeviceSimulator devices(two_connector_models());
  TestCa ca;
  TempDir central_dir{"dcf-start-stop-csms"};
  StationSetup setup =
      every_service_setup(devices.dir(), ca.dir.path().string(), central_dir.path().string());
  setup.network_commands = silent_uplink();
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  const double started = monotonic_now();

  // Every process of the station seen while it runs, the tools it starts included.
  std::vector<pid_t> seen;
  const auto look = [&] {
    for (const pid_t pid : station.own_processes()) {
      if (std::find(seen.begin(), seen.end(), pid) == seen.end()) {
        seen.push_back(pid);
      }
    }
  };
  bool running = true;
  ASSERT_TRUE(wait_until(
      [&] {
        look();
        running = station.read_some();
        return !running || monotonic_now() - started >= GetParam().after_start_s;
      },
      PATIENCE));
  ASSERT_TRUE(running) << station.output();

  const double sent = monotonic_now();
  ASSERT_EQ(signal_process(station.pid(), SIGTERM), 0);
  // The output ends when the last process that holds it has ended.
  ASSERT_TRUE(wait_until(
      [&] {
        look();
        return !station.read_some();
      },
      PATIENCE));
  const double output_ended = monotonic_now() - sent;
  EXPECT_EQ(station.wait(), 0) << station.output();
  const double program_ended = monotonic_now() - sent;
  ASSERT_TRUE(wait_until([&] { return all_gone(seen); }, PATIENCE))
      << "left: " << ::testing::PrintToString(left_of(seen)) << "\n"
      << station.output();
  const double all_ended = monotonic_now() - sent;
  std::printf(
      "SIGTERM %.1f s after the start: output closed %.3f s, program %.3f s, all %zu "
      "processes %.3f s\n",
      sent - started, output_ended, program_ended, seen.size(), all_ended);
  EXPECT_LT(all_ended, STOP_BOUND_S) << station.output();
}

INSTANTIATE_TEST_SUITE_P(Moments, StopDuringStart,
                         ::testing::Values(Moment{"OneSecond", 1.0}, Moment{"ThreeSeconds", 3.0},
                                           Moment{"FiveSeconds", 5.0}, Moment{"EightSeconds", 8.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::testing::station
