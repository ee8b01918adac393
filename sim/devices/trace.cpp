#include "sim/devices/trace.hpp"

#include <time.h>

#include <stdexcept>

namespace dcf::sim {

Trace::~Trace() {
  stop();
}

void Trace::start(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) {
    throw std::runtime_error("cannot open trace file " + path);
  }
  std::lock_guard lock(_mutex);
  if (_file != nullptr) {
    std::fclose(_file);
  }
  _file = file;
  _on = true;
}

void Trace::stop() {
  std::lock_guard lock(_mutex);
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
  _on = false;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return "-";
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return text;
}

void Trace::spi(int bus, int device, std::string_view event, std::span<const std::uint8_t> bytes,
                std::span<const std::uint8_t> more, bool two) {
  std::string line = "spi" + std::to_string(bus) + "." + std::to_string(device) + " ";
  line.append(event).append(" ").append(hex_bytes(bytes));
  if (two) {
    line.append(" ").append(hex_bytes(more));
  }
  write_line(line);
}

void Trace::event(std::string_view device, std::string_view event, std::string_view argument) {
  std::string line(device);
  line.append(" ").append(event);
  if (!argument.empty()) {
    line.append(" ").append(argument);
  }
  write_line(line);
}

std::string monotonic_stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(now.tv_sec),
                now.tv_nsec / 1000);
  return text;
}

void Trace::write_line(const std::string& line) {
  const std::string stamp = monotonic_stamp();
  std::lock_guard lock(_mutex);
  if (_file == nullptr) {
    return;
  }
  std::fprintf(_file, "%s %s\n", stamp.c_str(), line.c_str());
  std::fflush(_file);
}

}  // namespace dcf::sim
