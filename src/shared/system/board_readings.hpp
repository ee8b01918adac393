#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

// Readings of the board's sensors from the kernel's /sys tree, whose root is given so that tests
// can lay out a tree of their own.
namespace dcf::system {

// The readings, in degrees Celsius, of the hardware-monitor device named `name`
// (<sys>/class/hwmon/hwmon*/name), its temp<N>_input files in the order of N; a file that cannot
// be read or holds no number is left out. Empty when no device has that name. An error of the
// file system while the devices are listed is thrown (std::filesystem::filesystem_error).
std::vector<double> hwmon_temperatures(const std::filesystem::path& sys_root,
                                       std::string_view name);

// The present processor frequency in MHz: the mean of scaling_cur_freq over the cpufreq
// policies (<sys>/devices/system/cpu/cpufreq/policy*), or over the processors
// (<sys>/devices/system/cpu/cpu<N>/cpufreq) when there are no policies. None when no value can
// be read.
std::optional<double> cpu_frequency_mhz(const std::filesystem::path& sys_root);

}  // namespace dcf::system
