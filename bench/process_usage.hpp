// The memory of this process or another.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace dcf::bench {

// VmRSS of /proc/self/status, in KiB; 0 when it cannot be read.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

// A "<field>: <n> kB" line of /proc/<pid>/<file> ("status" with "VmRSS" or "VmHWM",
// "smaps_rollup" with "Pss"), in KiB; -1 when it cannot be read.
inline long proc_kib(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace dcf::bench
