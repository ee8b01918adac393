// Writes the files a station carries for its communication module, made for the module model:
//   dcf_comm_module_files firmware <folder> [--version V] [--size BYTES]
//     the firmware file the station looks for in <folder>, an image installing V
//     (default: the version the station expects) of BYTES bytes (default 65536)
//   dcf_comm_module_files pib <path> [--size BYTES] [--region1 HEX] [--region2 HEX]
//     a PIB file of BYTES bytes (default 9152), zero but for its two regions, each filled with
//     the repeated HEX bytes
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/comm_module/module_files.hpp"
#include "sim/devices/model.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "toolbox/misc/files.hpp"

namespace {

std::vector<std::uint8_t> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) {
    throw std::invalid_argument("hex bytes need an even number of digits: " + text);
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(dcf::sim::parse_knob_integer("hex", "0x" + text.substr(i, 2))));
  }
  return bytes;
}

std::size_t parse_size(const std::string& text) {
  const long long value = dcf::sim::parse_knob_integer("--size", text);
  if (value < 0) {
    throw std::invalid_argument("--size must not be negative: " + text);
  }
  return static_cast<std::size_t>(value);
}

int usage() {
  std::fputs(
      "usage: dcf_comm_module_files firmware <folder> [--version V] [--size BYTES]\n"
      "       dcf_comm_module_files pib <path> [--size BYTES] [--region1 HEX] [--region2 HEX]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args.size() % 2 != 0) {
    return usage();
  }
  std::map<std::string, std::string> options;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    options[args[i]] = args[i + 1];
  }
  const auto option = [&options](const std::string& key, const std::string& fallback) {
    const auto found = options.find(key);
    std::string value = found == options.end() ? fallback : found->second;
    options.erase(key);
    return value;
  };
  try {
    if (args[0] == "firmware") {
      const std::string version =
          option("--version", std::string(dcf::evse::whitebeet::FW_VERSION));
      const std::size_t size = parse_size(option("--size", "65536"));
      if (!options.empty()) {
        return usage();
      }
      std::puts(dcf::sim::write_firmware_file(args[1], version, size).c_str());
      return 0;
    }
    if (args[0] == "pib") {
      const std::size_t size = parse_size(option("--size", "9152"));
      const std::vector<std::uint8_t> region1 = parse_hex(option("--region1", ""));
      const std::vector<std::uint8_t> region2 = parse_hex(option("--region2", ""));
      if (!options.empty()) {
        return usage();
      }
      const std::vector<std::uint8_t> bytes = dcf::sim::pib_file_bytes(size, region1, region2);
      dcf::toolbox::atomic_write(args[1],
                                 {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      std::puts(args[1].c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_comm_module_files: %s\n", e.what());
    return 1;
  }
  return usage();
}
