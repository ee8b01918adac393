#include "updater/installation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/updater/probe_step.hpp"
#include "tests/updater/step_world.hpp"
#include "toolbox/errors.hpp"

namespace dcf::updater {
namespace {

using testing::ProbeStep;
using testing::StepLog;
using testing::StepWorld;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
namespace lv = dcf::log;

constexpr const char* PATH = "/etc/app/app.conf";

TEST(InstallationTest, AFileIsReplacedInOneRenameOrNotAtAll) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // bytes of the installed file, mode 0600
    // Installs a text when `copy` is false, the shipped file "shipped" otherwise.
    bool copy;
    std::string content;
    std::optional<FileMode> mode;
    std::string failing_tool;
    std::string after;
    mode_t after_mode;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, false, "a = 1\n", FileMode("644"), "", "a = 1\n", 0644},
      {"replaced, mode as a number", "old\n", false, "new\n", FileMode(755), "", "new\n", 0755},
      {"empty content", "old\n", false, "", FileMode("644"), "", "", 0644},
      {"copy keeps the replaced file's mode", "old\n", true, "b\r\nc\n", std::nullopt, "",
       "b\r\nc\n", 0600},
      {"copy with a mode", "old\n", true, "b\n", FileMode("644"), "", "b\n", 0644},
      {"new copy without a mode", std::nullopt, true, "b\n", std::nullopt, "", "b\n", 0644},
      {"cp fails", "old\n", false, "new\n", FileMode("644"), "cp", "old\n", 0600},
      {"chmod fails", "old\n", false, "new\n", FileMode("644"), "chmod", "old\n", 0600},
      {"mv fails", "old\n", true, "new\n", FileMode("644"), "mv", "old\n", 0600},
  };
  for (const Case& c : cases) {
    StepWorld world;
    dcf::testing::TempDir tmp("dcf-update-tmp");
    dcf::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    fs::create_directories(world.sys("/etc/app"));
    if (c.before) {
      world.put(PATH, *c.before, 0600);
    }
    if (!c.failing_tool.empty()) {
      world.fail(c.failing_tool, c.failing_tool + ": no room");
    }
    const fs::path shipped = world.ship("shipped", c.content);
    StepLog log("ProbeStep");
    ProbeStep step("ProbeStep", world.args(), [&](ProbeStep& s) {
      if (c.copy) {
        s.copy_file(shipped, PATH, c.mode);
      } else {
        s.create_file(PATH, c.content, *c.mode);
      }
      s.ask_reboot();
    });
    step.do_();

    EXPECT_EQ(world.bytes(PATH), c.after) << c.name;
    EXPECT_EQ(world.mode(PATH), c.after_mode) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name;
    const bool failed = !c.failing_tool.empty();
    EXPECT_EQ(step.success(), !failed) << c.name;
    EXPECT_EQ(step.requires_reboot(), !failed) << c.name;
    EXPECT_EQ(world.visible_names("/etc/app"),
              (failed && !c.before ? Strings{} : Strings{"app.conf"}))
        << c.name;
    const auto own = log.own();
    if (failed) {
      ASSERT_EQ(own.size(), c.copy ? 3u : 4u) << c.name;
      const std::string failure = own[own.size() - 2].second;
      EXPECT_TRUE(failure.starts_with("Update ProbeStep failed. Command 'sudo " + c.failing_tool))
          << failure;
      EXPECT_TRUE(failure.ends_with("failed with exit code 1: " + c.failing_tool + ": no room"))
          << failure;
      EXPECT_EQ(own.back(), (StepLog::Line{lv::WARNING, "Rollback not implemented"}));
    } else if (!c.copy) {
      EXPECT_EQ(own[1], (StepLog::Line{lv::INFO, "Creating '/etc/app/app.conf' with permissions '" +
                                                     c.mode->text() + "'"}))
          << c.name;
    }
  }
}

TEST(InstallationTest, TheNewFileIsStagedUnderAHiddenNameBesideTheDestination) {
  StepWorld world;
  world.put(PATH, "old\n");
  ProbeStep step("ProbeStep", world.args(),
                 [](ProbeStep& s) { s.create_file(PATH, "new\n", 755); });
  step.do_();
  const std::string dest = world.sys(PATH).string();
  const std::string staged = world.sys("/etc/app/.app.conf~").string();
  const auto cp = world.tools.argvs("cp");
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0].back(), staged);
  EXPECT_EQ(world.tools.argvs("chmod"), (std::vector<Strings>{{"chmod", "755", staged}}));
  EXPECT_EQ(world.tools.argvs("mv"), (std::vector<Strings>{{"mv", "-f", "-T", staged, dest}}));
  EXPECT_EQ(world.tools.argvs("sudo").size(), 3u);
}

TEST(InstallationTest, AFolderAtTheDestinationIsNeverWrittenInto) {
  StepWorld world;
  fs::create_directories(world.sys(PATH));
  ProbeStep step("ProbeStep", world.args(),
                 [](ProbeStep& s) { s.create_file(PATH, "new\n", "644"); });
  step.do_();
  EXPECT_EQ(step.success(), false);
  EXPECT_TRUE(fs::is_empty(world.sys(PATH)));
}

TEST(InstallationTest, ModesAreOneToFourOctalDigits) {
  EXPECT_EQ(FileMode(644).text(), "644");
  EXPECT_EQ(FileMode("0755").text(), "0755");
  for (const char* bad : {"", "8", "64a", "12345", "-1"}) {
    EXPECT_THROW(FileMode{std::string(bad)}, ValueError) << bad;
  }
  EXPECT_THROW(FileMode(-644), ValueError);
}

}  // namespace
}  // namespace dcf::updater
