// What this process uses: its resident memory and the processor time it has spent.
#pragma once

#include <sys/resource.h>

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

// User and system time of every thread of the process, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace dcf::bench
