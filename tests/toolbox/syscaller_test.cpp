#include "toolbox/syscaller.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::testing::TempDir;

constexpr const char* kLogger = "test.syscaller";

struct SysCallerTest : ::testing::Test {
  LogCapture cap{kLogger};
  SysCaller caller{dcf::log::get_logger(kLogger)};
};

struct TrimCase {
  const char* name;
  std::string printed;  // written to both outputs
  std::string trimmed;
};

TEST_F(SysCallerTest, TrimDropsBlankLinesOfBothOutputsAndKeepsTheRest) {
  const TrimCase cases[] = {
      {"lf", "a\n\n   \nb\n", "a\nb"},
      {"crlf", "  x  \r\ny\r\n", "  x  \ny"},
      {"lone cr and no final break", "a\r\rb", "a\nb"},
      {"vt ff and file separators",
       "a\vb\fc\x1c\x1d\x1e"
       "d",
       "a\nb\nc\nd"},
      {"unicode separators, nbsp-only line", "a\u2028\u00a0\u3000\nb\u2029c\u0085d", "a\nb\nc\nd"},
      {"only blanks", " \n\t\n\n", ""},
      {"nothing", "", ""},
      {"tab inside a line stays", "\tx\ty \n", "\tx\ty "},
  };
  TempDir dir;
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.write("printed", c.printed);
    std::string command = "cat '" + file.string() + "'; cat '" + file.string() + "' >&2";
    auto [out, err, code] = caller.call(command);
    EXPECT_EQ(out, c.trimmed);
    EXPECT_EQ(err, c.trimmed);
    EXPECT_EQ(code, 0);
    auto raw = caller.call(command, {.trim = false});
    EXPECT_EQ(raw.out, c.printed);
    EXPECT_EQ(raw.err, c.printed);
  }
}

TEST_F(SysCallerTest, LogsEveryRunOnceItEnded) {
  caller.call("true");
  caller.call("echo out; echo err >&2; exit 3");
  EXPECT_EQ(
      cap.messages(),
      (std::vector<std::string>{
          "Executing: true - stdout: , stderr: , exit_code: 0",
          "Executing: echo out; echo err >&2; exit 3 - stdout: out, stderr: err, exit_code: 3",
      }));
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.level, dcf::log::INFO);
  }
}

TEST_F(SysCallerTest, NoLineWithoutLoggingOrWithoutLogger) {
  caller.call("echo hidden", {.log_output = false});
  SysCaller silent;
  auto result = silent.call("echo quiet; exit 4");
  EXPECT_EQ(result.out, "quiet");
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(SysCallerTest, ExitStatusesAreResultsNotErrors) {
  struct Case {
    const char* command;
    int code;
    const char* err;
  } cases[] = {
      {"exit 3", 3, ""},
      {"exit 255", 255, ""},
      {"kill -TERM $$", -15, ""},
      {"kill -KILL $$", -9, ""},
      {"no-such-command-here", 127, "/bin/sh: 1: no-such-command-here: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto [out, err, code] = caller.call(c.command);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_TRUE(cap.contains(dcf::log::INFO,
                           "Executing: kill -TERM $$ - stdout: , stderr: , exit_code: -15"));
}

TEST_F(SysCallerTest, OutputThatIsNotUtf8FailsUnlessTextIsSet) {
  struct Case {
    const char* bytes;  // printf escapes
    const char* message;
  } cases[] = {
      {"ok\\377", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\\303(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"ab\\342\\202",
       "'utf-8' codec can't decode byte 0xe2 in position 2: unexpected end of data"},
      {"\\355\\240\\200",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\\300\\257", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string command = std::string("printf '") + c.bytes + "' >&2";
    try {
      caller.call(command);
      ADD_FAILURE() << "no error";
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(cap.messages().empty());
  auto raw = caller.call("printf 'ok\\377\\n'", {.text = true});
  EXPECT_EQ(raw.out, "ok\xff");
  auto valid = caller.call("printf '\\303\\251t\\360\\237\\230\\200'");
  EXPECT_EQ(valid.out, "\u00e9t\U0001F600");
}

TEST_F(SysCallerTest, CommandLineReachesTheShellUnchanged) {
  TempDir dir;
  auto file = dir / "written";
  auto result = caller.call("echo 'a  b' | tr a z > '" + file.string() + "'");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 0);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "z  b");
}

TEST_F(SysCallerTest, InputIsFedAndLargeOutputsOnBothStreamsDoNotBlock) {
  std::string big(1 << 20, 'x');
  // stderr is filled first: a runner that read only stdout until its end would hang here.
  auto both = caller.call("head -c 1048576 /dev/zero | tr '\\0' x >&2; cat",
                          {.log_output = false, .input = big});
  EXPECT_EQ(both.out, big);
  EXPECT_EQ(both.err, big);

  auto crontab = caller.call("cat", {.trim = false, .text = true, .input = "a\n* * * * * b\n"});
  EXPECT_EQ(crontab.out, "a\n* * * * * b\n");

  // A command that never reads its input must neither hang nor end this process by SIGPIPE.
  auto ignored = caller.call("exit 0", {.log_output = false, .input = big});
  EXPECT_EQ(ignored.exit_code, 0);
}

TEST_F(SysCallerTest, CommandGetsEmptyInputAndNoDescriptorOfThisProcess) {
  auto no_input = caller.call("cat");
  EXPECT_EQ(no_input.out, "");
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto seen = caller.call("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked");
  ::close(leaked);
  EXPECT_EQ(seen.out, "");
}

TEST_F(SysCallerTest, ArgumentVectorPassesOutsideTextAsSingleArgumentsWithoutAShell) {
  FakeTools tools;
  tools.add("tool", {.out = "done\n"});
  TempDir dir;
  auto marker = dir / "marker";
  std::vector<std::string> args = {
      "tool",
      "two words",
      "it's \"quoted\"",
      "x; touch " + marker.string(),
      "$(touch " + marker.string() + ")",
      "`id`",
      "*",
      "",
      "a\nb",
  };
  auto [out, err, code] = caller.call_args(args);
  EXPECT_EQ(out, "done");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tools.argvs("tool"), std::vector<std::vector<std::string>>{args});
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{
                                "Executing: tool 'two words' 'it'\"'\"'s \"quoted\"' 'x; touch " +
                                marker.string() + "' '$(touch " + marker.string() +
                                ")' '`id`' '*' '' 'a\nb' - stdout: done, stderr: , "
                                "exit_code: 0"});
}

TEST_F(SysCallerTest, ArgumentVectorResultsAndRunnerErrors) {
  FakeTools tools;
  tools.add_script("dies", "echo partial; kill -KILL $$\n");
  tools.add("fails", {.out = "", .exit_code = 2, .err = "bad\n\n"});
  auto dies = caller.call_args({"dies"});
  EXPECT_EQ(dies.out, "partial");
  EXPECT_EQ(dies.exit_code, -9);
  auto fails = caller.call_args({"fails", "x"});
  EXPECT_EQ(fails.err, "bad");
  EXPECT_EQ(fails.exit_code, 2);
  cap.clear();

  try {
    caller.call_args({"no-such-program-anywhere", "a"});
    ADD_FAILURE() << "no error";
  } catch (const dcf::OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: 'no-such-program-anywhere'");
  }
  EXPECT_THROW(caller.call_args({}), dcf::ValueError);
  EXPECT_THROW(caller.call_args({"tool", std::string("a\0b", 3)}), dcf::ValueError);
  EXPECT_THROW(caller.call(std::string("echo a\0; reboot", 15)), dcf::ValueError);
  EXPECT_TRUE(cap.messages().empty());
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool ended(pid_t pid) {
  const std::string stat = dcf::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() ||
         (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// Waits, with patience, until every pid written in `file` has ended.
bool all_ended(const std::filesystem::path& file) {
  return dcf::testing::wait_until([&] {
    std::ifstream in(file);
    pid_t pid;
    while (in >> pid) {
      if (!ended(pid)) {
        return false;
      }
    }
    return true;
  });
}

TEST_F(SysCallerTest, TimeLimitEndsTheCommandAndWhatItStarted) {
  TempDir dir;
  auto pids = dir / "pids";
  const std::string quoted = "'" + pids.string() + "'";
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      // A child that keeps the outputs open and one that does not read them any more.
      {"sleeping with a child",
       "sleep 30 & echo $! >> " + quoted + "; echo $$ >> " + quoted + "; echo started; wait"},
      {"deaf to SIGTERM", "trap '' TERM; echo $$ >> " + quoted +
                              "; exec >/dev/null 2>&1; "
                              "while :; do sleep 0.05; done"},
      {"closed its outputs and lingers", "echo $$ >> " + quoted + "; exec >&- 2>&-; sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    const auto start = std::chrono::steady_clock::now();
    try {
      caller.call(c.command, {.time_limit = 0.3});
      ADD_FAILURE() << "no error";
    } catch (const dcf::TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Command '" + c.command + "' did not end within 0.3 seconds");
    }
    // Well below the sleeps: the limit and at most the grace before SIGKILL.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(all_ended(pids));
  }
  EXPECT_TRUE(cap.messages().empty());
  // The argument form names only its program, not the arguments that may carry a user's text.
  FakeTools tools;
  tools.add_script("hangs", "sleep 30\n");
  try {
    caller.call_args({"hangs", "secret words"}, {.time_limit = 0.2});
    ADD_FAILURE() << "no error";
  } catch (const dcf::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Command 'hangs' did not end within 0.2 seconds");
  }
  // A run within its limit is an ordinary one, and the next call works.
  auto quick = caller.call("echo fine; exit 3", {.log_output = false, .time_limit = 20.0});
  EXPECT_EQ(quick.out, "fine");
  EXPECT_EQ(quick.exit_code, 3);
}

TEST_F(SysCallerTest, StopEndsARunningCommandAtOnce) {
  TempDir dir;
  auto pids = dir / "pids";
  Event stop;
  std::thread stopper([&] {
    // Once the command runs (its pid is written), stop it.
    dcf::testing::wait_until([&] { return std::filesystem::exists(pids); });
    stop.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(caller.call("echo $$ > '" + pids.string() + "'; sleep 30",
                           {.time_limit = 60.0, .stop = &stop}),
               CommandStopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(all_ended(pids));

  // Set before the call: nothing is started.
  auto marker = dir / "marker";
  EXPECT_THROW(caller.call("touch '" + marker.string() + "'", {.stop = &stop}), CommandStopped);
  EXPECT_FALSE(std::filesystem::exists(marker));
  stop.clear();
  EXPECT_EQ(caller.call("echo again", {.stop = &stop}).out, "again");
}

TEST_F(SysCallerTest, EnvironmentOverridesComeOnTopOfThisProcesssOwn) {
  ::setenv("DCF_TEST_KEPT", "kept", 1);
  ::setenv("DCF_TEST_REPLACED", "old", 1);
  auto seen = caller.call_args(
      {"sh", "-c", "echo \"$DCF_TEST_KEPT $DCF_TEST_REPLACED $LC_ALL\"; env | grep -c DCF_TEST_"},
      {.env = {{"DCF_TEST_REPLACED", "new value"}, {"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(seen.out, "kept new value C.UTF-8\n2");
  EXPECT_THROW(caller.call("true", {.env = {{"A=B", "x"}}}), dcf::ValueError);
  ::unsetenv("DCF_TEST_KEPT");
  ::unsetenv("DCF_TEST_REPLACED");
}

TEST(FakeTools, SudoRunsOnlyFakeTools) {
  FakeTools tools;
  tools.add("systemctl", {{.out = "one\n"}, {.out = "two\n"}});
  SysCaller caller;
  EXPECT_EQ(caller.call("sudo systemctl is-active a").out, "one");
  EXPECT_EQ(caller.call("sudo systemctl is-active b").out, "two");
  EXPECT_EQ(caller.call("sudo systemctl is-active c").out, "two");
  auto refused = caller.call("sudo true");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "sudo: true: not a fake tool");
  EXPECT_EQ(tools.calls().size(), 7u);
  EXPECT_EQ(tools.argvs("systemctl").back(),
            (std::vector<std::string>{"systemctl", "is-active", "c"}));
  EXPECT_EQ(tools.argvs("sudo").back(), (std::vector<std::string>{"sudo", "true"}));

  tools.add("crontab", FakeTools::Answer{}, /*read_input=*/true);
  caller.call_args({"crontab", "-"}, {.text = true, .input = "* * * * * x\n"});
  auto written = tools.calls("crontab");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].argv, (std::vector<std::string>{"crontab", "-"}));
  EXPECT_EQ(written[0].input, "* * * * * x\n");
}

}  // namespace
}  // namespace dcf::toolbox
