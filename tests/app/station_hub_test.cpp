// The whole-program test station with the IoT hub simulator inside its namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace {

using namespace dcf::testing::station;
namespace fs = std::filesystem;

// The processes in the network namespace of `pid` whose command line holds `text`.
std::vector<pid_t> in_namespace_of(pid_t pid, const std::string& text) {
  // Processes that end while /proc is being walked are passed over, so the result is a snapshot,
  // in the order the folder lists them.
  std::vector<pid_t> found;
  std::error_code ec;
  // The link reads like net:[number], so two processes share a network namespace when their links
  // have the same text.
  const fs::path ns = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds names such as "self" and "meminfo"; a name made of digits alone is a
    // process id.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // The error code is looked at after the read, since a process may have ended since it was
    // listed. The arguments in cmdline are separated by NUL bytes, so the text has to lie within
    // one argument to be found.
    if (fs::read_symlink(entry.path() / "ns/net", ec) == ns && !ec &&
        dcf::testing::read_file(entry.path() / "cmdline").find(text) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

TEST(StationWithHub, TheHubRunsInTheStationsNamespaceAndLeavesNothing) {
  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup;
  setup.static_cfg =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  setup.sim_dir = devices.dir();
  setup.hub = StationHub{{{"station-0", dcf::testing::TEST_KEY_A}}, ca.dir.path().string()};
  // Declared outside the block so that the ids outlive the station, whose destructor runs at the
  // block's end.
  std::vector<pid_t> brokers;
  {
    Station station(setup);
    ASSERT_EQ(station.error(), "");
    EXPECT_NE(station.hub_control({"devices"}).find(R"("device": "station-0")"), std::string::npos);
    const std::string endpoints =
        dcf::testing::read_file(station.inside(std::string(HUB_DIR) + "/endpoints.json"));
    EXPECT_NE(endpoints.find(R"("station-0": {"host": "localhost")"), std::string::npos)
        << endpoints;
    const std::string environment =
        dcf::testing::read_file("/proc/" + std::to_string(station.pid()) + "/environ");
    // Entries in environ end in a NUL byte; with it in the search, a longer path that merely
    // begins with HUB_DIR does not match.
    EXPECT_NE(environment.find(std::string("DCF_SIM_HUB_DIR=") + HUB_DIR + '\0'),
              std::string::npos);
    brokers = in_namespace_of(station.pid(), "mosquitto");
    EXPECT_EQ(brokers.size(), 1u);
  }
  for (const pid_t broker : brokers) {
    // Signal 0 delivers nothing and just probes whether the process is still there.
    EXPECT_NE(dcf::testing::signal_process(broker, 0), 0) << broker;
  }
}

}  // namespace
