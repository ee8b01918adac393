// The resident memory of this process.
#pragma once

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

}  // namespace dcf::bench
