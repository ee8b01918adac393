// A quiet run of the station's start-up updates (everything in place: queries, the rc.local
// clean-up and the cron table's listing only) on the emulator's board, against the floor of
// spawning the same commands bare through the same stand-ins.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "src/updater/update_list.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/config/station_store.hpp"

extern char** environ;

namespace {

const std::string SOURCE = DCF_SOURCE_DIR;

int spawn_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (err != 0 || ::waitpid(pid, &status, 0) != pid) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  return status;
}

// The emulator's board settled by one run, and the commands a quiet run spawns.
struct Board {
  dcf::testing::TempDir dir{"dcf-bench-board"};
  std::string root = (dir.path() / "system-root").string();
  std::string state = (dir.path() / "sim").string();
  std::vector<std::vector<std::string>> quiet_commands;

  Board() {
    // The store as the supervisor has it: the static file's values loaded.
    dcf::morlan::config::testing::station_store().initialize();
    ::setenv("DCF_SYSTEM_ROOT", root.c_str(), 1);
    ::setenv("DCF_SIM_STATE", state.c_str(), 1);
    ::setenv("PATH", (SOURCE + "/sim/bin:" + std::getenv("PATH")).c_str(), 1);
    if (spawn_wait({SOURCE + "/sim/board/lay-out", root}) != 0) {
      throw std::runtime_error("the board could not be laid out");
    }
    std::filesystem::create_directories(state + "/units");
    std::ofstream(state + "/units/faxon.service.enabled") << "enabled\n";
    run(false);
    const std::size_t settled = lines().size();
    run();
    // The top-level commands of the quiet run: a sudo line's next line is its child's.
    const std::vector<std::string> record = lines();
    for (std::size_t i = settled; i < record.size(); ++i) {
      std::istringstream words(record[i]);
      std::vector<std::string> argv;
      for (std::string word; words >> word;) {
        argv.push_back(word);
      }
      quiet_commands.push_back(argv);
      if (argv.front() == "sudo") {
        ++i;
      }
    }
  }

  // Every step succeeds; in a quiet run none asks for a reboot either.
  void run(bool quiet = true) const {
    for (const auto& step : dcf::morlan::updater::make_updates(
             SOURCE + "/resources/updater_files", SOURCE + "/resources/shared_updater_files",
             std::filesystem::path(root))) {
      step->do_();
      if (step->success() != true || (quiet && step->requires_reboot())) {
        throw std::runtime_error(step->name() + " is not quiet");
      }
    }
  }

  std::vector<std::string> lines() const {
    std::ifstream in(state + "/calls");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
      all.push_back(line);
    }
    return all;
  }
};

Board& board() {
  static Board b;
  return b;
}

void BM_QuietRunOfTheElevenSteps(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    b.run();
  }
  state.counters["commands"] = static_cast<double>(b.quiet_commands.size());
}
BENCHMARK(BM_QuietRunOfTheElevenSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same commands spawned and waited for, nothing read or compared.
void BM_TheSameCommandsBare(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    for (const auto& argv : b.quiet_commands) {
      spawn_wait(argv);
    }
  }
  state.counters["commands"] = static_cast<double>(b.quiet_commands.size());
}
BENCHMARK(BM_TheSameCommandsBare)->Unit(benchmark::kMillisecond)->UseRealTime();

DCF_BENCH_FLOOR(BM_QuietRunOfTheElevenSteps, BM_TheSameCommandsBare);

}  // namespace
