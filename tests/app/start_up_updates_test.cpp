// The station's start-up updates in the whole program, on the emulator's board.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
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

const Strings STEPS = {"UpdateAutossh",
                       "UpdateStm32WatchdogService",
                       "UpdateBlackholeRoute",
                       "UpdateTimeSyncdService",
                       "UpdateNetworkConfiguration",
                       "UpdateFaxonService",
                       "UpdateCrontab",
                       "UpdateSetLogRotation",
                       "UpdateRedisService",
                       "UpdateUdevRules",
                       "UpdateBootConf"};

StationSetup on_board(const dcf::testing::DeviceSimulator& devices, const std::string& dir) {
  StationSetup setup;
  setup.static_cfg =
      dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
  setup.sim_dir = devices.dir();
  setup.board = {.fresh = true, .dir = dir};
  return setup;
}

// The file tools' calls, each with every path it names inside the system root.
void expect_confined(const Strings& record, const std::string& root) {
  for (const std::string& call : record) {
    std::istringstream words(call);
    std::string tool;
    words >> tool;
    if (tool != "cp" && tool != "chmod" && tool != "mv" && tool != "sed" && tool != "mkdir") {
      continue;
    }
    std::string word;
    bool inside = false;
    while (words >> word) {
      inside = inside || word.starts_with(root + "/");
    }
    EXPECT_TRUE(inside) << call;
  }
}

// What the station's first start on a fresh board does, and its second start on the board that
// start left.
TEST(StartUpUpdates, AFreshBoardIsUpdatedAndRebootedOnceThenTheNextStartChangesNothing) {
  dcf::testing::TempDir board("dcf-board");
  const std::string root = board.path().string() + "/system-root";
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  {
    Station station(on_board(devices, board.path().string()));
    ASSERT_EQ(station.error(), "");
    EXPECT_EQ(station.wait(), 0) << station.output();
    const std::string& out = station.output();
    // The steps one after the other, each timed before the next, all before the first thread.
    std::size_t at = line_position(out, "Updater", "Applying 11 update(s) ...");
    ASSERT_NE(at, std::string::npos) << out;
    for (const std::string& step : STEPS) {
      const std::size_t running = line_position(out.substr(at), step, "Running ...");
      ASSERT_NE(running, std::string::npos) << step << out;
      const std::size_t timed =
          line_position(out.substr(at + running), step, "Sync function do executed in ");
      ASSERT_NE(timed, std::string::npos) << step;
      at += running + timed;
      EXPECT_EQ(line_position(out, step, "failed."), std::string::npos) << step << out;
    }
    EXPECT_LT(at, line_position(out, "", "Checking reboot task"));
    EXPECT_NE(line_position(out, "Updater",
                            "6 updates(s) requiring reboot: ['UpdateAutossh', "
                            "'UpdateStm32WatchdogService', 'UpdateFaxonService', "
                            "'UpdateCrontab', 'UpdateUdevRules', 'UpdateBootConf']"),
              std::string::npos)
        << out;
    EXPECT_NE(line_position(out, "", "Scheduling reboot. reason: 'update'"), std::string::npos);
    // Of the kind that waits for the reboot checks, carried out by the system thread.
    EXPECT_NE(line_position(out, "", "System can reboot. System will reboot immediately."),
              std::string::npos)
        << out;
    EXPECT_EQ(line_position(out, "", "Skipping reboot check."), std::string::npos);
  }
  // One request of the kind that waits for the checks, carried out by the station: it stopped
  // and rebooted.
  const Strings first = board_calls(board.path().string());
  EXPECT_EQ(first.back(), "reboot");
  EXPECT_EQ(std::count(first.begin(), first.end(), "reboot"), 1);
  expect_confined(first, root);
  EXPECT_EQ(dcf::testing::read_file(root + "/boot/config.txt"),
            dcf::testing::read_file(std::string(DCF_SOURCE_DIR) +
                                    "/resources/updater_files/update_boot_conf/config.txt"));
  for (const char* file :
       {"/etc/systemd/system/faxon.service", "/usr/local/bin/stm32_watchdog",
        "/etc/systemd/system/autossh.service", "/etc/dnsmasq.conf", "/etc/cron.hourly/logrotate"}) {
    EXPECT_TRUE(fs::exists(root + file)) << file;
  }
  EXPECT_FALSE(fs::exists(root + "/etc/cron.daily/logrotate"));

  // The second start finds everything in place: queries only.
  {
    Station station(on_board(devices, board.path().string()));
    ASSERT_EQ(station.error(), "");
    ASSERT_TRUE(station.wait_for_line("", "Checking reboot task")) << station.output();
    EXPECT_NE(line_position(station.output(), "Updater", "0 updates(s) requiring reboot: []"),
              std::string::npos)
        << station.output();
    ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
    EXPECT_EQ(station.wait(), 0) << station.output();
  }
  for (const std::string& call : board_calls(board.path().string(), first.size())) {
    EXPECT_FALSE(call.starts_with("cp ") || call.starts_with("chmod ") || call.starts_with("mv ") ||
                 call == "crontab -" || call == "reboot")
        << call;
  }
}

// The program killed and started again in the same namespace runs on the same board as its
// first start: the settled board needs nothing, and the tools' calls land in the board's record.
TEST(StartUpUpdates, AStartAgainAfterAKillFindsTheSameSettledBoard) {
  dcf::testing::TempDir board("dcf-board");
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = on_board(devices, board.path().string());
  setup.board.fresh = false;
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  for (int start = 0; start < 2; ++start) {
    if (start == 1) {
      ASSERT_TRUE(station.kill_program());
    }
    const std::size_t recorded = board_calls(board.path().string()).size();
    if (start == 1) {
      ASSERT_TRUE(station.start_again());
    }
    ASSERT_TRUE(station.wait_for_line("", "Checking reboot task")) << station.output();
    EXPECT_NE(line_position(station.output(), "Updater", "0 updates(s) requiring reboot: []"),
              std::string::npos)
        << "start " << start << ": " << station.output();
    EXPECT_GT(board_calls(board.path().string()).size(), recorded) << "start " << start;
  }
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

// The reboot that a start asked for, lost with the volatile store when the program ends before
// carrying it out, is asked for again by the next start in the same boot; the first start after
// the reboot (a new boot id) asks for nothing.
TEST(StartUpUpdates, ARebootLostWithTheProgramIsAskedAgainUntilTheBoardRebooted) {
  dcf::testing::TempDir board("dcf-board");
  const std::string boot_id = board.path().string() + "/system-root/proc/sys/kernel/random/boot_id";
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  Station station(on_board(devices, board.path().string()));
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("Updater", "6 updates(s) requiring reboot: ['UpdateAutossh'"))
      << station.output();
  ASSERT_TRUE(station.wait_for_line("", "Scheduling reboot. reason: 'update'")) << station.output();
  // Ended before the reboot, as by a crash.
  ASSERT_TRUE(station.kill_program());
  const std::string first_boot = dcf::testing::read_file(boot_id);
  for (const std::string& call : board_calls(board.path().string())) {
    ASSERT_FALSE(call.starts_with("shutdown") || call == "reboot")
        << "the reboot came before the kill";
  }

  // The same boot: nothing to install, the reboot asked for again, and carried out.
  ASSERT_TRUE(station.start_again());
  ASSERT_TRUE(station.wait_for_line("Updater", "0 updates(s) requiring reboot: []"))
      << station.output();
  EXPECT_TRUE(station.wait_for_line(
      "Updater",
      "The reboot asked for by an earlier start has not happened yet: ['UpdateAutossh', "
      "'UpdateStm32WatchdogService', 'UpdateFaxonService', 'UpdateCrontab', "
      "'UpdateUdevRules', 'UpdateBootConf']"))
      << station.output();
  EXPECT_TRUE(station.wait_for_line("", "Scheduling reboot. reason: 'update'")) << station.output();
  station.wait();  // the reboot stops the program
  EXPECT_NE(dcf::testing::read_file(boot_id), first_boot);

  // After the reboot: the mark is dropped and nothing is asked.
  ASSERT_TRUE(station.start_again());
  EXPECT_TRUE(station.wait_for_line("Updater",
                                    "The reboot that earlier start-up updates asked for has "
                                    "happened"))
      << station.output();
  ASSERT_TRUE(station.wait_for_line("", "Checking reboot task")) << station.output();
  EXPECT_EQ(line_position(station.output(), "", "Scheduling reboot. reason: 'update'"),
            std::string::npos)
      << station.output();
  EXPECT_FALSE(fs::exists(station.inside("/home/pi/.data/update_reboot")));
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

// An install that fails on the boot partition leaves the boot file whole; only that step fails.
TEST(StartUpUpdates, AFailedCopyToTheBootPartitionFailsOnlyTheBootStep) {
  dcf::testing::TempDir board("dcf-board");
  const std::string root = board.path().string() + "/system-root";
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = on_board(devices, board.path().string());
  setup.board.read_only_boot = true;
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("Updater", "updates(s) requiring reboot")) << station.output();
  const std::string& out = station.output();
  EXPECT_NE(line_position(out, "UpdateBootConf",
                          "Update UpdateBootConf failed. [Errno 30] Read-only file system: "),
            std::string::npos)
      << out;
  EXPECT_NE(line_position(out, "Updater",
                          "5 updates(s) requiring reboot: ['UpdateAutossh', "
                          "'UpdateStm32WatchdogService', 'UpdateFaxonService', "
                          "'UpdateCrontab', 'UpdateUdevRules']"),
            std::string::npos)
      << out;
  EXPECT_EQ(dcf::testing::read_file(root + "/boot/config.txt"),
            dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/sim/board/files/config.txt"));
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << out;
}

}  // namespace
