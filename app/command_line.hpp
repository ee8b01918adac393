#pragma once

#include <optional>
#include <string>
#include <vector>

// The program's command line: no arguments; the only option is -h/--help. Checked by these rules:
// arguments are read left to right, the first help option or malformed help option decides,
// "--help" may be abbreviated ("--he"), single-dash options may be joined ("-hh"), and
// everything from "--" on is an ordinary argument.
namespace dcf::app {

struct CommandLineOutcome {
  std::optional<int> exit_status;  // set when the program is to end with it
  std::string out;                 // for the standard output
  std::string err;                 // for the standard error stream
};

// The arguments without the program name.
CommandLineOutcome check_command_line(const std::vector<std::string>& args);

// The same for main's arguments, writing the texts to the standard streams. Returns the status to
// end the program with, or nullopt to go on.
std::optional<int> check_command_line(int argc, char** argv);

}  // namespace dcf::app
