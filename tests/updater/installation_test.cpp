/*
 * Installs files through a probe step, and once through the separate installer program, then
 * inspects bytes, mode, owner and folder listing afterwards. Each step test builds a StepWorld as
 * a private root folder, runs its calls inside a ProbeStep body with do_(), and reads the outcome
 * from the step, the file tree and the log. The rule behind the tests is that a target is either
 * replaced whole or left as it was, with no staging file beside it. Several checks change owners
 * with chown, so they need to run as root.
 */
#include "updater/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/updater/probe_step.hpp"
#include "tests/updater/step_world.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::updater {
namespace {

using testing::all_names;
using testing::ProbeStep;
using testing::StepLog;
using testing::StepWorld;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
namespace lv = dcf::log;

constexpr const char* PATH = "/etc/app/app.conf";
// An account other than the program's, standing for the one that may write a system folder
// (redis in /etc/redis).
constexpr uid_t OTHER_ACCOUNT = 65534;

// Uses lstat, not stat, so a symbolic link is reported as the link itself and a link left at the
// destination cannot pass for a regular file. If the call fails, the check is recorded and the
// zeroed struct is returned.
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(InstallationTest, AFileIsReplacedInOneRenameOrNotAtAll) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // bytes of the installed file, mode 0600
    // Installs a text when `copy` is false, the shipped file "shipped" otherwise.
    bool copy;
    std::string content;
    std::optional<FileMode> mode;
    bool folder_at_destination = false;
    std::string after;
    std::optional<mode_t> after_mode;
    // Empty means that the step is expected to succeed; the loop derives its failed flag from
    // this.
    std::string error;  // the failure line's start
  };
  // FileMode(755) takes the decimal number's digits as octal, so the file ends up with 0755. A
  // copy without a mode keeps the replaced file's 0600, or gives 0644 where there was no file. The
  // explicit length 3 keeps the leading NUL byte, at which a plain C string would end.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, false, "a = 1\n", FileMode("644"), false, "a = 1\n", 0644, ""},
      {"replaced, mode as a number", "old\n", false, "new\n", FileMode(755), false, "new\n", 0755,
       ""},
      {"empty content", "old\n", false, "", FileMode("644"), false, "", 0644, ""},
      {"copy keeps the replaced file's mode", "old\n", true, "b\r\nc\n", std::nullopt, false,
       "b\r\nc\n", 0600, ""},
      {"copy with a mode", "old\n", true, "b\n", FileMode("644"), false, "b\n", 0644, ""},
      {"new copy without a mode", std::nullopt, true, "b\n", std::nullopt, false, "b\n", 0644, ""},
      {"bytes that are no text", std::nullopt, false, std::string("\0\xff\n", 3), FileMode("600"),
       false, std::string("\0\xff\n", 3), 0600, ""},
      {"a folder at the destination is never written into", std::nullopt, false, "new\n",
       FileMode("644"), true, "", std::nullopt, "Update ProbeStep failed. [Errno 21] "},
  };
  for (const Case& c : cases) {
    StepWorld world;
    fs::create_directories(world.sys("/etc/app"));
    if (c.before) {
      world.put(PATH, *c.before, 0600);
    }
    if (c.folder_at_destination) {
      // Putting a file below PATH makes app.conf itself a folder, and one that is not empty. Errno
      // 21 is EISDIR.
      world.put(std::string(PATH) + "/kept", "x\n");
    }
    const fs::path shipped = world.ship("shipped", c.content);
    StepLog log("ProbeStep");
    ProbeStep step("ProbeStep", world.args(), [&](ProbeStep& s) {
      if (c.copy) {
        s.copy_file(shipped, PATH, c.mode);
      } else {
        // The mode is dereferenced without a check, so each row that installs a text has to give
        // one.
        s.create_file(PATH, c.content, *c.mode);
      }
      // Reached only when the install did not throw, so requires_reboot() also tells whether the
      // body ran to its end.
      s.ask_reboot();
    });
    step.do_();

    const bool failed = !c.error.empty();
    EXPECT_EQ(step.success(), !failed) << c.name;
    EXPECT_EQ(step.requires_reboot(), !failed) << c.name;
    // Holds for the failing row too: a staging file left behind would appear as a second name.
    EXPECT_EQ(all_names(world.sys("/etc/app")), Strings{"app.conf"}) << c.name;
    // Run as root the program does the work itself: no tool runs.
    EXPECT_TRUE(log.commands().empty()) << c.name;
    const auto own = log.own();
    if (failed) {
      EXPECT_EQ(world.bytes(std::string(PATH) + "/kept"), "x\n") << c.name;
      ASSERT_GE(own.size(), 2u) << c.name;
      // The failure line is the last but one, because the rollback warning follows it.
      EXPECT_TRUE(own[own.size() - 2].second.starts_with(c.error)) << own[own.size() - 2].second;
      EXPECT_EQ(own.back(), (StepLog::Line{lv::WARNING, "Rollback not implemented"}));
      continue;
    }
    EXPECT_EQ(world.bytes(PATH), c.after) << c.name;
    EXPECT_EQ(world.mode(PATH), c.after_mode) << c.name;
    if (!c.copy) {
      // text() gives back the digits as they were passed, so FileMode(755) is logged as '755'.
      EXPECT_EQ(own[1], (StepLog::Line{lv::INFO, "Creating '/etc/app/app.conf' with permissions '" +
                                                     c.mode->text() + "'"}))
          << c.name;
    }
  }
}

// Another account that may write the target folder plants links at the destination and at the
// name the staging file once had, both to a private file outside the folder: root replaces the
// destination link with the new file and writes, chmods and follows nothing.
TEST(InstallationTest, LinksPlantedInTheTargetFolderAreNeverFollowed) {
  for (const bool copy : {false, true}) {
    StepWorld world;
    const fs::path folder = world.sys("/etc/redis");
    fs::create_directories(folder);
    // Giving the folder to another account needs root; without it the test stops here.
    ASSERT_EQ(::chown(folder.c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0);
    fs::permissions(folder, fs::perms(0770));
    world.put("/root/private.conf", "requirepass secret\n", 0600);
    const fs::path secret = world.sys("/root/private.conf");
    fs::create_symlink(secret, folder / "redis.conf");
    fs::create_symlink(secret, folder / ".redis.conf~");
    // This link dangles. A check that follows links would call the name free, and a write through
    // it would create a file outside the folder.
    fs::create_symlink(world.sys("/nowhere"), folder / ".redis.conf.aaaaaa~");
    const fs::path shipped = world.ship("redis.conf", "port 0\n");

    ProbeStep step("ProbeStep", world.args(), [&](ProbeStep& s) {
      if (copy) {
        s.copy_file(shipped, "/etc/redis/redis.conf", FileMode("644"));
      } else {
        s.create_file("/etc/redis/redis.conf", "port 0\n", "644");
      }
    });
    step.do_();

    EXPECT_EQ(step.success(), true) << copy;
    EXPECT_EQ(world.bytes("/root/private.conf"), "requirepass secret\n") << copy;
    // A chmod that followed the link would have turned 0600 into 0644 here.
    EXPECT_EQ(world.mode("/root/private.conf"), 0600u) << copy;
    const struct stat installed = lstat_of(folder / "redis.conf");
    EXPECT_TRUE(S_ISREG(installed.st_mode)) << copy;
    EXPECT_EQ(installed.st_mode & 07777, 0644u) << copy;
    EXPECT_EQ(world.bytes("/etc/redis/redis.conf"), "port 0\n") << copy;
    // The planted names stay as they were, and nothing else is left.
    EXPECT_TRUE(fs::is_symlink(folder / ".redis.conf~")) << copy;
    EXPECT_EQ(all_names(folder), (Strings{".redis.conf.aaaaaa~", ".redis.conf~", "redis.conf"}))
        << copy;
    for (const char* tool : {"cp", "chmod", "mv", "sudo"}) {
      EXPECT_TRUE(world.tools.calls(tool).empty()) << tool;
    }
  }
}

TEST(InstallationTest, AReplacedFileKeepsItsOwnerAndANewOneBelongsToTheInstaller) {
  StepWorld world;
  world.put("/etc/app/owned.conf", "old\n", 0640);
  // The owner differs from the account running the test, so a replacement that simply created a
  // new file would show up as a changed st_uid.
  ASSERT_EQ(::chown(world.sys("/etc/app/owned.conf").c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0);
  ProbeStep step("ProbeStep", world.args(), [](ProbeStep& s) {
    s.create_file("/etc/app/owned.conf", "new\n", "644");
    s.create_file("/etc/app/fresh.conf", "new\n", "644");
  });
  step.do_();
  ASSERT_EQ(step.success(), true);
  const struct stat owned = lstat_of(world.sys("/etc/app/owned.conf"));
  EXPECT_EQ(owned.st_uid, OTHER_ACCOUNT);
  EXPECT_EQ(owned.st_gid, OTHER_ACCOUNT);
  EXPECT_EQ(owned.st_mode & 07777, 0644u);
  EXPECT_EQ(lstat_of(world.sys("/etc/app/fresh.conf")).st_uid, ::geteuid());
}

// The program that a station running as another user starts through sudo.
TEST(InstallationTest, TheInstallerProgramInstallsItsStandardInput) {
  dcf::testing::TempDir dir("dcf-installer");
  dir.write("private", "secret\n");
  fs::permissions(dir / "private", fs::perms(0600));
  // The target starts as a link to the private file. The first install has to replace the link,
  // which the read of "private" at the end confirms.
  fs::create_symlink(dir / "private", dir / "target.conf");
  const toolbox::SysCaller runner;
  struct Case {
    Strings args;
    std::string input;
    int exit_code;
    std::string error;
  };
  // The rows share one target and run in order: the first sets mode 640, the second gives no mode
  // and keeps it, and the failing ones must leave "c\n" in place. Exit code 1 stands for a failed
  // install, 2 for wrong usage.
  const std::vector<Case> cases = {
      {{(dir / "target.conf").string(), "640"}, "a\nb", 0, ""},
      {{(dir / "target.conf").string()}, "c\n", 0, ""},
      {{(dir / "target.conf").string(), "9"}, "x\n", 1, "invalid file mode: '9'"},
      {{(dir / "missing/target.conf").string(), "644"}, "x\n", 1, "[Errno 2]"},
      {{}, "", 2, "usage: dcf_install_file DESTINATION [MODE] < CONTENT"},
  };
  std::string expected = "secret\n";
  for (const Case& c : cases) {
    Strings argv = {DCF_INSTALL_FILE_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const toolbox::CallResult result = runner.call_args(argv, {.input = c.input});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.input;
    // For the successful rows the error is empty and find() returns 0, so this check says nothing
    // about them.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // Only a successful install changes what the target should hold; after a failure the earlier
    // text is expected again.
    if (c.exit_code == 0) {
      expected = c.input;
    }
    EXPECT_EQ(dcf::testing::read_file(dir / "target.conf"), expected) << c.input;
  }
  EXPECT_EQ(dcf::testing::read_file(dir / "private"), "secret\n");
  // The second install kept the mode the first one gave.
  EXPECT_EQ(lstat_of(dir / "target.conf").st_mode & 07777, 0640u);
  EXPECT_EQ(all_names(dir.path()), (Strings{"private", "target.conf"}));
}

TEST(InstallationTest, ModesAreOneToFourOctalDigits) {
  EXPECT_EQ(FileMode(644).text(), "644");
  EXPECT_EQ(FileMode(644).bits(), 0644u);
  EXPECT_EQ(FileMode("0755").text(), "0755");
  // Four digits reach the special bits: the leading 4 is the set-user-ID bit.
  EXPECT_EQ(FileMode("4755").bits(), 04755u);
  // In turn: no digit, a digit above 7, a letter, five digits and a sign.
  for (const char* bad : {"", "8", "64a", "12345", "-1"}) {
    EXPECT_THROW(FileMode{std::string(bad)}, ValueError) << bad;
  }
  EXPECT_THROW(FileMode(-644), ValueError);
}

}  // namespace
}  // namespace dcf::updater
