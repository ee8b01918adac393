// The real program in a private mount namespace: temporary file systems over /home and /run
// (so the station's fixed paths are the test's own), two Redis servers on the station's socket
// paths, the installation settings, static configuration and version file laid out, and the
// program run in the emulator environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/calendar.hpp"
#include "system/charge_index.hpp"
#include "tests/app/car_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a guard against a hung program; nothing here measures time.
constexpr auto PATIENCE = std::chrono::seconds(30);

using dcf::testing::station::bring_up_loopback;
using dcf::testing::station::bulk_text;
using dcf::testing::station::connect_unix;
using dcf::testing::station::monotonic_now;
using dcf::testing::station::pid_of_line;
using dcf::testing::station::positions;
using dcf::testing::station::redis;
using dcf::testing::station::start_redis;
using dcf::testing::station::state_walk;
using dcf::testing::station::VOLATILE_SOCK;
using dcf::testing::station::write_file;
constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";
constexpr const char* VERSION = "2.4.1";
// Where the stand-ins of the system tools record their calls, inside the station's namespace.
constexpr const char* SIM_STATE = "/home/pi/sim";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program running in its namespace. Its output (both streams) is read from `out`.
struct Station {
  dcf::testing::Child program;
  int out = -1;
  std::vector<pid_t> redis_pids;
  std::string output;

  // A path inside the station's namespace, seen from the test (through a Redis server, which
  // outlives the program).
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(redis_pids.at(0)) + "/root" + resolve_links(path);
  }

  // Absolute links on the path (/var/run) would lead out of the namespace's root; /var/run and
  // its target are the same in both.
  static std::string resolve_links(const std::string& path) {
    const std::string var_run = "/var/run";
    if (path.rfind(var_run, 0) != 0) {
      return path;
    }
    return fs::canonical(var_run).string() + path.substr(var_run.size());
  }

  // Reads output until `text` has appeared (true) or the program's output ended (false).
  bool wait_for_output(const std::string& text) {
    const auto deadline = Clock::now() + PATIENCE;
    while (output.find(text) == std::string::npos) {
      if (Clock::now() > deadline || !read_some()) {
        return false;
      }
    }
    return true;
  }

  bool read_some() {
    pollfd pfd{out, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) {
      return true;
    }
    char buf[8192];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Waits for the program's end and the rest of its output; its exit status, or 128 + signal.
  // A program that has not ended within the patience is killed (status 128 + SIGKILL); -1 when
  // it was already reaped.
  int wait() {
    const auto deadline = Clock::now() + PATIENCE;
    while (read_some()) {
      if (Clock::now() > deadline) {
        program.signal(SIGKILL);
        output += "\n(killed: no end within the patience)";
        break;
      }
    }
    return program.wait();
  }

  // The program's process id; -1 once it has been reaped.
  pid_t pid() const { return program.pid(); }

  ~Station() {
    program.kill_and_wait();
    for (pid_t redis_pid : redis_pids) {
      dcf::testing::signal_process(redis_pid, SIGTERM);
      ::waitpid(redis_pid, nullptr, 0);  // ours: the test process is their subreaper
    }
    if (out >= 0) {
      ::close(out);
    }
  }
};

// What is laid out besides the static configuration: the installation settings file (mode
// 0600, or missing) and the version file.
struct Layout {
  bool settings_present = true;
  mode_t settings_mode = 0600;
  std::string version = VERSION;
  // The user's log levels in the persistent store, as JSON text; none when empty.
  std::string log_level;
  std::string environment = "emulator";
  // The device simulator's folder handed to the program (DCF_SIM_DIR); none when empty.
  std::string sim_dir;
  // Further user settings in the persistent store: key and stored text.
  std::vector<std::pair<std::string, std::string>> stored = {};
  // The program's PATH; the test's own when empty.
  std::string path = {};
  // Further variables of the program's environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  // The static configuration, a file of resources/.
  std::string static_cfg = "config_static.cfg";
  // The set-up pages' resources in the application folder.
  bool ui_resources = true;
};

// In the forked child: a private mount and network namespace with temporary file systems over
// /home and /var/run, the station's files laid out and the two servers started with a key in
// each. Returns the servers' process ids as a line, or a line beginning with "error".
std::string lay_out_namespace(const std::string& static_cfg, const std::string& installation,
                              const Layout& layout) {
  try {
    dcf::testing::station::enter_station_namespace();
    write_file("/home/pi/config/config_static.cfg", static_cfg);
    if (layout.settings_present) {
      write_file("/home/pi/config/installation.cfg", installation, layout.settings_mode);
    }
    write_file("/home/pi/dc_faxon/VERSION", layout.version + "\n");
    if (layout.ui_resources) {
      dcf::testing::station::lay_out_ui_resources();
    }
    const pid_t volatile_pid = start_redis("volatile", false);
    const pid_t persistent_pid = start_redis("persistent", true);
    redis(VOLATILE_SOCK, {"SET", "left_over", "1"});
    redis(PERSISTENT_SOCK, {"SET", "kept", "yes"});
    if (!layout.log_level.empty()) {
      redis(PERSISTENT_SOCK, {"SET", "cfg:BASIC.log_level", layout.log_level});
    }
    for (const auto& [key, text] : layout.stored) {
      redis(PERSISTENT_SOCK, {"SET", key, text});
    }
    // The board a previous start left; without valid installation settings the station stops
    // before its start-up updates.
    if (layout.settings_present && layout.settings_mode == 0600) {
      dcf::testing::station::lay_out_board({});
    }
    return std::to_string(volatile_pid) + " " + std::to_string(persistent_pid) + "\n";
  } catch (const std::exception& e) {
    return std::string("error ") + e.what() + "\n";
  }
}

[[noreturn]] void exec_program(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// In the station's namespace: the program's environment as the layout has it, its output to
// `out`, then the program.
[[noreturn]] void exec_station(const Layout& layout, const std::vector<std::string>& argv_text,
                               int out) {
  const std::string source = DCF_SOURCE_DIR;
  ::setenv("environment", layout.environment.c_str(), 1);
  // The stand-ins of the system tools, as scripts/run sets them up, unless the test gives PATH.
  const std::string path =
      !layout.path.empty()
          ? layout.path
          : source + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DCF_SIM_STATE", SIM_STATE, 1);
  if (!layout.sim_dir.empty()) {
    ::setenv("DCF_SIM_DIR", layout.sim_dir.c_str(), 1);
  }
  for (const auto& [name, value] : layout.env) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ::dup2(out, 1);
  ::dup2(out, 2);
  exec_program(argv_text);
}

// Starts the program again in the namespace and with the servers of a station whose program has
// ended: the next start of the same station.
void restart_station(Station& station, const Layout& layout) {
  const std::string root = "/proc/" + std::to_string(station.redis_pids.at(0));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [ns, type] : {std::pair{"/ns/mnt", CLONE_NEWNS}, {"/ns/net", CLONE_NEWNET}}) {
      const int fd = ::open((root + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, type) != 0) {
        ::_exit(98);
      }
    }
    exec_station(layout, {DCF_PROGRAM}, out[1]);
  }
  ::close(out[1]);
  ::close(station.out);
  station.program = dcf::testing::Child(pid);
  station.out = out[0];
  station.output.clear();
}

// Lays out the namespace, starts the two servers with a key in each, and runs the program.
void start_station(Station& station, const std::vector<std::string>& args, Layout layout = {}) {
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ASSERT_TRUE(subreaper);
  const std::string source = DCF_SOURCE_DIR;
  const std::string static_cfg = read_file(source + "/resources/" + layout.static_cfg);
  const std::string installation = read_file(source + "/resources/installation.cfg");
  ASSERT_FALSE(static_cfg.empty());
  ASSERT_FALSE(installation.empty());
  std::vector<std::string> argv_text = {DCF_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  int out[2];
  int report[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string reply = lay_out_namespace(static_cfg, installation, layout);
    [[maybe_unused]] auto n = ::write(report[1], reply.data(), reply.size());
    if (reply.rfind("error", 0) == 0) {
      ::_exit(99);
    }
    exec_station(layout, argv_text, out[1]);
  }
  ::close(out[1]);
  ::close(report[1]);
  station.program = dcf::testing::Child(pid);
  station.out = out[0];
  std::string reply;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  std::istringstream pids(reply);
  pid_t redis_pid = 0;
  while (pids >> redis_pid) {
    station.redis_pids.push_back(redis_pid);
  }
  ASSERT_EQ(station.redis_pids.size(), 2U) << reply;
}

// Publishes `request` on `request_channel` of the volatile server on `socket` and returns what
// arrived on `answer_channel` ("evse_command_res:<uuid>" when empty), as raw protocol text, or
// "" when nothing did within the patience.
std::string command_api_answer(const std::string& socket, const std::string& request,
                               const std::string& uuid,
                               const std::string& request_channel = "evse_command_req",
                               const std::string& answer_channel = "") {
  return dcf::testing::station::command_answer(
      socket, request, request_channel,
      answer_channel.empty() ? "evse_command_res:" + uuid : answer_channel);
}

// The processes the program forked itself (the Redis servers started before it are not).

std::vector<pid_t> own_children(const Station& station) {
  std::vector<pid_t> children;
  std::istringstream list(read_file("/proc/" + std::to_string(station.pid()) + "/task/" +
                                    std::to_string(station.pid()) + "/children"));
  pid_t child = 0;
  while (list >> child) {
    if (child != station.redis_pids[0] && child != station.redis_pids[1]) {
      children.push_back(child);
    }
  }
  return children;
}

class SupervisorProgram : public ::testing::TestWithParam<int> {};

TEST_P(SupervisorProgram, RunsTheStationAndStopsInOrder) {
  const int sig = GetParam();
  const std::string sig_name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
  Station station;
  // The supervisor's own level from the user's settings: its debug lines show.
  Layout layout;
  layout.log_level = R"({"default": 20, "loggers": [{"name": "__main__", "level": 10}]})";
  // Even the emulated power stage sets up a line.
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(station.wait_for_output(std::string("**********  Welcome to VA Virired v") + VERSION +
                                      "  **********"))
      << station.output;
  for (const char* child : {"Running LogWriter process", "Running WebSocketServer process"}) {
    ASSERT_TRUE(station.wait_for_output(child)) << station.output;
  }
  // The four children of the table (one connector), and the fork server that starts them again,
  // forked after them.
  EXPECT_TRUE(dcf::testing::wait_until([&] { return own_children(station).size() == 5; }))
      << own_children(station).size();
  // The emulated firmware check ends at once.
  ASSERT_TRUE(station.wait_for_output("FirmwareLoadingThread thread finished")) << station.output;
  EXPECT_NE(positions(station.output, {"Starting FirmwareLoadingThread thread ",
                                       "FirmwareLoadingThread thread finished"})
                .back(),
            std::string::npos)
      << station.output;

  // The volatile store was emptied; the persistent one kept its data and was asked for one
  // rewrite of its append-only file.
  const std::string volatile_sock = station.inside(VOLATILE_SOCK);
  const std::string persistent_sock = station.inside(PERSISTENT_SOCK);
  EXPECT_EQ(redis(volatile_sock, {"EXISTS", "left_over"}), ":0\r\n");
  EXPECT_EQ(redis(persistent_sock, {"GET", "kept"}), "$3\r\nyes\r\n");
  const auto deadline = Clock::now() + PATIENCE;
  std::string info;
  do {
    info = redis(persistent_sock, {"INFO", "persistence"});
  } while (info.find("aof_rewrite_in_progress:0") == std::string::npos && Clock::now() < deadline);
  EXPECT_NE(info.find("aof_rewrites:1\r\n"), std::string::npos) << info;

  // The command API answers a command published from outside.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string answer = command_api_answer(
      volatile_sock,
      R"({"class": "GetConfigCommand", "uuid": ")" + uuid +
          R"(", "timestamp": 1.0, "kwargs": {"section": "NETWORK", "pty": "user_id"}})",
      uuid);
  EXPECT_NE(answer.find(R"("kwargs": {"section": "NETWORK", "pty": "user_id"}, "response": )"
                        R"({"error": null, "timestamp": )"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"(, "data": "admin"}})"), std::string::npos) << answer;
  // The network manager is built with the external-property hooks (its one command reads the
  // Ethernet address), before the command API's registration asks for it.
  EXPECT_NE(positions(station.output, {"[Network][", "Executing: ip addr - stdout: ",
                                       "Command RegisterRfidCommand registered."})
                .back(),
            std::string::npos)
      << station.output;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), sig), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  const std::string received = "Received " + sig_name + ". Stopping VA Virired gracefully ...";
  const std::vector<std::string> order = {
      "[__main__]",  // any line of the supervisor before the stop
      received,
      "Stopping all threads ...",
      "Stopping all processes ...",
      "Sending SIGTERM to process Evse ...",
      "Sending SIGTERM to process LogWriter ...",
      "Sending SIGTERM to process WebApp ...",
      "Sending SIGTERM to process WebSocketServer ...",
      "All processes have stopped",
      "Sending 'SIGUSR1' to log writer process",
      "Received SIGUSR1. Stopping process gracefully ...",
      "LogWriter process finished",
  };
  for (std::size_t at : positions(station.output, order)) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  // The signal is handled in the wait for the first thread of the table, "rfid"; the system
  // thread then ends with its tasks.
  EXPECT_NE(positions(station.output, {"Waiting RfidThread thread to stop ...", received,
                                       "Cancelling system async tasks ...", "Async tasks cancelled",
                                       "Stopping SystemThread thread", "All threads have stopped"})
                .back(),
            std::string::npos)
      << station.output;
  // No reboot without a request.
  EXPECT_EQ(read_file(station.inside(std::string(SIM_STATE) + "/calls")).find("reboot"),
            std::string::npos);
  // The constants are logged with the two secrets of the installation masked.
  EXPECT_NE(station.output.find("Application constants: {"), std::string::npos);
  for (const char* secret : {"Grey gulls drift south", "pelto_waverly"}) {
    EXPECT_EQ(station.output.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(station.output.find("Received SIGTERM but it's masked and it will be ignored"),
            std::string::npos);
  EXPECT_NE(station.output.find("WebSocketServer process finished"), std::string::npos);
  // Nothing of the supervisor after the log writer's last line.
  const std::size_t last = station.output.rfind("LogWriter process finished");
  EXPECT_EQ(station.output.find("[__main__]", last), std::string::npos) << station.output;

  // The log writer wrote the stop into the log before it ended: its last save went to the
  // archive folder.
  std::string archived;
  for (const auto& entry : fs::directory_iterator(station.inside("/home/pi/logs"))) {
    archived += dcf::testing::gunzip(entry.path());
  }
  archived += read_file(station.inside("/home/pi/ramdisk/DC_Faxon.log"));
  EXPECT_NE(archived.find("Welcome to VA Virired v2.4.1"), std::string::npos);
  EXPECT_NE(archived.find("All processes have stopped"), std::string::npos) << archived;
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SupervisorProgram, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST(SupervisorProgramReboot, DueRequestStopsTheStationInOrderThenRebootsTheBoard) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Checking reboot task")) << station.output;
  // Due at once and skipping the connectors' checks: the next pass carries it out.
  redis(station.inside(VOLATILE_SOCK),
        {"HSET", "reboot:next_reboot", "skip_check",
         R"({"reason": "setup_interface", "scheduled_time": "2000-01-01 00:00:00"})"});
  EXPECT_EQ(station.wait(), 0) << station.output;
  const std::vector<std::string> order = {
      "System reboot was scheduled at 2000-01-01 00:00:00.",
      "Sending SIGTERM to main process ...",
      "Received SIGTERM. Stopping VA Virired gracefully ...",
      "Stopping SystemThread thread",
      "All threads have stopped",
      "All processes have stopped",
      "Received SIGUSR1. Stopping process gracefully ...",
      "LogWriter process finished",
  };
  for (std::size_t at : positions(station.output, order)) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  EXPECT_EQ(redis(station.inside(VOLATILE_SOCK), {"GET", "reboot:status"}),
            "$15\r\nsetup_interface\r\n");
  // The fallback armed by the pass, then the reboot after the log writer had ended. The other
  // threads' calls may come between a call's two lines (the sudo stand-in's and the tool's).
  const std::string calls = read_file(station.inside(std::string(SIM_STATE) + "/calls"));
  EXPECT_NE(
      positions(calls, {"sudo shutdown -r +1\n", "shutdown -r +1\n", "sudo reboot\n", "reboot\n"})
          .back(),
      std::string::npos)
      << calls;
  EXPECT_TRUE(calls.ends_with("reboot\n")) << calls;
}

// The station in the development environment against the power-stage board model: the real
// link, and its firmware check in the thread "firmware_loading".
Layout development_layout(const dcf::testing::DeviceSimulator& devices) {
  Layout layout;
  layout.environment = "development";
  layout.sim_dir = devices.dir();
  layout.log_level = R"({"default": 20, "loggers": [{"name": "SpiStm32", "level": 10}]})";
  return layout;
}

TEST(SupervisorProgramRfid, ACardPresentedToTheSimulatedReaderIsRead) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  Station station;
  Layout layout;
  layout.sim_dir = devices.dir();
  layout.stored = {{"cfg:RFID.antenna_gain", "4"}};  // no calibration before the first read
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  // The shipped creation time has no fraction of a second.
  ASSERT_TRUE(station.wait_for_output(
      "Setting automatic registration period deadline: 2026-01-16 09:30:00"))
      << station.output;
  ASSERT_TRUE(station.wait_for_output("Running RfidThread thread")) << station.output;
  devices.control({"model", "mfrc522", "card", "place", "04a23b1c"});
  ASSERT_TRUE(station.wait_for_output("Read RFID card: 04a23b1c")) << station.output;
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
}

// How often `text` occurs in `output`.
std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos;
       at = output.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

TEST(SupervisorProgramRfid, ARegisteredCardPresentedBindsToTheWaitingConnectorOnce) {
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  Station station;
  Layout layout;
  layout.sim_dir = devices.dir();
  layout.stored = {{"cfg:RFID.antenna_gain", "4"}};
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Running RfidThread thread")) << station.output;
  // The card is registered, and connector 0 waits for one: its request as a charging process
  // opens it in its idle state (kept if one is there already).
  redis(station.inside(PERSISTENT_SOCK),
        {"HSET", "registered_rfid:04a23b1c", "tag_id", "04a23b1c", "tag_name", "Workshop card",
         "reg_timestamp", "2024-05-01 10:20:30"});
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  redis(station.inside(VOLATILE_SOCK),
        {"SET", "auth:req-0",
         R"({"conn_id": 0, "session_id": null, "evcc_id": null, "pmt_transaction": null, )"
         R"("ocpp_transaction": null, "rfid_transaction": null, "whitelisted": null, )"
         R"("timestamp": )" +
             std::to_string(now.tv_sec) + ".0}",
         "NX"});

  devices.control({"model", "mfrc522", "card", "place", "04a23b1c"});
  ASSERT_TRUE(station.wait_for_output("Read RFID card: 04a23b1c")) << station.output;
  devices.control({"model", "mfrc522", "card", "remove", "04a23b1c"});
  ASSERT_TRUE(station.wait_for_output("Connector 0 has been bound to tag 04a23b1c"))
      << station.output;
  const std::string request = redis(station.inside(VOLATILE_SOCK), {"GET", "auth:req-0"});
  EXPECT_NE(request.find(R"("rfid_transaction": {"rfid_tag": {"tag_id": "04a23b1c", )"
                         R"("tag_name": "Workshop card")"),
            std::string::npos)
      << request;
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  // Each announced read was handled once, by the supervisor's authorisation service.
  const std::size_t reads = occurrences(station.output, "Read RFID card: 04a23b1c");
  EXPECT_GE(reads, 1U);
  EXPECT_EQ(occurrences(station.output, "Processing tag read. Got message: {'tag_id': '04a23b1c'"),
            reads)
      << station.output;
  EXPECT_EQ(occurrences(station.output, "Connector 0 has been bound to tag 04a23b1c"), 1U);
}

TEST(SupervisorProgramPowerStage, ABoardAtTheBuiltInVersionIsNotProgrammed) {
  dcf::testing::DeviceSimulator devices({"stm32:version=1.5", "mfrc522"});
  Station station;
  start_station(station, {}, development_layout(devices));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("FirmwareLoadingThread thread finished")) << station.output;
  EXPECT_NE(station.output.find("STM is updated already to version 1.5"), std::string::npos);
  EXPECT_EQ(station.output.find("Programming STM32"), std::string::npos);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
}

TEST(SupervisorProgramPowerStage, AStopDuringTheEraseWaitInterruptsTheCheck) {
  dcf::testing::DeviceSimulator devices({"stm32:version=1.4", "mfrc522"});
  Station station;
  start_station(station, {}, development_layout(devices));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Waiting 10 seconds to delete flash.")) << station.output;
  const auto stop = Clock::now();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  const double seconds = std::chrono::duration<double>(Clock::now() - stop).count();
  RecordProperty("stop_to_exit_seconds", std::to_string(seconds));
  EXPECT_NE(positions(station.output,
                      {"Firmware loading was interrupted", "FirmwareLoadingThread thread finished"})
                .back(),
            std::string::npos)
      << station.output;
  EXPECT_EQ(station.output.find("Sending frame(2/4003)"), std::string::npos);
}

TEST(SupervisorProgramPowerStage, ABoardThatNeverTakesTheImageIsGivenUpWithAFaultRecord) {
  dcf::testing::DeviceSimulator devices({"stm32:version=1.4", "mfrc522"});
  devices.control({"model", "stm32", "fail_frame", "1", "always"});
  Station station;
  start_station(station, {}, development_layout(devices));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Giving up programming STM32 after 3 attempts"))
      << station.output;
  ASSERT_TRUE(station.wait_for_output("STM32 firmware check failed: ")) << station.output;
  // The record follows the error line.
  std::string keys;
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    keys = redis(station.inside(PERSISTENT_SOCK), {"KEYS", "error:0:*"});
    return keys.find("error:0:") != std::string::npos;
  })) << keys;
  const std::string key = keys.substr(
      keys.find("error:0:"), keys.find("\r\n", keys.find("error:0:")) - keys.find("error:0:"));
  EXPECT_NE(redis(station.inside(PERSISTENT_SOCK), {"HGETALL", key}).find("STM32_ALARM"),
            std::string::npos);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  EXPECT_NE(station.output.find("Programming STM32. Attempt 3 ..."), std::string::npos);
  EXPECT_EQ(station.output.find("Programming STM32. Attempt 4 ..."), std::string::npos);
  EXPECT_EQ(station.output.find("FirmwareLoadingThread thread finished"), std::string::npos);
}

TEST(SupervisorProgramCommandLine, HelpAndWrongArgumentsEndBeforeTheStation) {
  struct Case {
    std::string arg;
    int status;
    std::string output;
  };
  for (const Case& c : {Case{"--help", 0, "VA Virired PLC implementation."},
                        Case{"-x", 2, "dc_faxon: error: unrecognized arguments: -x"}}) {
    Station station;
    start_station(station, {c.arg});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(station.wait(), c.status) << c.arg << station.output;
    EXPECT_NE(station.output.find(c.output), std::string::npos) << station.output;
    EXPECT_EQ(station.output.find("Welcome to VA Virired"), std::string::npos);
    // The stores were prepared before the command line was checked.
    EXPECT_EQ(redis(station.inside(VOLATILE_SOCK), {"EXISTS", "left_over"}), ":0\r\n") << c.arg;
  }
}

TEST(SupervisorProgramCommandLine, InstallationSettingsMissingOrOpenToOthersRefuseTheStart) {
  for (const Layout& layout : {Layout{false}, Layout{true, 0644}, Layout{true, 0640}}) {
    Station station;
    start_station(station, {}, layout);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(station.wait(), 1) << station.output;
    EXPECT_NE(station.output.find("/home/pi/config/installation.cfg"), std::string::npos)
        << station.output;
    EXPECT_EQ(station.output.find("Welcome to VA Virired"), std::string::npos);
  }
}

TEST(SupervisorProgramFailure, StartUpErrorIsLoggedAndEndsTheProgramWithAnErrorStatus) {
  Station station;
  start_station(station, {}, Layout{true, 0600, "abc"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(station.wait(), 1) << station.output;
  const std::vector<std::string> order = {
      "Application unknown exception. Cannot parse version from string: abc",
      "Stopping all threads ...",
      "Stopping all processes ...",
      "All threads have stopped",
      "All processes have stopped",
  };
  for (std::size_t at : positions(station.output, order)) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
}

// In production no console outlet exists and the log writer is not running yet: the error goes
// to the standard error stream, the service journal.
TEST(SupervisorProgramFailure, StartUpErrorInProductionReachesTheStandardErrorStream) {
  Station station;
  Layout layout{true, 0600, "abc"};
  layout.environment = "production";
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(station.wait(), 1) << station.output;
  EXPECT_NE(station.output.find("Application unknown exception. Cannot parse version from string: "
                                "abc\n"),
            std::string::npos)
      << station.output;
  EXPECT_NE(station.output.find("Cannot parse version from string: abc\n"), std::string::npos);
}

// Logged by the system thread, which starts once the supervisor handles the stop signals itself:
// a SIGTERM from then on stops the station in order.
constexpr const char* HANDLERS_IN_PLACE = "Checking reboot task";

// Stored log levels that the store accepts: without "default", or with an incomplete entry.
TEST(SupervisorProgramSettings, StartGoesOnWithPartialLogLevels) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  layout.log_level = R"({"loggers": [{"name": "__main__", "level": 10}, {"level": 10}]})";
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  // The user's level of the supervisor applies: its debug lines show.
  ASSERT_TRUE(station.wait_for_output("Application constants: {")) << station.output;
  ASSERT_TRUE(station.wait_for_output(HANDLERS_IN_PLACE)) << station.output;
  for (const char* warning : {"Log level configuration without 'default': using 20",
                              "Log level entry without 'name' or 'level' skipped: {'level': 10}"}) {
    EXPECT_NE(station.output.find(warning), std::string::npos) << warning << station.output;
  }
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
}

// A host without timedatectl: the start goes on and the stored zone, which could not be
// checked, is kept.
TEST(SupervisorProgramSettings, StartWithoutTheTimezoneToolKeepsTheStoredZone) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  layout.stored = {{"cfg:BASIC.timezone", "Europe/Madrid"}};
  layout.path = "/nonexistent";
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output(HANDLERS_IN_PLACE)) << station.output;
  EXPECT_NE(station.output.find(
                "Failed to list timezones: [Errno 2] No such file or directory: 'timedatectl'"),
            std::string::npos)
      << station.output;
  EXPECT_EQ(redis(station.inside(PERSISTENT_SOCK), {"GET", "cfg:BASIC.timezone"}),
            "$13\r\nEurope/Madrid\r\n");
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
}

// The processes that the calling process has as children, without those in `except`.
std::vector<pid_t> children_of_self(const std::vector<pid_t>& except) {
  std::vector<pid_t> children;
  std::istringstream list(read_file("/proc/self/task/" + std::to_string(::getpid()) + "/children"));
  pid_t child = 0;
  while (list >> child) {
    if (std::find(except.begin(), except.end(), child) == except.end()) {
      children.push_back(child);
    }
  }
  return children;
}

// Waits for the end of a child; its status (or 128 + signal), or -1 when it did not end within
// the patience (then it is killed).
int wait_with_patience(pid_t pid) {
  const auto deadline = Clock::now() + PATIENCE;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      dcf::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the station's namespace: one start per delay (in half milliseconds), each sent SIGTERM that
// long after it began. Returns a line for every start that went wrong, and how many stopped in
// order.
std::string early_stop_runs(int delays, int* orderly) {
  std::string problems;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::vector<pid_t> servers = children_of_self({});
  const auto run_once = [&](std::chrono::microseconds delay) {
    // The start asks the persistent server for a rewrite, refused while one runs.
    const auto deadline = Clock::now() + PATIENCE;
    while (redis(PERSISTENT_SOCK, {"INFO", "persistence"}).find("aof_rewrite_in_progress:0") ==
               std::string::npos &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string out = "/home/pi/run-" + std::to_string(delay.count()) + ".out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      exec_program({DCF_PROGRAM});
    }
    std::this_thread::sleep_for(delay);  // the moment under test
    dcf::testing::signal_process(pid, SIGTERM);
    const int status = wait_with_patience(pid);
    const std::string run = "delay " + std::to_string(delay.count() / 1000.0) + " ms: ";
    const std::string output = read_file(out);
    if (status == 0 &&
        output.find("Received SIGTERM. Stopping VA Virired gracefully ...") != std::string::npos) {
      ++*orderly;
    } else if (status != 128 + SIGTERM || output.find("Running ") != std::string::npos) {
      // Only a start that had no child yet may end by the signal itself.
      const std::size_t tail = output.size() > 800 ? output.size() - 800 : 0;
      problems += run + "status " + std::to_string(status) + ", output ending\n" +
                  output.substr(tail) + "\n";
    }
    if (output.find("Address already in use") != std::string::npos) {
      problems += run + "the live-log port was taken\n";
    }
    const std::vector<pid_t> left = children_of_self(servers);
    if (!left.empty()) {
      problems += run + std::to_string(left.size()) + " process(es) left\n";
      for (pid_t orphan : left) {
        dcf::testing::signal_process(orphan, SIGKILL);
        ::waitpid(orphan, nullptr, 0);
      }
    }
  };
  for (int delay = 0; delay < delays; ++delay) {
    run_once(std::chrono::microseconds(500 * delay));
  }
  // A slow start (a sanitizer build on a busy machine) may have had no handler yet in all of
  // them: later moments, until one start is stopped in order, so that path is tried as well.
  for (auto later = std::chrono::milliseconds(100); *orderly == 0 && later <= PATIENCE;
       later *= 2) {
    run_once(later);
  }
  return problems;
}

TEST(SupervisorProgramEarlyStop, SigtermInTheFirstMillisecondsLeavesNoProcessBehind) {
  constexpr int kDelays = 100;  // every half millisecond of the first 50 ms
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  ASSERT_TRUE(subreaper);
  const std::string source = DCF_SOURCE_DIR;
  const std::string static_cfg = read_file(source + "/resources/config_static.cfg");
  const std::string installation = read_file(source + "/resources/installation.cfg");
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string reply = lay_out_namespace(static_cfg, installation, Layout{});
    if (reply.rfind("error", 0) != 0) {
      ::setenv("environment", "emulator", 1);
      ::setenv("DCF_SIM_DIR", devices.dir().c_str(), 1);
      const std::string path =
          source + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("DCF_SIM_STATE", SIM_STATE, 1);
      int orderly = 0;
      const std::string problems = early_stop_runs(kDelays, &orderly);
      reply = "orderly " + std::to_string(orderly) + "\n" + problems;
    }
    [[maybe_unused]] auto n = ::write(report[1], reply.data(), reply.size());
    for (pid_t server : children_of_self({})) {
      dcf::testing::signal_process(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(reply.rfind("orderly ", 0), 0U) << reply;
  const std::size_t line_end = reply.find('\n');
  EXPECT_EQ(reply.substr(line_end + 1), "");
  // Most starts had their handlers by the time the signal came.
  EXPECT_GT(std::stoi(reply.substr(8, line_end - 8)), 0) << reply;
}

TEST(SupervisorProgramKilled, ChildrenEndWithTheSupervisorAndTheLogWriterSavesItsFile) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* child : {"Running LogWriter process", "Running WebSocketServer process"}) {
    ASSERT_TRUE(station.wait_for_output(child)) << station.output;
  }
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGKILL), 0);
  EXPECT_EQ(station.wait(), 128 + SIGKILL);
  // Its children came to the test process, the subreaper, and end by themselves.
  std::vector<pid_t> left;
  dcf::testing::wait_until(
      [&] {
        for (pid_t child : left) {
          ::waitpid(child, nullptr, WNOHANG);
        }
        std::vector<pid_t> ours = station.redis_pids;
        ours.push_back(devices.pid());  // the test's own simulator
        left = children_of_self(ours);
        return left.empty();
      },
      PATIENCE);
  std::string described;
  for (pid_t child : left) {
    described += " " + std::to_string(child) + ": " +
                 read_file("/proc/" + std::to_string(child) + "/stat") +
                 read_file("/proc/" + std::to_string(child) + "/wchan");
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left:" << described << "\n"
                            << station.output.substr(
                                   station.output.size() > 3000 ? station.output.size() - 3000 : 0);
  for (pid_t child : left) {
    dcf::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::string archived;
  for (const auto& entry : fs::directory_iterator(station.inside("/home/pi/logs"))) {
    archived += dcf::testing::gunzip(entry.path());
  }
  EXPECT_NE(archived.find("Received SIGUSR1. Stopping process gracefully ..."), std::string::npos)
      << archived;
}

// In a child that enters the station's network namespace: a client of the live-log port that
// never sends a byte, and one that completes the WebSocket handshake and then reads nothing (so
// it never answers a close). Writes "ready" on `report` once both are connected, then waits to be
// killed.
pid_t start_stalling_clients(const Station& station, int report) {
  const std::string netns = "/proc/" + std::to_string(station.redis_pids.at(0)) + "/ns/net";
  const std::string upgrade =
      dcf::testing::station::live_log_upgrade(station.inside(VOLATILE_SOCK));
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    ::_exit(1);
  }
  const auto connect_live_log = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8765);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
  };
  int silent = -1;
  int not_reading = -1;
  const bool connected = dcf::testing::wait_until(
      [&] {
        silent = silent >= 0 ? silent : connect_live_log();
        not_reading = not_reading >= 0 ? not_reading : connect_live_log();
        return silent >= 0 && not_reading >= 0;
      },
      PATIENCE);
  std::string answer;
  if (connected && ::write(not_reading, upgrade.data(), upgrade.size()) ==
                       static_cast<ssize_t>(upgrade.size())) {
    char buf[512];
    ssize_t n = 0;
    while (answer.find("\r\n\r\n") == std::string::npos &&
           (n = ::read(not_reading, buf, sizeof buf)) > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (answer.find(" 101 ") == std::string::npos) {
    ::_exit(2);
  }
  [[maybe_unused]] auto written = ::write(report, "ready", 5);
  for (;;) {
    ::pause();
  }
}

TEST(SupervisorProgramStalledClients, InterruptStopsInOrderWhileLiveLogClientsStall) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Running WebSocketServer process")) << station.output;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t clients = start_stalling_clients(station, report[1]);
  ::close(report[1]);
  char ready[5] = {};
  const bool connected = ::read(report[0], ready, sizeof ready) == 5;
  ::close(report[0]);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(station.wait_for_output("Handling websocket 127.0.0.1:")) << station.output;
  // The live-log server may take clients before the supervisor has its stop handlers; an earlier
  // SIGINT is the start-up's keyboard interrupt, not the orderly stop this test is about.
  ASSERT_TRUE(station.wait_for_output(HANDLERS_IN_PLACE)) << station.output;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGINT), 0);
  const int status = station.wait();
  dcf::testing::signal_process(clients, SIGKILL);
  ::waitpid(clients, nullptr, 0);
  EXPECT_EQ(status, 0) << station.output;
  for (std::size_t at :
       positions(station.output, {"Received SIGINT. Stopping VA Virired gracefully",
                                  "WebSocketServer process finished", "All processes have stopped",
                                  "LogWriter process finished"})) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
}

// Whether some line of the output was written by `logger` and holds `text`.
bool has_line(const std::string& output, const std::string& logger, const std::string& text) {
  const std::string tag = "][" + logger + "][";
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Reads output until `logger` has written a line holding `text`.
bool wait_for_line(Station& station, const std::string& logger, const std::string& text) {
  const auto deadline = Clock::now() + PATIENCE;
  while (!has_line(station.output, logger, text)) {
    if (Clock::now() > deadline || !station.read_some()) {
      return false;
    }
  }
  return true;
}

// The process id in a line of the log ("<time> [<pid>][LEVEL][logger]..."); -1 for none.
// The log writer and the live-log server killed: each is started again; the new log writer
// writes what was logged meanwhile, answers the stop last, and the new live-log server serves.
TEST(SupervisorProgramRestart, AKilledLogWriterAndLiveLogServerAreStartedAgain) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::pair<std::string, std::string>> children = {
      {"LogWriter", "log_writer"}, {"WebSocketServer", "websocket_server"}};
  std::vector<std::string> ended;
  for (const auto& [type, name] : children) {
    const std::string running = "Running " + type + " process";
    ASSERT_TRUE(station.wait_for_output(running)) << station.output;
    const pid_t pid = pid_of_line(station.output, "", running);
    ASSERT_GT(pid, 0) << station.output;
    ASSERT_EQ(dcf::testing::signal_process(pid, SIGKILL), 0);
    ended.push_back(type + " process " + name + "(" + std::to_string(pid) +
                    ") ended unexpectedly with exit code -9 (SIGKILL)");
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(wait_for_line(station, "__main__", ended[i])) << station.output;
    const std::string running = "Running " + children[i].first + " process";
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      station.read_some();
      return occurrences(station.output, running) >= 2;
    })) << station.output;
  }
  // The new live-log server takes clients.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t clients = start_stalling_clients(station, report[1]);
  ::close(report[1]);
  char ready[5] = {};
  const bool connected = ::read(report[0], ready, sizeof ready) == 5;
  ::close(report[0]);
  dcf::testing::signal_process(clients, SIGKILL);
  ::waitpid(clients, nullptr, 0);
  EXPECT_TRUE(connected);

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  for (std::size_t at : positions(
           station.output, {"Received SIGTERM. Stopping VA Virired",
                            "WebSocketServer process finished", "All processes have stopped",
                            "Received SIGUSR1. Stopping process", "LogWriter process finished"})) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  // The new log writer wrote the lines logged while there was none, and the stop.
  std::string archived;
  for (const auto& entry : fs::directory_iterator(station.inside("/home/pi/logs"))) {
    archived += dcf::testing::gunzip(entry.path());
  }
  for (const std::string& line : {ended[0], std::string("All processes have stopped")}) {
    EXPECT_NE(archived.find(line), std::string::npos) << line << "\n" << archived;
  }
}

// The charging process of a connector in the emulator: the emulated power stage and the
// simulated module.
class SupervisorProgramEvse : public ::testing::TestWithParam<int> {};

TEST_P(SupervisorProgramEvse, TheConnectorReachesIdleAndStopsInOrder) {
  const int sig = GetParam();
  dcf::testing::DeviceSimulator devices({"comm_module", "mfrc522"});
  Station station;
  Layout layout;
  layout.sim_dir = devices.dir();
  layout.log_level =
      R"({"default": 20, "loggers": [{"name": "__main__", "level": 10}, {"name": "Evse-0", "level": 10}]})";
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for_line(station, "Evse-0", "Running Evse process")) << station.output;
  ASSERT_TRUE(wait_for_line(station, "Evse-0", "Switching to state TIdle")) << station.output;
  // The idle state's first pass opens the connector's authorisation request.
  std::string exists;
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    exists = redis(station.inside(VOLATILE_SOCK), {"EXISTS", "auth:req-0"});
    return exists == ":1\r\n";
  })) << exists;
  EXPECT_FALSE(has_line(station.output, "Evse-0", "Unexpected VA virired error")) << station.output;
  // The connector answers on its own command channels.
  const std::string uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string answer = command_api_answer(
      station.inside(VOLATILE_SOCK),
      R"({"class": "GetChargerState", "timestamp": 1.0, "uuid": ")" + uuid + R"("})", uuid,
      "evse_command_req-0", "evse_command_res-0:" + uuid);
  EXPECT_NE(answer.find(R"("error": null)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("data": "TIdle"})"), std::string::npos) << answer;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), sig), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  const std::vector<std::string> order = {
      "Sending SIGTERM to process Evse ...",
      "Received SIGTERM. Stopping process gracefully ...",
      "Evse process finished",
      "All processes have stopped",
      "Sending 'SIGUSR1' to log writer process",
      "LogWriter process finished",
  };
  for (std::size_t at : positions(station.output, order)) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  EXPECT_TRUE(has_line(station.output, "Evse-0", "Evse process finished")) << station.output;
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SupervisorProgramEvse, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// --- Whole charges: the real program with the simulated car on the simulated module, the
// simulated reader and the emulated power stage ---

constexpr const char* CARD = "04a23b1c";
// The flag sets' channel, as the test's subscription receives it.
constexpr const char* FLAG_CHANGE = "whitebeet-flag-change";

// The log's LED commands in order: "<LedColor.CYAN: 2> - <LedPattern.ON: 0> - 5".
std::vector<std::string> led_commands(const std::string& output) {
  const std::string tag = "Setting LED's ";
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(tag);
    if (at != std::string::npos) {
      std::string command = line.substr(at + tag.size());
      const std::string colour_end = "\x1b[0m";
      if (command.size() >= colour_end.size() &&
          command.compare(command.size() - colour_end.size(), colour_end.size(), colour_end) == 0) {
        command.resize(command.size() - colour_end.size());
      }
      found.push_back(command);
    }
  }
  return found;
}

// What a whole-charge test adds to the station's layout.
struct ChargeOptions {
  std::vector<std::pair<std::string, std::string>> stored = {};
  bool board = false;  // development environment: the real power-stage link to the board
  std::vector<std::pair<std::string, std::string>> env = {};
  // A second connector with its own module, where the car is; connector 0 stays without one.
  bool car_on_second_connector = false;
};

// The fields of a saved charge record, in their order.
const std::vector<std::string> RECORD_FIELDS = {
    "start", "end", "energy", "cp_state", "session_id", "evcc_id", "initial_soc", "final_soc"};

// One connector in the emulator environment, its device simulator running the module with the
// car, the reader and, when asked, the power-stage board. A registered card is in the store and
// the reader keeps its gain (no calibration that could miss the card). The car's scenario is
// loaded once the connector is idle, so that the station's start takes none of its time.
class WholeCharge : public ::testing::Test {
 protected:
  void start(const std::string& scenario, ChargeOptions options = {}) {
    std::vector<std::string> models = {"comm_module", "mfrc522"};
    Layout layout;
    if (options.board) {
      models.insert(models.begin(), "stm32");
      layout.environment = "development";
    }
    if (options.car_on_second_connector) {
      // Connector 1's module on SPI 1.1 with its own lines, as the static file has it.
      models.push_back("comm_module:bus=1,device=1,rx_ready=6,tx_pending=19,alt_cs=20,reset=21");
      layout.static_cfg = "config_static_two_connectors.cfg";
      car_module = "comm_module#1";
    }
    devices = std::make_unique<dcf::testing::DeviceSimulator>(models);
    layout.sim_dir = devices->dir();
    layout.stored = {{"cfg:RFID.antenna_gain", "4"}};
    layout.stored.insert(layout.stored.end(), options.stored.begin(), options.stored.end());
    layout.env = options.env;
    started_with = layout;
    start_station(station, {}, layout);
    ASSERT_FALSE(HasFatalFailure());
    redis(persistent(), {"HSET", std::string("registered_rfid:") + CARD, "tag_id", CARD, "tag_name",
                         "Test card", "reg_timestamp", "2024-05-01 10:20:30"});
    ASSERT_TRUE(wait_for_line(station, "Evse-0", "Switching to state TIdle")) << station.output;
    if (options.car_on_second_connector) {
      ASSERT_TRUE(wait_for_line(station, "Evse-1", "Switching to state TIdle")) << station.output;
    }
    subscribe_flags();
    load_car(scenario);
  }

  // A car of sim/cars by name, or a scenario file by its absolute path.
  void load_car(const std::string& scenario) {
    devices->control({"model", car_module, "car", "scenario",
                      scenario.front() == '/'
                          ? scenario
                          : std::string(DCF_SOURCE_DIR) + "/sim/cars/" + scenario + ".json"});
  }
  // The car is unplugged (its session over, or not begun).
  bool car_unplugged() {
    return until([&] {
      return devices->control({"model", car_module, "car", "state"}).find("plugged 0") !=
             std::string::npos;
    });
  }

  // The saved record of the car's session: every field there, none null, its session's own;
  // its energy within `tolerance` (a share) of the car's own count, and the energy of the car's
  // largest update gap at the largest power offered: the two counts differ at the edges of the
  // transfer (the station holds each sample until the next, the car averages the updates it
  // receives), by up to about one gap at full power, and gaps grow on a busy machine.
  void expect_complete_record(const dcf::toolbox::Json& car, double tolerance) {
    const std::string key = "charge-0:" + car["session_id"].get<std::string>();
    ASSERT_TRUE(until([&] { return !hget(persistent(), key, "energy").empty(); })) << key;
    for (const std::string& field : RECORD_FIELDS) {
      const std::string value = hget(persistent(), key, field);
      EXPECT_FALSE(value.empty() || value == "null") << key << " " << field;
    }
    EXPECT_EQ(hget(persistent(), key, "session_id"), car["session_id"]);
    // In the history's index by its start (UTC), as the history's pages read it.
    std::tm start{};
    ASSERT_NE(::strptime(hget(persistent(), key, "start").c_str(), "%Y-%m-%d %H:%M:%S", &start),
              nullptr);
    EXPECT_EQ(
        bulk_text(redis(persistent(), {"ZSCORE", std::string(dcf::system::CHARGE_INDEX_KEY), key})),
        std::to_string(dcf::platform::utc_instant(start).time_since_epoch().count()))
        << key;
    const double energy = std::stod(hget(persistent(), key, "energy"));
    const double counted = car["energy_wh"].get<double>();
    const double edges = car["limits"]["max_power"].at(1).get<double>() *
                         car["largest_gap_ms"].get<double>() / 1000 / 3600;
    EXPECT_NEAR(energy, counted, tolerance * counted + edges) << key << " " << car.dump();
  }
  // The end-of-charge messages queued for the cloud.
  std::vector<std::string> end_messages() {
    std::vector<std::string> found;
    const std::string reply = redis(persistent(), {"LRANGE", "cloud_iot-0:backlog", "0", "-1"});
    std::size_t at = 0;
    while ((at = reply.find("\r\n$", at)) != std::string::npos) {
      at += 3;
      const std::size_t header_end = reply.find("\r\n", at);
      const std::size_t size = std::stoul(reply.substr(at, header_end - at));
      std::string item = reply.substr(header_end + 2, size);
      if (item.find("EndChargeCommand") != std::string::npos) {
        found.push_back(std::move(item));
      }
      at = header_end + 2 + size;
    }
    return found;
  }

  ~WholeCharge() override {
    if (flags_fd >= 0) {
      ::close(flags_fd);
    }
  }

  std::string volatile_sock() const { return station.inside(VOLATILE_SOCK); }
  std::string persistent() const { return station.inside(PERSISTENT_SOCK); }
  std::string get(const std::string& key) {
    return bulk_text(redis(volatile_sock(), {"GET", key}));
  }
  std::string hget(const std::string& socket, const std::string& key, const std::string& field) {
    return bulk_text(redis(socket, {"HGET", key, field}));
  }

  // Reads the program's output (and the flag sets) until `done` holds; false when it did not
  // within the patience or the output ended.
  bool until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + PATIENCE;
    while (!done()) {
      drain_flags();
      if (Clock::now() > deadline || !station.read_some()) {
        return false;
      }
    }
    return true;
  }
  bool line(const std::string& text) { return wait_for_line(station, "Evse-0", text); }
  // Waits until `text` has appeared n times in the output.
  bool nth_line(const std::string& text, std::size_t n) {
    return until([&] { return occurrences(station.output, text) >= n; });
  }

  // The car's finished sessions.
  std::vector<dcf::toolbox::Json> summaries() {
    std::vector<dcf::toolbox::Json> found;
    std::istringstream lines(devices->control({"model", car_module, "car", "summary"}));
    for (std::string text; std::getline(lines, text);) {
      if (!text.empty()) {
        found.push_back(dcf::toolbox::parse_json(text));
      }
    }
    return found;
  }
  // The car (in the device simulator) may end its session after the program has ended.
  bool wait_summaries(std::size_t n) {
    const auto ended = [&] { return summaries().size() >= n; };
    return until(ended) || dcf::testing::wait_until(ended, PATIENCE);
  }

  // What the board was written since the start, oldest first.
  struct BoardWrite {
    double stamp;  // CLOCK_MONOTONIC s, the clock of the test's steady_clock
    std::string reg;
    int value;
  };
  std::vector<BoardWrite> board_writes() const {
    std::vector<BoardWrite> found;
    std::istringstream lines(devices->control({"model", "stm32", "writes"}));
    BoardWrite write;
    while (lines >> write.stamp >> write.reg >> write.value) {
      found.push_back(write);
    }
    return found;
  }
  // The connector meter's lifelong register, Wh.
  double meter_register() {
    const std::string text = hget(persistent(), "meter-0", "energy");
    return text.empty() ? 0.0 : std::stod(text);
  }

  // The meter's present values equal these, as the hash holds them.
  bool meter_at(const std::string& voltage, const std::string& amperage) {
    return until([&] {
      return hget(volatile_sock(), "meter-0", "voltage") == voltage &&
             hget(volatile_sock(), "meter-0", "amperage") == amperage;
    });
  }

  void expect_orderly_stop() {
    ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
    EXPECT_EQ(station.wait(), 0) << station.output;
    EXPECT_TRUE(has_line(station.output, "Evse-0", "Evse process finished")) << station.output;
  }

  // The lines appear in this order (a line found only before the one ahead of it is missing).
  void expect_in_order(const std::vector<std::string>& lines) {
    const std::vector<std::size_t> found = positions(station.output, lines);
    std::string missing;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (found[i] == std::string::npos) {
        missing += lines[i] + "\n";
      }
    }
    EXPECT_EQ(missing, "") << station.output;
  }

  std::unique_ptr<dcf::testing::DeviceSimulator> devices;
  std::string car_module = "comm_module";  // the device simulator's model with the car
  Station station;
  Layout started_with;
  int flags_fd = -1;
  std::string flag_sets;  // what the subscription received, raw

 private:
  void subscribe_flags() {
    flags_fd = connect_unix(volatile_sock());
    ASSERT_GE(flags_fd, 0);
    const std::string channel = FLAG_CHANGE;
    const std::string subscribe =
        "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n";
    ASSERT_EQ(::write(flags_fd, subscribe.data(), subscribe.size()),
              static_cast<ssize_t>(subscribe.size()));
    ASSERT_TRUE(until([&] { return flag_sets.find(":1\r\n") != std::string::npos; }));
  }
  void drain_flags() {
    if (flags_fd < 0) {
      return;
    }
    char buf[8192];
    pollfd pfd{flags_fd, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0) {
      const ssize_t n = ::read(flags_fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      flag_sets.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST_F(WholeCharge, ANormalChargeRunsFromPlugInToUnplug) {
  start("normal");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  // The card presented when the car asked is bound to the connector's request.
  EXPECT_TRUE(until([&] {
    return get("auth:req-0").find(std::string(R"("tag_id": ")") + CARD + "\"") != std::string::npos;
  })) << get("auth:req-0");
  // The car asks the 50 A that the station's 20 kW allow at 400 V, and gets them.
  EXPECT_TRUE(meter_at("400.0", "50.0")) << station.output;
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  EXPECT_EQ(hget(volatile_sock(), "meter-0", "voltage"), "0.0");
  EXPECT_EQ(hget(volatile_sock(), "meter-0", "amperage"), "0.0");
  // Back in idle, the request is opened anew, with no card.
  ASSERT_TRUE(nth_line("Switching to state TIdle", 2)) << station.output;
  EXPECT_TRUE(until([&] {
    return get("auth:req-0").find(R"("rfid_transaction": null)") != std::string::npos;
  })) << get("auth:req-0");

  std::vector<std::string> walk = state_walk(0, 17);
  walk.push_back("Restarting charge. Normal charge completed");
  expect_in_order(walk);

  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json car = summaries().at(0);
  // It ended on its own stop, every limit kept: a gap in the station's updates would have ended
  // it (error 23), a delivery above its request or the offer as an overshoot.
  EXPECT_EQ(car["ended"], "target_soc") << car.dump();
  EXPECT_LT(car["largest_gap_ms"].get<double>(), 500.0) << car.dump();
  EXPECT_EQ(car["broken_limits"], dcf::toolbox::Json::array()) << car.dump();
  EXPECT_EQ(car["largest_above_demand"]["current"], 0.0) << car.dump();
  // The record counts what the car counted, within 0.2 % and one update gap at full power.
  expect_complete_record(car, 0.002);
  const std::string record = "charge-0:" + car["session_id"].get<std::string>();
  EXPECT_EQ(hget(persistent(), record, "evcc_id"), "0a0b0c0d0e0f");
  EXPECT_EQ(hget(persistent(), record, "initial_soc"), "50");
  // The last SoC the car reported, in whole percent: its count may have passed the next whole
  // percent between its last report and its stop.
  EXPECT_NEAR(std::stod(hget(persistent(), record, "final_soc")),
              std::floor(car["last_soc"].get<double>()), 1.0);

  // Each LED command is sent once per change: waiting, the card read, charging with the SoC,
  // finished, waiting again.
  const std::string waiting = "<LedColor.CYAN: 2> - <LedPattern.ON: 0> - 5";
  EXPECT_TRUE(until([&] { return occurrences(station.output, waiting) >= 2; }));
  const std::vector<std::string> leds = led_commands(station.output);
  for (std::size_t i = 1; i < leds.size(); ++i) {
    EXPECT_NE(leds[i], leds[i - 1]) << i;
  }
  const std::string charging = "<LedColor.BLUE: 4> - <LedPattern.CHARGE: 2> - ";
  expect_in_order({waiting, "<LedColor.GREEN: 1> - <LedPattern.BLINK: 1> - 1", charging,
                   "<LedColor.GREEN: 1> - <LedPattern.ON: 0> - 0", waiting});
  // The charging display follows the SoC up from the car's first report to its last.
  int shown = 50;
  for (const std::string& command : leds) {
    if (command.rfind(charging, 0) == 0) {
      const int soc = std::stoi(command.substr(charging.size()));
      EXPECT_GE(soc, shown) << command;
      EXPECT_LE(soc, 80) << command;
      shown = soc;
    }
  }
  expect_orderly_stop();
}

// The station ends the charge: the car's SoC reaching the connector's maximum, or the bound card
// presented again; either way the car then ends its session normally.
struct StationStop {
  const char* name;
  const char* scenario;
  std::vector<std::pair<std::string, std::string>> stored;
  const char* line;
};

class WholeChargeStationStop : public WholeCharge,
                               public ::testing::WithParamInterface<StationStop> {};

TEST_P(WholeChargeStationStop, TheCarEndsNormallyOnTheStationsStop) {
  start(GetParam().scenario, {GetParam().stored});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for_line(station, "CheckStopConditionsThread", GetParam().line))
      << station.output;
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  std::vector<std::string> walk = state_walk(10, 17);
  walk.insert(walk.begin() + 1, GetParam().line);
  walk.push_back("Restarting charge. Normal charge completed");
  expect_in_order(walk);
  ASSERT_TRUE(wait_summaries(1));
  EXPECT_EQ(summaries().at(0)["ended"], "station_notification") << summaries().at(0).dump();
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WholeChargeStationStop,
    ::testing::Values(
        StationStop{"MaxSoc",
                    "normal",
                    {{"cfg:BASIC0.max_soc", "60"}},
                    "Max soc reached. Stopping charge ..."},
        StationStop{"CardAgain", "card_stop", {}, "Charge is not authorized. Stopping charge ..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The car's emergency: its session stopped before it asked to stop, or its pilot in E.
struct EvEmergency {
  const char* name;
  const char* scenario;
  const char* reason;
};

class WholeChargeEvEmergency : public WholeCharge,
                               public ::testing::WithParamInterface<EvEmergency> {};

TEST_P(WholeChargeEvEmergency, TheStationEndsTheSessionAsAnEvEmergency) {
  start(GetParam().scenario);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Restarting charge. EV emergency stop completed")) << station.output;
  expect_in_order({"Switching to state T10",
                   std::string("Detected EV emergency condition. ") + GetParam().reason,
                   "Switching to state T18", "Switching to state T25",
                   "Restarting charge. EV emergency stop completed"});
  // The LED controller follows the emergency flag on its own thread, every half second, beside
  // the state walk. The flag stands from the detection until the module's soft reset clears it,
  // two seconds into the return to idle: the red command comes in that span, before or after the
  // restart line.
  const std::string red = "<LedColor.RED: 6> - <LedPattern.BLINK: 1> - 5";
  EXPECT_TRUE(until([&] { return station.output.find(red) != std::string::npos; }));
  expect_in_order({std::string("Detected EV emergency condition. ") + GetParam().reason, red});
  ASSERT_TRUE(wait_summaries(1));
  const std::string record = "charge-0:" + summaries().at(0)["session_id"].get<std::string>();
  EXPECT_TRUE(until([&] { return !hget(persistent(), record, "energy").empty(); }));
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Emergencies, WholeChargeEvEmergency,
    ::testing::Values(EvEmergency{"SessionStop", "ev_session_stop",
                                  "Unexpected 'Stop Session' message received"},
                      EvEmergency{"PilotE", "ev_pilot_e", "CP pilot in faulty state "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WholeCharge, AnUnplugDuringCurrentDemandIsAnEvseEmergency) {
  start("unplug");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Restarting charge. EVSE emergency stop completed")) << station.output;
  expect_in_order({"Switching to state T10", "Hose unplugged unexpectedly",
                   "Switching to state T26", "Switching to state T34",
                   "Restarting charge. EVSE emergency stop completed"});
  EXPECT_TRUE(until([&] { return flag_sets.find(R"("status": 5)") != std::string::npos; }))
      << flag_sets;
  expect_orderly_stop();
}

// --- The output within the station's offer, at 0 A on every emergency and on a silent module
// (the development environment: the real power-stage link to the simulated board) ---

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A car that asks 100 A at 400 V whatever the station offers: 50 A (its 20 kW there). Every
// current the board was given keeps to the offer, and the car, given less than it asked, ends
// normally with nothing delivered above its request or the offer.
TEST_F(WholeCharge, TheBoardNeverGetsACurrentAboveTheStationsOffer) {
  start("over_ask", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  int highest = 0;
  for (const BoardWrite& write : board_writes()) {
    if (write.reg == "current_set") {
      EXPECT_LE(write.value, 500) << "at " << write.stamp;  // deciamperes
      highest = std::max(highest, write.value);
    }
  }
  EXPECT_EQ(highest, 500);
  EXPECT_TRUE(has_line(station.output, "MessageProcessThread",
                       "Car amperage requested 100A too high for present voltage 400.0V. "
                       "Exceeding 20000W limit."))
      << station.output;
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json car = summaries().at(0);
  EXPECT_EQ(car["ended"], "target_soc") << car.dump();
  EXPECT_EQ(car["broken_limits"], dcf::toolbox::Json::array()) << car.dump();
  EXPECT_EQ(car["largest_above_demand"]["current"], 0.0) << car.dump();
  // Over the real link too the record counts what the car counted, within 0.2 %.
  expect_complete_record(car, 0.002);
  expect_orderly_stop();
}

// An emergency of the car or of the station during current demand: the board is at 0 A before
// it gets the emergency's state code.
struct EmergencyAtZero {
  const char* name;
  const char* scenario;
  int code;
  const char* end;
};

class WholeChargeEmergencyAtZero : public WholeCharge,
                                   public ::testing::WithParamInterface<EmergencyAtZero> {};

TEST_P(WholeChargeEmergencyAtZero, TheBoardIsAtZeroBeforeTheEmergencyCode) {
  start(GetParam().scenario, {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line(GetParam().end)) << station.output;
  std::optional<int> current;  // the last current set before the code
  int highest = 0;
  bool coded = false;
  for (const BoardWrite& write : board_writes()) {
    if (write.reg == "state" && write.value == GetParam().code) {
      coded = true;
      break;
    }
    if (write.reg == "current_set") {
      current = write.value;
      highest = std::max(highest, write.value);
    }
  }
  ASSERT_TRUE(coded) << devices->control({"model", "stm32", "writes"});
  EXPECT_EQ(highest, 500);  // it was charging
  EXPECT_EQ(current, 0) << devices->control({"model", "stm32", "writes"});
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Emergencies, WholeChargeEmergencyAtZero,
    ::testing::Values(EmergencyAtZero{"Car", "ev_pilot_e", 18,
                                      "Restarting charge. EV emergency stop completed"},
                      EmergencyAtZero{"Station", "unplug", 26,
                                      "Restarting charge. EVSE emergency stop completed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The module's link stuck in current demand (the module never ready again): the station sees
// its module silent and raises its own emergency; the board is at 0 A within a second of the
// link's last chance, and the meter counts nothing more. Once the link works again the connector
// returns to idle through its reset.
TEST_F(WholeCharge, AModuleLinkStuckInCurrentDemandIsAStationEmergencyAtZeroAmperes) {
  start("normal", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  const double stuck_at = monotonic_seconds();
  devices->control({"model", "comm_module", "rx_ready", "stuck"});
  ASSERT_TRUE(wait_for_line(station, "EmergencyStopThread",
                            "Detected EVSE emergency condition. Communication module silent"))
      << station.output;
  std::optional<double> zero_at;
  ASSERT_TRUE(until([&] {
    for (const BoardWrite& write : board_writes()) {
      if (write.stamp > stuck_at && write.reg == "current_set" && write.value == 0) {
        zero_at = write.stamp;
        return true;
      }
    }
    return false;
  }));
  EXPECT_LE(*zero_at - stuck_at, 1.0);
  ASSERT_TRUE(line("Switching to state T34")) << station.output;
  ASSERT_TRUE(meter_at("0.0", "0.0")) << station.output;
  const double counted = meter_register();

  devices->control({"model", "comm_module", "rx_ready", "free"});
  ASSERT_TRUE(nth_line("Switching to state TIdle", 2)) << station.output;
  expect_in_order({"Switching to state T10", "Communication module silent",
                   "Switching to state T26", "Switching to state T34", "Switching to state TIdle"});
  // Not a watt-hour more: a second at the car's 100 A would have counted 11 Wh.
  EXPECT_NEAR(meter_register(), counted, 1.0);
  for (const BoardWrite& write : board_writes()) {
    if (write.stamp > *zero_at && write.reg == "current_set") {
      EXPECT_EQ(write.value, 0) << "at " << write.stamp;
    }
  }
  expect_orderly_stop();
}

// One answer of the module lost to a bad checksum in current demand, the DC update's or a pilot
// reading's: it is warned about and sent again, and the charge ends normally.
struct LostAnswer {
  const char* name;
  const char* mod_id;
  const char* sub_id;
};

class WholeChargeLostAnswer : public WholeCharge,
                              public ::testing::WithParamInterface<LostAnswer> {};

TEST_P(WholeChargeLostAnswer, TheChargeEndsNormally) {
  start("normal");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  devices->control(
      {"model", "comm_module", "answer", GetParam().mod_id, GetParam().sub_id, "bad_checksum"});
  ASSERT_TRUE(
      wait_for_line(station, "FrameBacklog", "Frame dropped on the module link: wrong checksum"))
      << station.output;
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json car = summaries().at(0);
  EXPECT_EQ(car["ended"], "target_soc") << car.dump();
  EXPECT_LT(car["largest_gap_ms"].get<double>(), 500.0) << car.dump();
  EXPECT_FALSE(has_line(station.output, "EmergencyStopThread", "emergency condition"))
      << station.output;
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, WholeChargeLostAnswer,
                         ::testing::Values(LostAnswer{"DcUpdate", "0x27", "0x63"},
                                           LostAnswer{"PilotReading", "0x29", "0x4b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every hash whose key matches `pattern`, one line each: its fields and values joined by "|".
std::string hashes(const std::string& socket, const std::string& pattern) {
  return bulk_text(redis(socket, {"EVAL",
                                  "local out = '' for _, k in ipairs(redis.call('KEYS', ARGV[1])) "
                                  "do out = out .. table.concat(redis.call('HGETALL', k), '|') .. "
                                  "'\\n' end return out",
                                  "0", pattern}));
}

// The station in the development environment: the real power-stage link to the simulated
// board, whose emergency button is pressed during current demand and released again.
TEST_F(WholeCharge, TheEmergencyButtonDuringCurrentDemandIsAnEvseEmergency) {
  start("normal", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  devices->control({"model", "stm32", "set", "alarms", "0000000000000020"});
  EXPECT_TRUE(until([&] { return get("dynamic_cfg:BASIC0.emergency_button") == "1"; }))
      << get("dynamic_cfg:BASIC0.emergency_button");
  ASSERT_TRUE(line("Switching to state T34")) << station.output;
  EXPECT_TRUE(until([&] {
    return hashes(persistent(), "error:0:*").find("STM32-EMERGENCY_BUTTON_ALARM") !=
           std::string::npos;
  })) << hashes(persistent(), "error:0:*");
  // The stage leaves its emergency state once the button is released.
  devices->control({"model", "stm32", "set", "alarms", "0000000000000000"});
  ASSERT_TRUE(line("Restarting charge. EVSE emergency stop completed")) << station.output;
  expect_in_order({"Switching to state T10", "Detected EVSE emergency condition. STM32 alarm",
                   "Switching to state T26", "Switching to state T34",
                   "Restarting charge. EVSE emergency stop completed"});
  EXPECT_NE(flag_sets.find(R"("status": 5)"), std::string::npos) << flag_sets;
  // The fault record is resolved.
  const std::string faults = hashes(persistent(), "error:0:*");
  const std::size_t at = faults.find("STM32-EMERGENCY_BUTTON_ALARM");
  ASSERT_NE(at, std::string::npos) << faults;
  const std::size_t begin =
      faults.rfind('\n', at) == std::string::npos ? 0 : faults.rfind('\n', at);
  const std::string record = faults.substr(begin, faults.find('\n', at) - begin);
  EXPECT_NE(record.find("resolution_timestamp|2"), std::string::npos) << record;
  expect_orderly_stop();
}

TEST_F(WholeCharge, TwoSessionsBackToBackEachHaveTheirRecord) {
  start("two_sessions");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(nth_line("Restarting charge. Normal charge completed", 1)) << station.output;
  // The second session's live record is its own from its start.
  ASSERT_TRUE(wait_summaries(1));
  const std::string first = summaries().at(0)["session_id"].get<std::string>();
  EXPECT_TRUE(until([&] {
    const std::string live = hget(volatile_sock(), "charge-0:current", "session_id");
    return !live.empty() && live != first;
  }));
  ASSERT_TRUE(nth_line("Restarting charge. Normal charge completed", 2)) << station.output;
  // The message counts start afresh: the first session's stop notification, still counted in
  // the second, would make that one an emergency of the car.
  EXPECT_FALSE(has_line(station.output, "EmergencyStopThread", "Detected EV emergency condition"))
      << station.output;
  ASSERT_TRUE(wait_summaries(2));
  const std::vector<dcf::toolbox::Json> cars = summaries();
  EXPECT_NE(cars[0]["session_id"], cars[1]["session_id"]);
  for (const dcf::toolbox::Json& car : cars) {
    EXPECT_EQ(car["ended"], "duration") << car.dump();
    EXPECT_EQ(car["broken_limits"], dcf::toolbox::Json::array()) << car.dump();
    EXPECT_EQ(car["largest_above_demand"]["current"], 0.0) << car.dump();
    const std::string record = "charge-0:" + car["session_id"].get<std::string>();
    EXPECT_EQ(hget(persistent(), record, "session_id"), car["session_id"]) << record;
    EXPECT_EQ(hget(persistent(), record, "initial_soc"),
              std::to_string(static_cast<int>(car["first_soc"].get<double>())))
        << record;
    // Each record counts its own session's energy only.
    const double energy = std::stod(hget(persistent(), record, "energy"));
    EXPECT_NEAR(energy, car["energy_wh"].get<double>(), 0.02 * car["energy_wh"].get<double>())
        << record;
  }
  expect_orderly_stop();
}

// The persistent server's hash writes to keys matching a pattern, as keyspace notifications.
class HashWrites {
 public:
  HashWrites(const std::string& socket, const std::string& pattern) {
    redis(socket, {"CONFIG", "SET", "notify-keyspace-events", "Kh"});
    _fd = connect_unix(socket);
    const std::string channel = "__keyspace@0__:" + pattern;
    const std::string request =
        "*2\r\n$10\r\nPSUBSCRIBE\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n";
    if (_fd >= 0 &&
        ::write(_fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      _subscribed = read_until(":1\r\n");
    }
  }
  ~HashWrites() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  HashWrites(const HashWrites&) = delete;
  HashWrites& operator=(const HashWrites&) = delete;

  bool subscribed() const { return _subscribed; }
  // Waits for the first write, draining the station's output meanwhile; the monotonic time (s)
  // at which the test saw it, none within the patience.
  std::optional<double> first_write(Station& station) {
    if (read_until("pmessage")) {
      return monotonic_seconds();
    }
    const auto deadline = Clock::now() + PATIENCE;
    while (Clock::now() < deadline) {
      pollfd fds[2] = {{_fd, POLLIN, 0}, {station.out, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) {
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        station.read_some();
      }
      if ((fds[0].revents & POLLIN) != 0 && read_until("pmessage")) {
        return monotonic_seconds();
      }
    }
    return std::nullopt;
  }

 private:
  // Reads what is there (waiting up to 1 s for the first byte) until `text` has come.
  bool read_until(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (_received.find(text) == std::string::npos) {
      pollfd pfd{_fd, POLLIN, 0};
      if (Clock::now() > deadline || ::poll(&pfd, 1, 10) < 0) {
        return false;
      }
      char buf[4096];
      if ((pfd.revents & POLLIN) != 0) {
        const ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n <= 0) {
          return false;
        }
        _received.append(buf, static_cast<std::size_t>(n));
      }
    }
    _received.erase(0, _received.find(text) + text.size());
    return true;
  }
  static double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  }

  int _fd = -1;
  bool _subscribed = false;
  std::string _received;
};

// SIGTERM during current demand, over the real link to the board: the output at 0 A first, then
// the charge closed as every end closes it (its record saved, its end message queued), and the
// program ends with 0.
TEST_F(WholeCharge, SigtermDuringCurrentDemandClosesTheChargeAfterTheOutputIsAtZero) {
  start("normal", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  // A third of the session's energy first.
  ASSERT_TRUE(until([&] {
    const std::string energy = hget(volatile_sock(), "charge-0:current", "energy");
    return !energy.empty() && std::stod(energy) >= 20.0;
  }));
  HashWrites saves(persistent(), "charge-0:*");
  ASSERT_TRUE(saves.subscribed());
  const double signalled_at =
      std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  const std::optional<double> saved_at = saves.first_write(station);
  EXPECT_EQ(station.wait(), 0) << station.output;
  ASSERT_TRUE(saved_at) << station.output;

  // The board's current was 0 before the record was written, and stayed there.
  std::optional<double> zero_at;
  for (const BoardWrite& write : board_writes()) {
    if (write.stamp > signalled_at && write.reg == "current_set") {
      if (!zero_at) {
        EXPECT_EQ(write.value, 0) << "at " << write.stamp;
        zero_at = write.stamp;
      }
      EXPECT_EQ(write.value, 0) << "at " << write.stamp;
    }
  }
  ASSERT_TRUE(zero_at) << devices->control({"model", "stm32", "writes"});
  EXPECT_LT(*zero_at, *saved_at);

  ASSERT_TRUE(wait_summaries(1));
  expect_complete_record(summaries().at(0), 0.01);
  EXPECT_EQ(end_messages().size(), 1U);
  EXPECT_EQ(occurrences(station.output, "Charger stopped after delivering"), 1U);
  expect_in_order({"Received SIGTERM. Stopping process gracefully ...",
                   "Charger stopped after delivering", "Evse process finished",
                   "All processes have stopped"});
}

// The whole station killed during current demand, its charging process first (no orderly stop
// for either): at its next start the charging process finds the session its predecessor left
// open and saves it as ended, with what it had counted.
TEST_F(WholeCharge, AStationKilledDuringCurrentDemandSavesTheSessionAtItsNextStart) {
  start("normal");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  const pid_t evse = pid_of_line(station.output, "Evse-0", "Running Evse process");
  ASSERT_GT(evse, 0);
  ASSERT_EQ(dcf::testing::signal_process(evse, SIGKILL), 0);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGKILL), 0);
  EXPECT_EQ(station.wait(), 128 + SIGKILL);
  // The test, the subreaper, collects the charging process.
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] {
        return ::waitpid(evse, nullptr, WNOHANG) == evse ||
               dcf::testing::signal_process(evse, 0) != 0;
      },
      PATIENCE));
  const std::string counted = hget(volatile_sock(), "charge-0:current", "energy");
  ASSERT_FALSE(counted.empty());
  // The car ends its session once the station's updates have stopped.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !summaries().empty(); }, PATIENCE));
  const std::string session = summaries().at(0)["session_id"].get<std::string>();

  restart_station(station, started_with);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state TIdle")) << station.output;
  EXPECT_TRUE(has_line(station.output, "Evse-0",
                       "Closing session " + session + " left open by a charging process"))
      << station.output;
  const std::string record = "charge-0:" + session;
  for (const std::string& field : RECORD_FIELDS) {
    const std::string value = hget(persistent(), record, field);
    EXPECT_FALSE(value.empty() || value == "null") << record << " " << field;
  }
  // With the little that flowed from its end until the supervisor's zero.
  const std::string saved = hget(persistent(), record, "energy");
  ASSERT_FALSE(saved.empty()) << record;
  EXPECT_GE(std::stod(saved), std::stod(counted));
  EXPECT_NEAR(std::stod(saved), std::stod(counted), 1.0);
  EXPECT_EQ(end_messages().size(), 1U);
  // Once closed, the live record is gone with the first state's reset.
  EXPECT_EQ(hget(volatile_sock(), "charge-0:current", "session_id"), "");
  expect_orderly_stop();
}

// A stop command before the car asks for power ends its session without any, and is answered
// so; during current demand it stops the charge through the car, as ever. Over the real link,
// the board held in T2 for the first.
struct StopCommandCase {
  const char* name;
  const char* at;  // the state line after which the command goes
  bool before_charging;
  const char* answer;
  const char* car_end;
};

class WholeChargeStopCommand : public WholeCharge,
                               public ::testing::WithParamInterface<StopCommandCase> {};

TEST_P(WholeChargeStopCommand, TheAnswerSaysWhatTheStopDid) {
  const StopCommandCase& c = GetParam();
  start("normal", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  if (c.before_charging) {
    // Once the stage is in its state 1 (the charge may start), its next states come late: the
    // session stays in T2 until the command has come.
    ASSERT_TRUE(line("Switching to state T0")) << station.output;
    ASSERT_TRUE(until([&] { return devices->control({"model", "stm32", "get", "state"}) == "1"; }));
    devices->control({"model", "stm32", "state_delay", "10000"});
  }
  ASSERT_TRUE(line(c.at)) << station.output;
  const std::string uuid =
      std::string("5d0c1f3e-6a2b-4c8d-9e7f-00000000000") + (c.before_charging ? "1" : "2");
  const std::string answer = dcf::testing::station::command_answer(
      volatile_sock(), R"({"class": "StopCommand", "timestamp": 1.0, "uuid": ")" + uuid + R"("})",
      "evse_command_req-0", "evse_command_res-0:" + uuid);
  EXPECT_NE(answer.find(R"("error": null)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(std::string(R"("data": ")") + c.answer + "\""), std::string::npos)
      << answer;
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  ASSERT_TRUE(wait_summaries(1));
  EXPECT_EQ(summaries().at(0)["ended"], c.car_end) << summaries().at(0).dump();
  int highest = 0;
  for (const BoardWrite& write : board_writes()) {
    if (write.reg == "current_set" || write.reg == "voltage_set") {
      highest = std::max(highest, write.value);
    }
  }
  if (c.before_charging) {
    EXPECT_EQ(highest, 0) << devices->control({"model", "stm32", "writes"});
    expect_in_order({"Switching to state T1", "Stop command in state T", "Switching to state T16",
                     "Switching to state T17", "Restarting charge. Normal charge completed"});
  } else {
    EXPECT_GT(highest, 0);
  }
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(
    States, WholeChargeStopCommand,
    ::testing::Values(StopCommandCase{"BeforeCharging", "Switching to state T1", true,
                                      "Session stopped before charging", "station_stop"},
                      StopCommandCase{"DuringCurrentDemand", "Switching to state T10", false,
                                      "Charge stopping", "status_shutdown"}),
    [](const auto& info) { return std::string(info.param.name); });

// The car unplugged after its stop request while the stage winds down (before T16): an
// emergency of the station after the charge's close, which closes nothing again.
TEST_F(WholeCharge, AnUnplugAfterTheStopRequestClosesTheChargeOnce) {
  const dcf::testing::TempDir dir;
  std::string scenario = read_file(std::string(DCF_SOURCE_DIR) + "/sim/cars/normal.json");
  scenario.insert(scenario.rfind('}'),
                  R"(, "faults": [{"phase": "stop_charging", "kind": "unplug", "after_s": 0.6}])");
  start(dir.write("unplug_after_stop.json", scenario).string(), {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  // The stage's stop (T12) takes long enough for the unplug to come before T16.
  devices->control({"model", "stm32", "state_delay", "1500"});
  ASSERT_TRUE(line("Restarting charge. EVSE emergency stop completed")) << station.output;
  expect_in_order({"Switching to state T11", "Hose unplugged unexpectedly",
                   "Switching to state T26", "Restarting charge. EVSE emergency stop completed"});
  EXPECT_EQ(end_messages().size(), 1U) << ::testing::PrintToString(end_messages());
  EXPECT_EQ(occurrences(station.output, "Charger stopped after delivering"), 1U);
  expect_orderly_stop();
}

// The station's processes with their wall clock moved ahead (the clock-shift preload) by what the
// test writes to its file, at once for all of them.
class WallClockShift {
 public:
  explicit WallClockShift(fs::path file) : _file(std::move(file)) {
    std::ofstream(_file, std::ios::binary)
        .write(std::string(sizeof(double), '\0').data(), sizeof(double));
  }
  void set(double seconds) const {
    std::ofstream out(_file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(&seconds), sizeof seconds);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", DCF_WALL_CLOCK_SHIFT_LIB},
            {"DCF_WALL_CLOCK_SHIFT", _file.string()},
            // The preloaded clock comes before the sanitizer's runtime in that build.
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }

 private:
  fs::path _file;
};

// The wall clock set forward by 26 years during a charge: the end-of-charge message keeps the
// size of a normal one, its hour list no longer than the session really ran.
TEST_F(WholeCharge, AClockStepOfYearsLeavesTheEndMessageItsNormalSize) {
  const dcf::testing::TempDir dir;
  const WallClockShift shift(dir / "wall_clock_shift");
  start("normal", {{}, false, shift.env()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  shift.set(26 * 365.25 * 86400);
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  const std::vector<std::string> ends = end_messages();
  ASSERT_EQ(ends.size(), 1U);
  const dcf::toolbox::Json message = dcf::toolbox::parse_json(ends[0]);
  const std::string hours = message["energy_by_hour"].get<std::string>();
  EXPECT_LE(std::count(hours.begin(), hours.end(), '|'), 1) << hours;
  EXPECT_LT(ends[0].size(), 1000U) << ends[0].substr(0, 1000);
  ASSERT_TRUE(wait_summaries(1));
  expect_complete_record(summaries().at(0), 0.002);
  expect_orderly_stop();
}

// The station whose wall clock stands in 2039 from its start, past the last second of a 32-bit
// time_t: it starts, logs with its time stamps, charges, and stamps the record in 2039.
TEST_F(WholeCharge, AStationPast2038ChargesAndStampsItsRecordInItsYear) {
  const dcf::testing::TempDir dir;
  const WallClockShift shift(dir / "wall_clock_shift");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr double kIn2039 = 2'177'452'800.0;  // 2039-01-01T00:00:00Z
  shift.set(kIn2039 - now);
  start("normal", {{}, false, shift.env()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  EXPECT_EQ(station.output.find("The wall clock cannot be read"), std::string::npos)
      << station.output;
  EXPECT_NE(station.output.find("2039-01-01 00:0"), std::string::npos) << station.output;
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json car = summaries().at(0);
  expect_complete_record(car, 0.002);
  const std::string key = "charge-0:" + car["session_id"].get<std::string>();
  for (const char* field : {"start", "end"}) {
    EXPECT_EQ(hget(persistent(), key, field).substr(0, 5), "2039-") << field;
  }
  expect_orderly_stop();
}

// Two sessions as scripts/run drives the car: its scenario loaded anew whenever the connector is
// idle and the car unplugged. The module gives each session its own id: two records under two
// keys, each complete and counting its own session.
TEST_F(WholeCharge, TwoSessionsOfTheRunScriptHaveTwoCompleteRecords) {
  start("normal");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json first = summaries().at(0);
  ASSERT_TRUE(car_unplugged());
  ASSERT_TRUE(nth_line("Switching to state TIdle", 2)) << station.output;
  ASSERT_TRUE(until(
      [&] { return get("auth:req-0").find(R"("rfid_transaction": null)") != std::string::npos; }));
  load_car("normal");
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json second = summaries().at(0);
  EXPECT_NE(first["session_id"], second["session_id"]);
  for (const dcf::toolbox::Json& car : {first, second}) {
    SCOPED_TRACE(car.dump());
    expect_complete_record(car, 0.002);
  }
  EXPECT_EQ(redis(persistent(), {"KEYS", "charge-0:*"}).substr(0, 4), "*2\r\n");
  expect_orderly_stop();
}

// Two connectors, the car plugged into connector 1 and none at connector 0: the card shown while
// the car waits for its authorisation starts connector 1, not the lower connector standing free.
// The card comes once the station has the car's session (a card shown before that is the free
// connector's by rule, and the car's own card, shown as it asks, could come first on a busy
// machine).
TEST_F(WholeCharge, ACardForTheCarOnTheSecondConnectorStartsThatConnector) {
  const dcf::testing::TempDir dir;
  dcf::toolbox::Json car_without_card =
      dcf::toolbox::parse_json(read_file(std::string(DCF_SOURCE_DIR) + "/sim/cars/normal.json"));
  car_without_card.erase("cards");
  ChargeOptions options;
  options.car_on_second_connector = true;
  start(dir.write("normal_without_card.json", dcf::toolbox::dump_json(car_without_card)).string(),
        options);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until([&] {
    return get("auth:req-1").find(R"("session_id": ")") != std::string::npos;
  })) << station.output;
  devices->control({"model", "mfrc522", "card", "place", CARD});
  const std::string bound = std::string("has been bound to tag ") + CARD;
  ASSERT_TRUE(until([&] { return occurrences(station.output, bound) >= 1; })) << station.output;
  devices->control({"model", "mfrc522", "card", "remove", CARD});
  EXPECT_EQ(occurrences(station.output, "Connector 1 " + bound), 1U) << station.output;
  ASSERT_TRUE(wait_for_line(station, "Evse-1", "Switching to state T10")) << station.output;
  ASSERT_TRUE(wait_for_line(station, "Evse-1", "Restarting charge. Normal charge completed"))
      << station.output;
  ASSERT_TRUE(wait_summaries(1));
  const dcf::toolbox::Json car = summaries().at(0);
  EXPECT_EQ(car["ended"], "target_soc") << car.dump();
  const std::string record = "charge-1:" + car["session_id"].get<std::string>();
  EXPECT_EQ(hget(persistent(), record, "session_id"), car["session_id"]) << record;
  // Connector 0 took nothing: no card, no charge.
  EXPECT_EQ(occurrences(station.output, "Connector 0 " + bound), 0U) << station.output;
  EXPECT_NE(get("auth:req-0").find(R"("rfid_transaction": null)"), std::string::npos)
      << get("auth:req-0");
  EXPECT_FALSE(has_line(station.output, "Evse-0", "Switching to state T1")) << station.output;
  expect_orderly_stop();
}

// The station in the development environment, its charging process killed during current
// demand: the supervisor brings the board to rest through its own link and starts a new charging
// process, which takes the next session of the car. The car's end of the dead session reaches
// the new process before its devices' reset and counts nothing in the next session.
TEST_F(WholeCharge, AChargingProcessKilledDuringCurrentDemandIsReplaced) {
  start("normal", {{}, true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(line("Switching to state T10")) << station.output;
  ASSERT_TRUE(meter_at("400.0", "50.0")) << station.output;
  const pid_t killed = pid_of_line(station.output, "Evse-0", "Running Evse process");
  ASSERT_GT(killed, 0) << station.output;
  const double killed_at = monotonic_now();
  ASSERT_EQ(dcf::testing::signal_process(killed, SIGKILL), 0);

  const std::string ended =
      "Evse process evse-0(" + std::to_string(killed) + ") ended unexpectedly with exit code -9";
  ASSERT_TRUE(wait_for_line(station, "__main__", ended)) << station.output;
  EXPECT_NE(station.output.find("[CRITICAL][__main__]"), std::string::npos);
  // What the dead process had counted, as its live record holds it.
  const std::string counted = hget(volatile_sock(), "charge-0:current", "energy");
  EXPECT_FALSE(counted.empty());
  // Within a second the board has its current, then its voltage, at 0 and is idle.
  std::vector<BoardWrite> rest;
  EXPECT_TRUE(until([&] {
    rest.clear();
    for (const BoardWrite& write : board_writes()) {
      if (write.stamp > killed_at) {
        rest.push_back(write);
      }
    }
    return rest.size() >= 3;
  }));
  ASSERT_GE(rest.size(), 3U);
  EXPECT_EQ(rest[0].reg, "current_set");
  EXPECT_EQ(rest[0].value, 0);
  EXPECT_LT(rest[0].stamp - killed_at, 1.0);
  EXPECT_EQ(rest[1].reg, "voltage_set");
  EXPECT_EQ(rest[1].value, 0);
  EXPECT_EQ(rest[2].reg, "state");
  EXPECT_EQ(rest[2].value, 35);

  // A new charging process returns the connector to idle and takes the car's next session.
  ASSERT_TRUE(nth_line("Running Evse process", 2)) << station.output;
  const pid_t replacement = pid_of_line(station.output.substr(station.output.find(ended)), "Evse-0",
                                        "Running Evse process");
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, killed);
  ASSERT_TRUE(nth_line("Switching to state TIdle", 2)) << station.output;
  ASSERT_TRUE(wait_summaries(1));
  // The new process closed the dead one's session with what it had counted: saved as ended.
  const dcf::toolbox::Json dead = summaries().at(0);
  const std::string record = "charge-0:" + dead["session_id"].get<std::string>();
  EXPECT_TRUE(has_line(station.output, "Evse-0",
                       "Closing session " + dead["session_id"].get<std::string>() +
                           " left open by charging process " + std::to_string(killed)))
      << station.output;
  for (const std::string& field : RECORD_FIELDS) {
    const std::string value = hget(persistent(), record, field);
    EXPECT_FALSE(value.empty() || value == "null") << record << " " << field;
  }
  // With the little that flowed from its end until the supervisor's zero.
  const std::string saved = hget(persistent(), record, "energy");
  ASSERT_FALSE(saved.empty()) << record;
  EXPECT_GE(std::stod(saved), std::stod(counted));
  EXPECT_NEAR(std::stod(saved), std::stod(counted), 1.0);
  EXPECT_EQ(end_messages().size(), 1U);
  // The car, its session ended, is unplugged before the next one comes; until then no power
  // went out: the new process never took up the dead session's set-points.
  ASSERT_TRUE(car_unplugged());
  for (const BoardWrite& write : board_writes()) {
    if (write.stamp > killed_at && (write.reg == "current_set" || write.reg == "voltage_set")) {
      EXPECT_EQ(write.value, 0) << write.reg << " at " << write.stamp;
    }
  }
  load_car("normal");
  ASSERT_TRUE(line("Restarting charge. Normal charge completed")) << station.output;
  EXPECT_TRUE(until([&] {
    const std::vector<dcf::toolbox::Json> cars = summaries();
    return !cars.empty() && cars.back()["ended"] == "target_soc";
  })) << devices->control({"model", "comm_module", "car", "summary"});
  expect_orderly_stop();
}

// Runs `body` in a child that enters the station's network namespace; the text it returns.
std::string in_station_network(const Station& station, const std::function<std::string()>& body) {
  const std::string netns = "/proc/" + std::to_string(station.redis_pids.at(0)) + "/ns/net";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = dcf::testing::start_child([&] {
    const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      return 2;
    }
    const std::string text = body();
    return ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                               : 3;
  });
  ::close(pipe_fds[1]);
  const std::string text = dcf::testing::read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  dcf::testing::wait_child(pid);
  return text;
}

// A reply as text ("<status>\n", header lines, an empty line, the body) and back.
std::string reply_text(const dcf::testing::HttpReply& reply) {
  std::string text = std::to_string(reply.status) + "\n";
  for (const auto& [name, value] : reply.headers) {
    text += name + ": " + value + "\n";
  }
  return text + "\n" + reply.body;
}

dcf::testing::HttpReply reply_of(const std::string& text) {
  dcf::testing::HttpReply reply;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  reply.status = std::atoi(line.c_str());
  while (std::getline(lines, line) && !line.empty()) {
    const std::size_t colon = line.find(": ");
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  reply.body.assign(std::istreambuf_iterator<char>(lines), {});
  return reply;
}

// Waits until the set-up server on port 80 answers `target` (status 0 when it never did).
dcf::testing::HttpReply first_answer(dcf::testing::Browser& browser, const std::string& target) {
  dcf::testing::HttpReply reply;
  dcf::testing::wait_until(
      [&] {
        try {
          reply = browser.get(target);
        } catch (const std::exception&) {
          // not listening yet
        }
        return reply.status != 0;
      },
      PATIENCE);
  return reply;
}

// One GET of the set-up server on port 80 of the station's network namespace; the reply (status
// 0 when none came within the patience).
dcf::testing::HttpReply set_up_page(const Station& station, const std::string& target) {
  return reply_of(in_station_network(station, [&] {
    dcf::testing::Browser browser(80);
    return reply_text(first_answer(browser, target));
  }));
}

TEST(SupervisorProgramWebApp, TheSetUpServerAnswersOnPort80AndStopsWithTheStation) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());

  const dcf::testing::HttpReply login = set_up_page(station, "/api/setup/login");
  ASSERT_EQ(login.status, 200) << station.output;
  EXPECT_NE(login.body.find("name=\"csrf_token\""), std::string::npos) << login.body;
  const dcf::testing::HttpReply page = set_up_page(station, "/");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location").value_or("").rfind("/api/setup/login", 0), 0U);
  // The server's process is the child of the table that wrote the pid file.
  const std::string pid_file = station.inside("/home/pi/ramdisk/gunicorn.pid");
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !read_file(pid_file).empty(); }));
  const pid_t server = std::atoi(read_file(pid_file).c_str());
  const std::vector<pid_t> children = own_children(station);
  EXPECT_NE(std::find(children.begin(), children.end(), server), children.end()) << server;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output;
  for (std::size_t at :
       positions(station.output, {"Received SIGTERM. Stopping VA Virired", "[WebApp]",
                                  "Received SIGTERM. Stopping process gracefully",
                                  "All processes have stopped", "LogWriter process finished"})) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  EXPECT_NE(station.output.find("Endpoint: setup_entrypoint.main, Methods: "), std::string::npos);
}

// The set-up page's reboot: logged in with the installation's master account, the request
// reaches the supervisor's reboot check, which stops the station in order and reboots the board.
TEST(SupervisorProgramWebApp, TheSetUpRebootStopsTheStationInOrderThenRebootsTheBoard) {
  Station station;
  Layout layout;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(station.wait_for_output("Checking reboot task")) << station.output;

  const dcf::testing::HttpReply reboot = reply_of(in_station_network(station, [] {
    dcf::testing::Browser browser(80);
    const dcf::testing::HttpReply form = first_answer(browser, "/api/setup/login");
    const std::string form_token =
        dcf::testing::html_attribute_of(form.body, "name=\"csrf_token\"", "value").value_or("");
    browser.post_form("/api/setup/login", {{"username", "kastel"},
                                           {"password", "pelto_waverly"},
                                           {"csrf_token", form_token},
                                           {"submit", "Access"}});
    const dcf::testing::HttpReply page = browser.get("/");
    const std::string token =
        dcf::testing::html_attribute_of(page.body, "name=\"csrf-token\"", "content").value_or("");
    return reply_text(browser.request("POST", "/api/setup/home/reboot", {{"X-CSRF-Token", token}}));
  }));
  EXPECT_EQ(reboot.status, 200) << reboot.body;
  EXPECT_EQ(reboot.body, R"({"msg": "Reboot has been scheduled!"})");

  EXPECT_EQ(station.wait(), 0) << station.output;
  for (std::size_t at :
       positions(station.output,
                 {"Scheduling reboot. reason: 'setup_interface'", "System reboot was scheduled at ",
                  "Sending SIGTERM to main process ...", "All processes have stopped",
                  "LogWriter process finished"})) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  EXPECT_EQ(redis(station.inside(VOLATILE_SOCK), {"GET", "reboot:status"}),
            "$15\r\nsetup_interface\r\n");
  const std::string calls = read_file(station.inside(std::string(SIM_STATE) + "/calls"));
  EXPECT_TRUE(calls.ends_with("sudo reboot\nreboot\n")) << calls;
}

TEST(SupervisorProgramWebApp, WithoutTheSetUpPagesResourcesTheStartIsAbandoned) {
  Station station;
  Layout layout;
  layout.ui_resources = false;
  dcf::testing::DeviceSimulator devices({"mfrc522"});
  layout.sim_dir = devices.dir();
  start_station(station, {}, layout);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(station.wait(), 1) << station.output;
  for (std::size_t at :
       positions(station.output,
                 {"Application unknown exception. Incorrect path /home/pi/dc_faxon/src/shared/"
                  "ui_resources. The web application will not be created.",
                  "Stopping all processes ...", "All processes have stopped"})) {
    EXPECT_NE(at, std::string::npos) << station.output;
  }
  // No child of the table was started.
  EXPECT_EQ(station.output.find("Running LogWriter process"), std::string::npos);
}

}  // namespace
