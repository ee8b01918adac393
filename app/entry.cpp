#include "app/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/command_line.hpp"
#include "app/stop_signals.hpp"
#include "app/supervisor.hpp"
#include "app/supervisor_run.hpp"
#include "app/volatile_store_start.hpp"
#include "log/live/redis_publisher_handler.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/utils/constants.hpp"
#include "src/utils/installation_settings.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::app {
namespace {

using utils::get_constant;

// An error before the supervisor runs: on the standard error stream only, nothing logged.
int fail_before_run() {
  std::fprintf(stderr, "%s\n", log::describe_current_exception().c_str());
  return 1;
}

// The stores prepared once per start, the log format, the log handler and the supervisor's
// logger. Everything that crosses processes is made here, before the first fork.
Supervisor& prepare() {
  toolbox::SharedArena::instance();
  log::LogHandler::create_logging_queue();

  empty_volatile_store_for_start(
      redis_utils::RedisInterface(get_constant("redis", "volatile_socket").get<std::string>()));
  redis_utils::RedisInterface(get_constant("redis", "persistent_socket").get<std::string>())
      .bgrewriteaof();

  log::install_channel_outlet(get_constant("redis", "volatile_socket").get<std::string>());
  log::LogHandler::set_log_fmt(get_constant("log_fmt").get<std::string>());
  log::LogHandler& log_handler = log::LogHandler::instance();
  // Never destroyed: worker threads and listeners may still log while the process ends.
  static Supervisor* const supervisor = new Supervisor(log_handler.get_logger("__main__"));
  return *supervisor;
}

}  // namespace

int main_entry(int argc, char** argv) {
  // A SIGTERM before the stop handlers are in waits for them and then gives the orderly stop; by
  // its default action it would end the supervisor and leave the children it had started.
  stop_signals::hold({SIGTERM});
  Supervisor* supervisor = nullptr;
  try {
    // An interrupt is only recorded, and turned into KeyboardInterrupt at the next check.
    stop_signals::record({SIGINT});
    supervisor = &prepare();
    supervisor->check_signals();
    if (const auto status = check_command_line(argc, argv)) {
      return *status;
    }
    supervisor->check_signals();
    utils::require_installation_settings(utils::installation_settings_path());
  } catch (const KeyboardInterrupt&) {
    std::fprintf(stderr, "KeyboardInterrupt\n");
    return 1;
  } catch (...) {
    return fail_before_run();
  }

  const int status = supervisor->run_guarded(run);
  // Listener threads of the shared services may still run: end without tearing them down.
  log::LogHandler::flush_outlets();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace dcf::app
