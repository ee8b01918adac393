#pragma once

#include <cstdint>
#include <string>

// The messages between the simulated device backends and the device simulator. Both sides run
// on the same machine, so the header is sent in native byte order. Each message is one packet
// of a SOCK_SEQPACKET Unix socket: a fixed header followed by its payload.
namespace dcf::platform::sim {

// The socket's name inside the simulator's folder (DCF_SIM_DIR).
inline constexpr const char* SOCKET_NAME = "devices.sock";
// The largest payload of one message: the longest transfer (4 + 65535 bytes) with room to spare.
inline constexpr std::uint32_t MAX_PAYLOAD = 128 * 1024;

enum class Op : std::uint8_t {
  spi_open = 1,         // bus, device
  spi_set_speed = 2,    // value = Hz
  spi_get_speed = 3,    // reply value = Hz
  spi_set_mode = 4,     // value = mode
  spi_write = 5,        // payload = bytes out
  spi_read = 6,         // value = count; reply payload = bytes in
  spi_xfer = 7,         // payload = bytes out; reply payload = bytes in
  gpio_request = 20,    // value = line, flag = LineSetup, value2 = initial level; reply count
  gpio_read = 21,       // value = line; reply value = level
  gpio_write = 22,      // value = line, value2 = level
  gpio_wait_edge = 23,  // value = line, value2 = time-out ms, count = edges seen; reply count
  gpio_release = 24,    // value = line
  // value = line, flag = level, value2 = time-out ms; reply value 1 once the line reads the
  // level (at once when it does), 0 on time-out or when a gpio_wait_cancel on the same
  // connection ended the wait
  gpio_wait_level = 25,
  gpio_wait_cancel = 26,  // ends its connection's level wait; outside one it is dropped unanswered
  control = 40,           // payload = command words separated by NUL; reply payload = text
};

// How a line is requested.
enum class LineSetup : std::uint8_t { output = 0, input = 1, input_pull_up = 2 };

struct Request {
  Op op;
  std::uint8_t bus;
  std::uint8_t device;
  std::uint8_t flag;
  std::uint32_t value;
  std::uint32_t value2;
  std::uint32_t pad;
  std::uint64_t count;
};

struct Reply {
  std::int32_t status;  // 0, or the errno that the operation fails with
  std::uint32_t value;
  std::uint64_t count;
};

// The device file that a simulated SPI device stands for; errors name it.
inline std::string spi_device_path(int bus, int device) {
  return "/dev/spidev" + std::to_string(bus) + "." + std::to_string(device);
}

}  // namespace dcf::platform::sim
