#include "app/command_line.hpp"

#include <cstdio>
#include <string_view>

#include "toolbox/repr.hpp"

namespace dcf::app {
namespace {

constexpr std::string_view USAGE = "usage: dc_faxon [-h]\n";
constexpr std::string_view HELP =
    "usage: dc_faxon [-h]\n"
    "\n"
    "VA Virired PLC implementation.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";
constexpr std::string_view HELP_LONG = "--help";

CommandLineOutcome help() {
  return {0, std::string(HELP), {}};
}

CommandLineOutcome error(const std::string& message) {
  return {2, {}, std::string(USAGE) + "dc_faxon: error: " + message + "\n"};
}

CommandLineOutcome ignored_argument(std::string_view explicit_arg) {
  return error("argument -h/--help: ignored explicit argument " +
               toolbox::py_repr_str(explicit_arg));
}

// "-h" followed directly by more text: each further "h" is one more help option; anything else
// is refused as an argument the option does not take.
CommandLineOutcome joined_short_options(std::string_view rest) {
  while (!rest.empty() && rest.front() == 'h') {
    rest.remove_prefix(1);
  }
  return rest.empty() ? help() : ignored_argument(rest);
}

}  // namespace

CommandLineOutcome check_command_line(const std::vector<std::string>& args) {
  std::vector<std::string_view> unrecognized;
  bool ordinary_only = false;  // after "--"
  for (const std::string& arg : args) {
    const std::string_view text(arg);
    std::optional<CommandLineOutcome> decided;
    const bool option = !ordinary_only && text.size() > 1 && text.front() == '-' && text != "--";
    if (option) {
      const size_t eq = text.find('=');
      const std::string_view name = text.substr(0, eq);
      const std::optional<std::string_view> explicit_arg =
          eq == std::string_view::npos ? std::nullopt
                                       : std::optional<std::string_view>(text.substr(eq + 1));
      if (text == "-h" || text == HELP_LONG) {
        decided = help();
      } else if (name == "-h" && explicit_arg) {
        decided =
            explicit_arg->empty() ? ignored_argument("") : joined_short_options(*explicit_arg);
      } else if (text[1] == '-') {
        if (name.size() > 2 && HELP_LONG.substr(0, name.size()) == name) {
          decided = explicit_arg ? ignored_argument(*explicit_arg) : help();
        }
      } else if (text[1] == 'h') {
        decided = joined_short_options(text.substr(2));
      }
    } else if (text == "--") {
      ordinary_only = true;
    }
    if (decided) {
      return *decided;
    }
    unrecognized.push_back(text);
  }
  if (!unrecognized.empty()) {
    std::string joined;
    for (size_t i = 0; i < unrecognized.size(); ++i) {
      if (i > 0) {
        joined += ' ';
      }
      joined += unrecognized[i];
    }
    return error("unrecognized arguments: " + joined);
  }
  return {};
}

std::optional<int> check_command_line(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLineOutcome outcome = check_command_line(args);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stderr);
  return outcome.exit_status;
}

}  // namespace dcf::app
