/*
 * Runs check_command_line over a table of argument lists and compares the exit status, output text
 * and error text it returns. No arguments give no status and no text, a help request gives 0 with
 * the help text, and the other cases give 2 with a usage error.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string HELP =
    "usage: dc_faxon [-h]\n\nVA Virired PLC implementation.\n\noptions:\n"
    "  -h, --help  show this help message and exit\n";

std::string unrecognized(const std::string& args) {
  return "usage: dc_faxon [-h]\ndc_faxon: error: unrecognized arguments: " + args + "\n";
}

// The caller passes the value with its quotes already on, so an empty value is written as "''".
std::string ignored(const std::string& quoted) {
  return "usage: dc_faxon [-h]\ndc_faxon: error: argument -h/--help: ignored explicit argument " +
         quoted + "\n";
}

}  // namespace

TEST(CommandLine, Cases) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  // Arguments are judged from left to right: {"-hx", "-h"} fails on the 'x' before the second
  // option can ask for help, while {"-h", "-x"} has its help first.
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
    for (const auto& arg : c.args) {
      // Brackets keep an empty argument visible: {""} prints as [], and no arguments print
      // nothing.
      joined += "[" + arg + "]";
    }
    EXPECT_EQ(outcome.exit_status, c.status) << joined;
    EXPECT_EQ(outcome.out, c.out) << joined;
    EXPECT_EQ(outcome.err, c.err) << joined;
  }
}
