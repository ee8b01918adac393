// What the whole station's processes use, read from /proc: the program's process tree (the
// servers it was started beside left out), their processor time and their memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/station_namespace.hpp"

namespace dcf::bench {

inline std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The station as started: "" once both connectors are idle, else what went wrong.
inline std::string both_connectors_idle(testing::station::Station& station) {
  if (!station.error().empty()) {
    return station.error();
  }
  for (const char* evse : {"Evse-0", "Evse-1"}) {
    if (!station.wait_for_line(evse, "Switching to state TIdle", std::chrono::seconds(60))) {
      return "a connector did not reach idle";
    }
  }
  return "";
}

// Reads the station's output until `until`: a full pipe would stall it.
inline void read_until(testing::station::Station& station,
                       std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    station.read_some();
  }
}

// The program's process and every process below it, but the servers and simulators it was
// started beside (the Redis pair, the hub simulator and its brokers, the scripted central system,
// the private bus and the fake BlueZ), which the program inherits as children.
inline std::vector<pid_t> station_processes(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string name = first_line(proc + "/comm");
    // Process names as /proc/<pid>/comm gives them: at most 15 characters.
    if (name == "redis-server" || name == "dcf_hub_sim" || name == "mosquitto" ||
        name == "dcf_central_sys" || name == "dcf_fake_bluez" || name == "dbus-daemon") {
      continue;
    }
    found.push_back(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      std::istringstream children(first_line(task.path().string() + "/children"));
      for (pid_t child = 0; children >> child;) {
        todo.push_back(child);
      }
    }
  }
  return found;
}

// User and system time of a process, all its threads, in clock ticks.
inline long long cpu_ticks(pid_t pid) {
  const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) {
      utime = std::stoll(field);
    } else if (n == 15) {
      stime = std::stoll(field);
    }
  }
  return utime + stime;
}

// The figure in kB that the line beginning with `field` gives in /proc/<pid>/<file>; 0 without.
inline long long proc_kb(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::stoll(line.substr(field.size()));
    }
  }
  return 0;
}

// The proportional set size of a process, kB.
inline long long pss_kb(pid_t pid) {
  return proc_kb(pid, "smaps_rollup", "Pss:");
}

// The resident set size of a process, kB.
inline long long rss_kb(pid_t pid) {
  return proc_kb(pid, "status", "VmRSS:");
}

}  // namespace dcf::bench
