// Every thread of the running station carries a name of its own, as top, perf and /proc show it:
// none is left with the program's name but the supervisor's main thread, and each child's main
// thread carries its process's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace {

using namespace dcf::testing::station;
namespace fs = std::filesystem;

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The program's process and the children it forked (they run its image), by process id.
std::vector<pid_t> program_processes(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {root};
  const fs::path program = fs::canonical(DCF_PROGRAM);
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec) == program) {
      found.push_back(pid);
    }
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::istringstream children(first_line(task.path() / "children"));
      for (pid_t child = 0; children >> child;) {
        todo.push_back(child);
      }
    }
  }
  return found;
}

TEST(ThreadNames, NoThreadOfTheRunningStationIsLeftUnnamed) {
  dcf::testing::DeviceSimulator devices(two_connector_models());
  dcf::testing::TestCa ca;
  dcf::testing::TempDir central_dir{"dcf-names-csms"};
  Station station(
      every_service_setup(devices.dir(), ca.dir.path().string(), central_dir.path().string()));
  ASSERT_EQ(station.error(), "");
  for (const char* evse : {"Evse-0", "Evse-1"}) {
    ASSERT_TRUE(station.wait_for_line(evse, "Switching to state TIdle")) << station.output();
  }
  // The last of the supervisor's threads to come: the hub client's and the OCPP link's.
  for (const char* conn : {"0", "1"}) {
    ASSERT_TRUE(station.wait_for_line("CloudIoTHandler",
                                      std::string("start_cloud| client(") + conn + ") connected"))
        << station.output();
  }

  std::map<std::string, int> names;  // "process/thread", for the failure message
  std::vector<std::string> unnamed;
  const std::vector<pid_t> processes = program_processes(station.pid());
  ASSERT_GE(processes.size(), 7u);
  for (pid_t pid : processes) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string process = first_line(proc / "comm");
    if (pid == station.pid()) {
      EXPECT_EQ(process, "dc_faxon");
    } else {
      EXPECT_NE(process, "dc_faxon") << "child " << pid;
    }
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      const std::string thread = first_line(task.path() / "comm");
      ++names[process + "/" + thread];
      if (thread == "dc_faxon" && task.path().filename() != std::to_string(station.pid())) {
        unnamed.push_back(process + "/" + task.path().filename().string());
      }
    }
  }
  std::string listing;
  for (const auto& [name, count] : names) {
    listing += " " + name + " x" + std::to_string(count);
  }
  EXPECT_TRUE(unnamed.empty()) << "unnamed:" << ::testing::PrintToString(unnamed)
                               << "\nall:" << listing;
  // The named bases at work: the charging process's link, a worker, a listener.
  for (const char* expected :
       {"Evse/SpiAdapter", "Evse/MessageProcess", "Evse/flag-subscriber", "dc_faxon/RfidThread",
        "dc_faxon/sub:rfid:tags", "WebApp/http-worker"}) {
    EXPECT_GT(names[expected], 0) << expected << "\nall:" << listing;
  }

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
