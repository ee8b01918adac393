#pragma once

#include <filesystem>

namespace dcf::sim {

// The board's CPU as the kernel lists it under <folder>/sys: its temperature sensor (a
// "cpu_thermal" hwmon device, reading in millidegrees) and its clock (one cpufreq policy at
// 1.5 GHz). Written while the object lives; the trees it made are removed with it.
class BoardCpu {
 public:
  static constexpr double DEFAULT_DEGREES = 45.0;

  explicit BoardCpu(const std::filesystem::path& folder);
  ~BoardCpu();
  BoardCpu(const BoardCpu&) = delete;
  BoardCpu& operator=(const BoardCpu&) = delete;

  // The reading the program finds from now on.
  void set(double degrees);
  // No reading at all: the input file disappears, as on a sensor whose driver failed.
  void unreadable();

 private:
  std::filesystem::path _sensor;
  std::filesystem::path _cpu;
};

}  // namespace dcf::sim
