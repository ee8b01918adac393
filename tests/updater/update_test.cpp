#include "updater/update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "tests/updater/probe_step.hpp"
#include "tests/updater/step_world.hpp"
#include "toolbox/errors.hpp"

namespace dcf::updater {
namespace {

using testing::ProbeStep;
using testing::StepLog;
using testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
namespace lv = dcf::log;

constexpr const char* TIMING = R"(Sync function do executed in \d+\.\d{3} seconds)";

TEST(UpdateTest, DoRunsTheStepInALoggedTimedFrameThatContainsItsFailures) {
  struct Case {
    std::string name;
    ProbeStep::Body body;
    std::function<void()> rollback;
    Lines lines;  // all lines but the last, which is the timing line
    bool success;
    bool reboot;
  };
  const auto fail_after_asking = [](ProbeStep& s) {
    s.ask_reboot();
    throw ValueError("boom");
  };
  const std::vector<Case> cases = {
      {"success",
       [](ProbeStep& s) {
         s.logger().info("working");
         s.ask_reboot();
       },
       {},
       {{lv::INFO, "Running ..."}, {lv::INFO, "working"}},
       true,
       true},
      {"failure after asking for a reboot",
       fail_after_asking,
       {},
       {{lv::INFO, "Running ..."},
        {lv::ERROR, "Update ProbeStep failed. boom"},
        {lv::WARNING, "Rollback not implemented"}},
       false,
       false},
      {"failure with an empty message",
       [](ProbeStep&) { throw std::runtime_error(""); },
       {},
       {{lv::INFO, "Running ..."},
        {lv::ERROR, "Update ProbeStep failed. "},
        {lv::WARNING, "Rollback not implemented"}},
       false,
       false},
      {"rollback",
       fail_after_asking,
       [] { lv::get_logger("ProbeStep").info("undoing"); },
       {{lv::INFO, "Running ..."},
        {lv::ERROR, "Update ProbeStep failed. boom"},
        {lv::WARNING, "Rolling back update ..."},
        {lv::INFO, "undoing"}},
       false,
       false},
      {"failing rollback",
       fail_after_asking,
       [] { throw KeyError("undo"); },
       {{lv::INFO, "Running ..."},
        {lv::ERROR, "Update ProbeStep failed. boom"},
        {lv::WARNING, "Rolling back update ..."},
        {lv::ERROR, "Could not rollback. 'undo'"}},
       false,
       false},
  };
  StepWorld world;
  for (const Case& c : cases) {
    StepLog log("ProbeStep");
    ProbeStep step("ProbeStep", world.args(), c.body);
    if (c.rollback) {
      step.set_rollback(c.rollback);
    }
    EXPECT_FALSE(step.success().has_value()) << c.name;
    EXPECT_FALSE(step.requires_reboot()) << c.name;
    step.do_();
    Lines lines = log.all();
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.name;
    EXPECT_EQ(lines.back().first, lv::INFO) << c.name;
    EXPECT_TRUE(std::regex_match(lines.back().second, std::regex(TIMING))) << lines.back().second;
    lines.pop_back();
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(step.success(), c.success) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.reboot) << c.name;
  }
}

TEST(UpdateTest, WhatIsNoStdExceptionLeavesDoAtOnce) {
  StepWorld world;
  StepLog log("ProbeStep");
  ProbeStep step("ProbeStep", world.args(), [](ProbeStep& s) {
    s.ask_reboot();
    throw 2;
  });
  EXPECT_THROW(step.do_(), int);
  EXPECT_EQ(log.all(), (Lines{{lv::INFO, "Running ..."}}));
  EXPECT_FALSE(step.success().has_value());
  EXPECT_TRUE(step.requires_reboot());
}

TEST(UpdateTest, AGivenLoggerTakesTheStepsLinesAndItsCommands) {
  StepWorld world;
  std::filesystem::create_directories(world.sys("/etc"));
  lv::Logger& given = lv::get_logger("test.update.given");
  StepLog own("ProbeStep");
  StepLog log("test.update.given");
  UpdateArgs args = world.args();
  args.logger = &given;
  ProbeStep step("ProbeStep", args,
                 [](ProbeStep& s) { s.create_file("/etc/probe.conf", "x\n", "644"); });
  EXPECT_EQ(step.name(), "ProbeStep");
  step.do_();
  EXPECT_TRUE(own.all().empty());
  EXPECT_EQ(log.own(), (Lines{{lv::INFO, "Running ..."},
                              {lv::INFO, "Creating '/etc/probe.conf' with permissions '644'"}}));
  // Installed by the program itself: no command.
  EXPECT_TRUE(log.commands().empty());
}

TEST(UpdateTest, GetFilePathJoinsAsPosixPaths) {
  struct Case {
    std::string root;
    std::string name;
    std::string path;
  };
  for (const Case& c : {
           Case{"/home/pi/dc_faxon/src/updater/files", "update_boot_conf/config.txt",
                "/home/pi/dc_faxon/src/updater/files/update_boot_conf/config.txt"},
           Case{"files/", "update_boot_conf/config.txt", "files/update_boot_conf/config.txt"},
           Case{"src/updater/files", "/etc/x.conf", "/etc/x.conf"},
           Case{"", "a/b", "a/b"},
       }) {
    ProbeStep step("ProbeStep", {.resource_path = c.root, .system_root = "/"});
    EXPECT_EQ(step.get_file_path(c.name), c.path) << c.root << " " << c.name;
  }
}

}  // namespace
}  // namespace dcf::updater
