#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"

namespace dcf::toolbox {

// What one command left behind. Unpacks as `auto [out, err, exit_code] = ...`.
struct CallResult {
  std::string out;    // standard output
  std::string err;    // standard error
  int exit_code = 0;  // the exit status; -N when the process was ended by signal N
};

struct CallOptions {
  // Record the run in the runner's information line.
  bool log_output = true;
  // Remove blank and white-space-only lines from both outputs.
  bool trim = true;
  // Take the outputs as the command wrote them; otherwise they must be valid UTF-8.
  bool text = false;
  // Written to the command's standard input, which is then closed. Without it the command reads
  // from /dev/null, so nothing can wait for interaction.
  std::optional<std::string> input;
  // The longest run in seconds (real time). When it has passed, the command and everything it
  // started are ended (its own process group: a polite signal, then SIGKILL) and the call throws
  // dcf::TimeoutError. None waits for the end, however long.
  std::optional<double> time_limit;
  // When this event is set, before or during the run, the command is ended the same way at once
  // and the call throws CommandStopped. Not owned.
  const Event* stop = nullptr;
  // Variables set in the command's environment over those of this process.
  std::vector<std::pair<std::string, std::string>> env;
};

// A run ended early because CallOptions::stop was set.
class CommandStopped : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Runs operating-system commands, waits for their end and captures both outputs. A command that
// fails is no error: its status and messages are in the result. Errors of the runner itself
// (no process can be started, output that is not UTF-8, a time limit or stop) are thrown and
// nothing is logged.
// Safe to use from several threads at once.
class SysCaller {
 public:
  // Without a logger nothing is ever logged. The logger is borrowed and must outlive the runner.
  explicit SysCaller(dcf::log::Logger* logger = nullptr) : _logger(logger) {}
  explicit SysCaller(dcf::log::Logger& logger) : _logger(&logger) {}

  // Hands `command` unchanged to /bin/sh -c: every shell feature applies. Never put outside
  // text into it; use call_args for that.
  CallResult call(std::string_view command, const CallOptions& options = {}) const;

  // Runs args[0] (looked up on PATH) with the given arguments and no shell: each argument
  // reaches the program as it is. The log line shows the arguments quoted for a shell.
  CallResult call_args(const std::vector<std::string>& args, const CallOptions& options = {}) const;

  dcf::log::Logger* logger() const { return _logger; }

 private:
  CallResult finish(std::string_view shown, CallResult raw, const CallOptions& options) const;

  dcf::log::Logger* _logger;
};

// The arguments as one shell line, each quoted where needed (for display only).
std::string shell_join(const std::vector<std::string>& args);

}  // namespace dcf::toolbox
