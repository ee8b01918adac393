#pragma once

#include <string>
#include <vector>

// The serial ports of the system as the kernel's tty tree shows them: every entry of
// <sys>/class/tty that has a device and a node under <dev>. A port of a USB device is described
// by the device's product name, followed by " - " and the name of the port's USB interface when
// the interface has one; any other port by its name.
namespace dcf::platform {

struct SerialRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

struct SerialPortInfo {
  std::string device;  // <dev>/<name>
  std::string description;
  bool operator==(const SerialPortInfo&) const = default;
};

// In the order of the names. An unreadable tree gives no ports.
std::vector<SerialPortInfo> list_serial_ports(const SerialRoots& roots = {});

}  // namespace dcf::platform
