#include "platform/serial/port_list.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

namespace dcf::platform {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute file, or nothing when there is none.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

std::string describe(const fs::path& device, const std::string& name) {
  std::error_code ec;
  const std::string subsystem = fs::canonical(device / "subsystem", ec).filename().string();
  if (ec) {
    return name;
  }
  // A usb-serial port sits below its USB interface; a CDC ACM port is the interface itself.
  fs::path interface;
  if (subsystem == "usb-serial") {
    interface = device.parent_path();
  } else if (subsystem == "usb") {
    interface = device;
  } else {
    return name;
  }
  const std::optional<std::string> product = attribute(interface.parent_path() / "product");
  if (!product) {
    return name;
  }
  const std::optional<std::string> interface_name = attribute(interface / "interface");
  return interface_name ? *product + " - " + *interface_name : *product;
}

}  // namespace

std::vector<SerialPortInfo> list_serial_ports(const SerialRoots& roots) {
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  fs::directory_iterator entries(fs::path(roots.sys) / "class" / "tty", ec);
  if (ec) {
    return ports;
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code missing;
    const fs::path device = fs::canonical(entry.path() / "device", missing);
    if (missing) {
      continue;  // a virtual terminal
    }
    const fs::path node = fs::path(roots.dev) / name;
    if (!fs::exists(node, missing)) {
      continue;
    }
    ports.push_back({node.string(), describe(device, name)});
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
  return ports;
}

}  // namespace dcf::platform
