#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The kernel's tty tree of a usb-serial port, as a folder that stands for /sys: the USB device
// with its product name, one interface with its name, the port below it and the class entry
// class/tty/<name>. What the program's port listing reads in the simulator's folder (and tests
// build their own trees with it).
namespace dcf::sim::modem {

struct UsbSerialPort {
  std::string name;                      // "ttyUSB2"
  std::string product;                   // the USB device's product name
  std::optional<std::string> interface;  // the USB interface's name, if it has one
  int interface_number = 0;
};

void add_usb_serial_port(const std::filesystem::path& sys, const UsbSerialPort& port);
// Removes the port's class entry and its folders; the device stays.
void remove_usb_serial_port(const std::filesystem::path& sys, const std::string& name);

}  // namespace dcf::sim::modem
