#include "sim/devices/board_cpu.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dcf::sim {
namespace fs = std::filesystem;
namespace {

// Replaces the file whole, so that a reader never meets half a number.
void write_whole(const fs::path& path, const std::string& text) {
  const fs::path staged = path.string() + ".new";
  {
    std::ofstream out(staged, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + staged.string());
    }
  }
  fs::rename(staged, path);
}

}  // namespace

BoardCpu::BoardCpu(const fs::path& folder)
    : _sensor(folder / "sys" / "class" / "hwmon" / "hwmon0"),
      _cpu(folder / "sys" / "devices" / "system" / "cpu") {
  fs::create_directories(_sensor);
  write_whole(_sensor / "name", "cpu_thermal\n");
  set(DEFAULT_DEGREES);
  const fs::path policy = _cpu / "cpufreq" / "policy0";
  fs::create_directories(policy);
  write_whole(policy / "scaling_cur_freq", "1500000\n");
}

BoardCpu::~BoardCpu() {
  std::error_code ignored;
  fs::remove_all(_sensor, ignored);
  fs::remove_all(_cpu, ignored);
}

void BoardCpu::set(double degrees) {
  if (!std::isfinite(degrees)) {
    throw std::invalid_argument("bad temperature");
  }
  write_whole(_sensor / "temp1_input", std::to_string(std::lround(degrees * 1000.0)) + "\n");
}

void BoardCpu::unreadable() {
  std::error_code ignored;
  fs::remove(_sensor / "temp1_input", ignored);
}

}  // namespace dcf::sim
