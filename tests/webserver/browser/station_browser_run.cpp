// Runs a command beside a whole station: the program started as the station tests start it (a
// private mount and network namespace, its Redis pair, the device simulator with a connector's
// module, the card reader and the modem), then the command inside the station's namespaces, where
// the set-up server answers on the loopback's port 80. The browser suite runs this way.
//
//   dcf_station_browser_run <artefact folder> <command> [arguments...]
//
// The command gets STATION_URL, STATION_PID, STATION_PERSISTENT_SOCK, STATION_VOLATILE_SOCK,
// STATION_ARTEFACTS (the artefact folder, which also receives the station's output as
// station.log), STATION_SYSTEM_ROOT (the board's system root, in the station's namespace) and
// STATION_PASSWORD (the password of the set-up page's user "admin": one of an installer's own,
// stored before the start, not the factory one). The exit status is the command's (1 when the
// station could not start).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace {

namespace station = dcf::testing::station;
using Clock = std::chrono::steady_clock;

constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";
// Stored in the clear, as an older release left it: the station keeps its hash from the start on.
constexpr const char* PASSWORD = "installer-pass-7";
// Only a guard against a hung command; the suite's own cases carry their time-outs.
constexpr auto COMMAND_PATIENCE = std::chrono::minutes(10);

// In the forked child: enters the station's namespaces (those of a server of the station) and
// runs the command there.
[[noreturn]] void run_inside(pid_t station_server, const std::vector<std::string>& command) {
  const std::string root = "/proc/" + std::to_string(station_server);
  for (const auto& [ns, type] :
       {std::pair{"/ns/mnt", CLONE_NEWNS}, std::pair{"/ns/net", CLONE_NEWNET}}) {
    const int fd = ::open((root + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, type) != 0) {
      std::perror("setns");
      ::_exit(98);
    }
  }
  std::vector<char*> args;
  for (const std::string& arg : command) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::perror(args[0]);
  ::_exit(127);
}

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <artefact folder> <command> [arguments...]\n";
    return 2;
  }
  const std::filesystem::path artefacts = std::filesystem::absolute(argv[1]);
  std::filesystem::create_directories(artefacts);
  const std::vector<std::string> command(argv + 2, argv + argc);

  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522", "modem"});
  station::StationSetup setup = station::resources_setup("config_static.cfg", devices.dir());
  // A fixed antenna gain: no calibration run at the first start.
  setup.stored = {{"cfg:RFID.antenna_gain", "4"}, {"cfg:NETWORK.user_pass", PASSWORD}};
  station::Station running(setup);
  const auto save_output = [&] { std::ofstream(artefacts / "station.log") << running.output(); };
  if (!running.error().empty() || !running.wait_for_line("Evse-0", "Switching to state TIdle")) {
    save_output();
    std::cerr << "The station did not start: " << running.error() << "\n"
              << running.output() << "\n";
    return 1;
  }

  ::setenv("STATION_URL", "http://127.0.0.1", 1);
  ::setenv("STATION_PID", std::to_string(running.pid()).c_str(), 1);
  ::setenv("STATION_PERSISTENT_SOCK", PERSISTENT_SOCK, 1);
  ::setenv("STATION_VOLATILE_SOCK", station::VOLATILE_SOCK, 1);
  ::setenv("STATION_ARTEFACTS", artefacts.c_str(), 1);
  ::setenv("STATION_SYSTEM_ROOT", station::system_root_of(setup.board).c_str(), 1);
  ::setenv("STATION_PASSWORD", PASSWORD, 1);
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    run_inside(running.volatile_server_pid(), command);
  }
  // The station's output is read all along: a full pipe would stall it.
  int child_status = 0;
  const auto deadline = Clock::now() + COMMAND_PATIENCE;
  while (child > 0 && ::waitpid(child, &child_status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      std::cerr << "The command did not end within the patience: stopped.\n";
      dcf::testing::signal_process(child, SIGKILL);
    }
    running.read_some();
  }
  const int result = child > 0 ? status_of(child_status) : 1;

  dcf::testing::signal_process(running.pid(), SIGTERM);
  const int station_status = running.wait();
  save_output();
  if (station_status != 0) {
    std::cerr << "The station ended with status " << station_status << "\n";
  }
  if (result != 0 || station_status != 0) {
    std::cerr << "The station's output is in " << (artefacts / "station.log").string() << "\n";
    return result != 0 ? result : 1;
  }
  return 0;
}
