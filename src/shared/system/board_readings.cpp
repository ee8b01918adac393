/*
 * Reads one-value text files from the kernel's /sys tree and turns them into degrees Celsius and
 * MHz. Both public functions list numbered folders or files through one helper, then read each
 * value as an optional, so an unreadable file drops out of the result instead of failing the call.
 * Nothing is cached: each call walks the tree again.
 */
#include "system/board_readings.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>

#include "toolbox/text.hpp"

namespace dcf::system {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  // Only the first line counts. An empty file gives none, because getline fails when it reads no
  // character at all.
  if (!in || !std::getline(in, text)) {
    return std::nullopt;
  }
  return std::string(toolbox::strip(text));
}

std::optional<double> read_number(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) {
    return std::nullopt;
  }
  try {
    return toolbox::parse_float(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The N of "<prefix><N><suffix>", or none.
std::optional<long> index_in(const std::string& name, std::string_view prefix,
                             std::string_view suffix) {
  // The strict size test demands at least one character for N: "temp_input" is refused, while
  // "temp1_input" goes on with "1".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Neighbours that share the prefix stop here: "cpufreq" also begins with "cpu", but "freq" is no
  // number.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stol(digits);
}

// The entries of `folder` named <prefix><N><suffix>, in the order of N; none when the folder
// does not exist.
std::vector<fs::path> numbered(const fs::path& folder, std::string_view prefix,
                               std::string_view suffix = {}) {
  std::vector<std::pair<long, fs::path>> found;
  if (!fs::is_directory(folder)) {
    return {};
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (const auto n = index_in(entry.path().filename().string(), prefix, suffix)) {
      found.emplace_back(*n, entry.path());
    }
  }
  // Pairs compare by number first, so hwmon2 comes before hwmon10; sorting by name would swap
  // them.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [n, path] : found) {
    paths.push_back(std::move(path));
  }
  return paths;
}

std::optional<double> mean_khz(const std::vector<fs::path>& folders) {
  double sum = 0.0;
  int count = 0;
  for (const fs::path& folder : folders) {
    if (const auto khz = read_number(folder / "scaling_cur_freq")) {
      sum += *khz;
      ++count;
    }
  }
  // Folders without a readable value do not weigh on the mean: 1500000, 1800000 and one unreadable
  // file give 1650000.
  if (count == 0) {
    return std::nullopt;
  }
  return sum / count;
}

}  // namespace

std::vector<double> hwmon_temperatures(const fs::path& sys_root, std::string_view name) {
  for (const fs::path& device : numbered(sys_root / "class" / "hwmon", "hwmon")) {
    // An unreadable name is an empty optional, which never equals `name`, so that device is passed
    // over.
    if (read_text(device / "name") != name) {
      continue;
    }
    std::vector<double> readings;
    for (const fs::path& input : numbered(device, "temp", "_input")) {
      if (const auto millidegrees = read_number(input)) {
        readings.push_back(*millidegrees / 1000.0);
      }
    }
    return readings;
  }
  return {};
}

std::optional<double> cpu_frequency_mhz(const fs::path& sys_root) {
  const fs::path cpu = sys_root / "devices" / "system" / "cpu";
  std::optional<double> khz = mean_khz(numbered(cpu / "cpufreq", "policy"));
  // Also reached when policies exist but none of them gave a value.
  if (!khz) {
    std::vector<fs::path> folders;
    for (const fs::path& processor : numbered(cpu, "cpu")) {
      folders.push_back(processor / "cpufreq");
    }
    khz = mean_khz(folders);
  }
  if (!khz) {
    return std::nullopt;
  }
  return *khz / 1000.0;
}

}  // namespace dcf::system
