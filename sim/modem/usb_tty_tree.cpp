#include "sim/modem/usb_tty_tree.hpp"

#include <fstream>

namespace dcf::sim::modem {
namespace {

namespace fs = std::filesystem;

void write_attribute(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text << "\n";
}

fs::path interface_dir(const fs::path& sys, const UsbSerialPort& port) {
  return sys / "devices" / "usb1" / "1-1" / ("1-1:1." + std::to_string(port.interface_number));
}

}  // namespace

void add_usb_serial_port(const fs::path& sys, const UsbSerialPort& port) {
  const fs::path device = sys / "devices" / "usb1" / "1-1";
  const fs::path interface = interface_dir(sys, port);
  const fs::path serial = interface / port.name;
  const fs::path tty = serial / "tty" / port.name;
  const fs::path bus = sys / "bus" / "usb-serial";
  fs::create_directories(tty);
  fs::create_directories(bus);
  fs::create_directories(sys / "class" / "tty");
  write_attribute(device / "product", port.product);
  if (port.interface) {
    write_attribute(interface / "interface", *port.interface);
  }
  std::error_code ignored;
  fs::remove(serial / "subsystem", ignored);
  fs::create_directory_symlink(bus, serial / "subsystem");
  fs::remove(tty / "device", ignored);
  fs::create_directory_symlink(serial, tty / "device");
  const fs::path entry = sys / "class" / "tty" / port.name;
  fs::remove(entry, ignored);
  fs::create_directory_symlink(tty, entry);
}

void remove_usb_serial_port(const fs::path& sys, const std::string& name) {
  std::error_code ignored;
  const fs::path entry = sys / "class" / "tty" / name;
  const fs::path tty = fs::read_symlink(entry, ignored);
  fs::remove(entry, ignored);
  if (!tty.empty()) {
    fs::remove_all(tty.parent_path().parent_path(), ignored);  // the port's folder
  }
}

}  // namespace dcf::sim::modem
