// The station's time zone in the whole program, on the emulator's board: the zone a user set is
// applied to the board's /etc (by the stand-in of timedatectl, as the board's tool does), the
// station restarts once for it, and the start after the restart finds it in force.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace dcf::testing::station;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(StationTimeZone, AZoneSetIsAppliedToTheBoardRestartsTheStationOnceAndHoldsAfterwards) {
  dcf::testing::TempDir board("dcf-board");
  const std::string dir = board.path().string();
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup;
  setup.static_cfg =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  setup.sim_dir = devices.dir();
  // A board that a start has settled: its updates ask for no restart of their own.
  setup.board = {.dir = dir};
  setup.stored = {{"cfg:BASIC.timezone", "Europe/Madrid"}};
  {
    Station station(setup);
    ASSERT_EQ(station.error(), "");
    EXPECT_EQ(station.wait(), 0) << station.output();
    EXPECT_NE(line_position(station.output(), "", "Scheduling reboot. reason: 'tz_change'"),
              std::string::npos)
        << station.output();
  }
  const Strings first = board_calls(dir);
  EXPECT_NE(std::find(first.begin(), first.end(), "timedatectl set-timezone Europe/Madrid"),
            first.end());
  EXPECT_EQ(std::count(first.begin(), first.end(), "reboot"), 1);
  EXPECT_EQ(first.back(), "reboot");
  // Where the station reads the zone, as the board keeps it.
  const std::string etc = dir + "/system-root/etc";
  EXPECT_EQ(fs::read_symlink(etc + "/localtime"), "/usr/share/zoneinfo/Europe/Madrid");
  EXPECT_EQ(dcf::testing::read_file(etc + "/timezone"), "Europe/Madrid\n");

  // The start after the restart finds the zone in force: no second setting, no restart.
  {
    Station station(setup);
    ASSERT_EQ(station.error(), "");
    ASSERT_TRUE(station.wait_for_line("TimezoneSetter",
                                      "System timezone already set to "
                                      "Europe/Madrid"))
        << station.output();
    ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
    EXPECT_EQ(station.wait(), 0) << station.output();
  }
  for (const std::string& call : board_calls(dir, first.size())) {
    EXPECT_FALSE(call.starts_with("timedatectl set-timezone") || call == "reboot") << call;
  }
}

}  // namespace
