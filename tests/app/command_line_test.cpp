/*
 * Checks the command line at two levels: a few runs of the built program through pipes, and a
 * table of argument lists given directly to check_command_line. Both compare against the same
 * expected texts, so a change of wording is made once.
 */
#include "app/command_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only when every write end is closed, so the caller must
// close its own first. Takes over the descriptor and closes it.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs the built program with these arguments.
ProgramRun run_program(const std::vector<std::string>& args) {
  // Close-on-exec drops the original pipe ends in the program; the copies made by dup2 lose that
  // flag and survive as its stdout and stderr.
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<char*> argv;
  std::string program = DCF_PROGRAM;
  argv.push_back(program.data());
  // The argument pointers point into these strings, so the vector must not change until the exec.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Read before the wait, since a child blocked on a full stdout pipe would never exit.
  ProgramRun run{-1, drain(out[0]), drain(err[0])};
  int status = 0;
  ::waitpid(child, &status, 0);
  // A death by signal gives -1; a failed exec shows as 127.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

const std::string HELP =
    "usage: dc_faxon [-h]\n\nVA Virired PLC implementation.\n\noptions:\n"
    "  -h, --help  show this help message and exit\n";

std::string unrecognized(const std::string& args) {
  return "usage: dc_faxon [-h]\ndc_faxon: error: unrecognized arguments: " + args + "\n";
}

// The caller supplies the quotes too: an empty argument is passed as two single quotes.
std::string ignored(const std::string& quoted) {
  return "usage: dc_faxon [-h]\ndc_faxon: error: argument -h/--help: ignored explicit argument " +
         quoted + "\n";
}

}  // namespace

TEST(CommandLine, Program) {
  const ProgramRun help = run_program({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, HELP);
  EXPECT_EQ(help.err, "");

  const ProgramRun wrong = run_program({"start", "-x"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, unrecognized("start -x"));

  const ProgramRun plain = run_program({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
}

TEST(CommandLine, Cases) {
  struct Case {
    std::vector<std::string> args;
    // Without a value, the command line calls for no exit, as with no arguments.
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "", ""},
      {{"-h"}, 0, HELP, ""},
      {{"--he"}, 0, HELP, ""},
      {{"--h"}, 0, HELP, ""},
      {{"-hh"}, 0, HELP, ""},
      {{"-h=h"}, 0, HELP, ""},
      // The first help option decides, whatever follows it or came before it.
      {{"x", "-h"}, 0, HELP, ""},
      {{"-h", "-x"}, 0, HELP, ""},
      {{"-x"}, 2, "", unrecognized("-x")},
      {{"a", "b"}, 2, "", unrecognized("a b")},
      {{"--"}, 2, "", unrecognized("--")},
      {{"--", "-h"}, 2, "", unrecognized("-- -h")},
      {{"--hx"}, 2, "", unrecognized("--hx")},
      {{"-1"}, 2, "", unrecognized("-1")},
      {{"-"}, 2, "", unrecognized("-")},
      {{""}, 2, "", unrecognized("")},
      {{"-hx"}, 2, "", ignored("'x'")},
      {{"-hx", "-h"}, 2, "", ignored("'x'")},
      {{"-hhx"}, 2, "", ignored("'x'")},
      {{"--help=1"}, 2, "", ignored("'1'")},
      {{"--he="}, 2, "", ignored("''")},
      {{"-h="}, 2, "", ignored("''")},
  };
  for (const auto& c : cases) {
    const auto outcome = dcf::app::check_command_line(c.args);
    std::string joined;
    // Brackets make an empty argument visible in a failure: one empty string prints [], no
    // arguments print nothing.
    for (const auto& arg : c.args) {
      joined += "[" + arg + "]";
    }
    EXPECT_EQ(outcome.exit_status, c.status) << joined;
    EXPECT_EQ(outcome.out, c.out) << joined;
    EXPECT_EQ(outcome.err, c.err) << joined;
  }
}
