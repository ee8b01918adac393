// The CPU share of one core that the supervisor's system thread takes over a quiet minute (no
// reboot due, no fault): its own passes, and the commands it runs (dmesg, sudo systemctl), which
// are counted apart. Real Redis servers of the test fixture; stand-ins for the commands; a fake
// /sys tree. DCF_BENCH_SECONDS shortens the minute. Each over its floor, measured after the
// minute in the same run: the Redis commands the thread sent in that minute (as both servers'
// MONITOR saw them) sent again with hiredis alone in one pipeline per server, and the same
// command lines spawned again straight, without a shell or our process layer: the thread over
// the first, the thread and its commands over both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "system/thread.hpp"
#include "task_monitor/task_monitor.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace {

using dcf::testing::RedisPair;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user + system) of this process and of its waited-for children.
std::pair<double, double> cpu_seconds() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
          seconds_of(children.ru_utime) + seconds_of(children.ru_stime)};
}

using Command = std::vector<std::string>;

// The words of one MONITOR line: `<time> [<db> <client>] "word" "word" ...`, each word quoted
// with backslash escapes. None for a command that a script ran (client "lua"): sending the
// script again runs it again.
Command monitored_words(std::string_view line) {
  Command words;
  std::size_t at = line.find("] ");
  if (at == std::string_view::npos || line.substr(0, at).ends_with(" lua")) {
    return words;
  }
  for (at += 2; at < line.size() && line[at] == '"';) {
    std::string word;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] != '\\' || at + 1 >= line.size()) {
        word += line[at];
        continue;
      }
      const char c = line[++at];
      if (c == 'x' && at + 2 < line.size()) {
        word += static_cast<char>(std::stoi(std::string(line.substr(at + 1, 2)), nullptr, 16));
        at += 2;
      } else {
        word += c == 'n'   ? '\n'
                : c == 'r' ? '\r'
                : c == 't' ? '\t'
                : c == 'a' ? '\a'
                : c == 'b' ? '\b'
                           : c;
      }
    }
    words.push_back(std::move(word));
    at += 2;  // the closing quote and the space
  }
  return words;
}

// Every command a server runs while it lives, read on a MONITOR connection in a thread of its
// own.
class Monitor {
 public:
  explicit Monitor(const std::string& socket) : _ctx(redisConnectUnix(socket.c_str())) {
    if (_ctx == nullptr || _ctx->err != 0) {
      std::abort();
    }
    freeReplyObject(redisCommand(_ctx, "MONITOR"));
    _thread = std::thread([this] {
      for (;;) {
        void* raw = nullptr;
        if (redisGetReply(_ctx, &raw) != REDIS_OK) {
          return;
        }
        auto* reply = static_cast<redisReply*>(raw);
        if (reply->type == REDIS_REPLY_STATUS) {
          Command words = monitored_words(std::string_view(reply->str, reply->len));
          std::lock_guard lock(_mutex);
          _commands.push_back(std::move(words));
        }
        freeReplyObject(reply);
      }
    });
    ::pthread_getcpuclockid(_thread.native_handle(), &_clock);
  }
  ~Monitor() { stop(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  double cpu_seconds() const { return clock_seconds(_clock); }
  void clear() {
    std::lock_guard lock(_mutex);
    _commands.clear();
  }
  // Ends the reading; the commands seen.
  std::vector<Command> stop() {
    if (_thread.joinable()) {
      ::shutdown(_ctx->fd, SHUT_RDWR);
      _thread.join();
      redisFree(_ctx);
    }
    return _commands;
  }

 private:
  redisContext* _ctx;
  std::mutex _mutex;
  std::vector<Command> _commands;
  clockid_t _clock{};
  std::thread _thread;
};

// `commands` sent again on a new connection to `socket` in one pipeline, the replies read and
// dropped; subscriptions and MONITOR are left out (they would change the connection's mode).
void replay(const std::string& socket, const std::vector<Command>& commands) {
  redisContext* ctx = redisConnectUnix(socket.c_str());
  if (ctx == nullptr || ctx->err != 0) {
    std::abort();
  }
  int sent = 0;
  for (const Command& command : commands) {
    if (command.empty()) {
      continue;
    }
    std::string name = command[0];
    for (char& c : name) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name.find("SUBSCRIBE") != std::string::npos || name == "MONITOR") {
      continue;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& word : command) {
      argv.push_back(word.data());
      lens.push_back(word.size());
    }
    redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
    ++sent;
  }
  for (int i = 0; i < sent; ++i) {
    void* reply = nullptr;
    if (redisGetReply(ctx, &reply) != REDIS_OK) {
      break;
    }
    freeReplyObject(reply);
  }
  redisFree(ctx);
}

// The command lines the thread ran itself: the calls of the stand-ins without those that the
// stand-in sudo ran for a call of its own.
std::vector<Command> own_calls(const std::vector<dcf::testing::FakeTools::Call>& calls) {
  std::vector<Command> own;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    own.push_back(calls[i].argv);
    if (calls[i].argv.size() > 1 && calls[i].argv[0] == "sudo" && i + 1 < calls.size() &&
        calls[i + 1].argv == Command(calls[i].argv.begin() + 1, calls[i].argv.end())) {
      ++i;
    }
  }
  return own;
}

// Each command line spawned from PATH and waited for, its output dropped; the children's CPU
// seconds.
double spawn_each(const std::vector<Command>& lines) {
  double cpu = 0;
  for (const Command& line : lines) {
    std::vector<char*> argv;
    for (const std::string& word : line) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      rusage usage{};
      ::wait4(pid, &status, 0, &usage);
      cpu += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  return cpu;
}

void BM_SystemThreadQuietMinute(benchmark::State& state) {
  const char* env = std::getenv("DCF_BENCH_SECONDS");
  const double span = env != nullptr ? std::atof(env) : 60.0;
  RedisPair& servers = RedisPair::get();
  servers.flush_all();
  ::setenv(dcf::utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
  const char* static_cfg = DCF_SOURCE_DIR "/resources/config_static.cfg";
  dcf::toolbox::NumConnectors::setup(static_cfg);
  dcf::morlan::config::configure_store(static_cfg,
                                       {servers.volatile_socket(), servers.persistent_socket()});
  dcf::config::ConfigHandler::instance().initialize();
  dcf::error_reporting::ErrorHandler::configure(
      {.volatile_sock = servers.volatile_socket(), .persistent_sock = servers.persistent_socket()});
  dcf::task_monitor::TaskMonitor::configure(servers.volatile_socket());
  dcf::system::Reboot::configure(servers.volatile_socket(), "03:00:00", 3600);
  dcf::testing::TempDir sys("dcf-sys");
  sys.write("class/hwmon/hwmon0/name", "cpu_thermal\n");
  sys.write("class/hwmon/hwmon0/temp1_input", "48500\n");
  dcf::system::System::set_sys_root(sys.path());
  dcf::testing::FakeTools tools;
  tools.add("dmesg");
  tools.add("systemctl", dcf::testing::FakeTools::Answer{"active\n"});
  for (const char* name :
       {"Reboot", "System", "SystemThread", "ErrorHandler", "TaskMonitor", "TimezoneSetter"}) {
    dcf::log::LogHandler::instance().get_logger(name).set_level(dcf::log::WARNING);
  }

  for (auto _ : state) {
    // No time-zone look-up leaves the machine: its source is a local port where nothing listens.
    dcf::system::SystemThreadOptions options;
    options.timezone.sources = {{"https://127.0.0.1:1/json", "timezone"}};
    dcf::system::SystemThread thread(options);
    // The commands of the minute only.
    Monitor volatile_commands(servers.volatile_socket());
    Monitor persistent_commands(servers.persistent_socket());
    const auto monitors_cpu = [&] {
      return volatile_commands.cpu_seconds() + persistent_commands.cpu_seconds();
    };
    tools.clear_calls();
    const auto [self_before, children_before] = cpu_seconds();
    const double monitors_before = monitors_cpu();
    thread.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const auto [self_after, children_after] = cpu_seconds();
    const double monitors_after = monitors_cpu();
    const std::vector<Command> spawned = own_calls(tools.calls());
    const std::vector<Command> sent_volatile = volatile_commands.stop();
    const std::vector<Command> sent_persistent = persistent_commands.stop();
    thread.stop();
    thread.join();
    const double self = self_after - self_before - (monitors_after - monitors_before);
    const double children = children_after - children_before;

    const double bare_before = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    replay(servers.volatile_socket(), sent_volatile);
    replay(servers.persistent_socket(), sent_persistent);
    const double bare_children = spawn_each(spawned);
    const double bare_self = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - bare_before;

    state.counters["thread_core_share_pct"] = 100.0 * self / span;
    state.counters["commands_core_share_pct"] = 100.0 * children / span;
    state.counters["redis_commands"] =
        static_cast<double>(sent_volatile.size() + sent_persistent.size());
    state.counters["command_lines"] = static_cast<double>(spawned.size());
    state.counters["floor_thread_core_share_pct"] = 100.0 * bare_self / span;
    state.counters["floor_commands_core_share_pct"] = 100.0 * bare_children / span;
    state.counters["thread_floor_ratio"] = self / bare_self;
    // The commands alone cost what they cost spawned straight (within the machine's noise), so
    // they are weighed together with the thread.
    state.counters["commands_over_floor"] = children / bare_children;
    state.counters["floor_ratio"] = (self + children) / (bare_self + bare_children);
  }
}
BENCHMARK(BM_SystemThreadQuietMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
