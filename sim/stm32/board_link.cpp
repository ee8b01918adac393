#include "sim/stm32/board_link.hpp"

#include <algorithm>
#include <array>

namespace dcf::sim::board_link {
namespace {

constexpr std::uint8_t HEADER[] = {0x22, 0x2C};
constexpr std::uint8_t READ = 0x80;

// The board's commands: id, r/w+n and reply length, reads then writes.
constexpr std::array<Command, 15> COMMANDS = {{
    {false, 0, 0x82, 10},  // measured voltage, decivolts
    {false, 1, 0x82, 10},  // measured current, deciamperes
    {false, 2, 0x82, 9},   // state code
    {false, 3, 0x83, 11},  // date
    {false, 4, 0x83, 11},  // time
    {false, 5, 0x83, 9},   // limit
    {false, 6, 0x82, 16},  // alarm word
    {false, 7, 0x82, 10},  // firmware version
    {true, 0, 0x04, 10},   // voltage set-point
    {true, 1, 0x04, 10},   // current set-point
    {true, 2, 0x03, 9},    // state code
    {true, 3, 0x05, 11},   // date
    {true, 4, 0x05, 11},   // time
    {true, 5, 0x05, 11},   // limit
    {true, 6, 0x05, 11},   // LED colour, pattern, argument
}};

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

const Command* find_command(bool write, std::uint8_t id) {
  const auto found = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                  [&](const Command& c) { return c.write == write && c.id == id; });
  return found == COMMANDS.end() ? nullptr : &*found;
}

std::optional<Request> read_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 7 || bytes[0] != HEADER[0] || bytes[1] != HEADER[1] || bytes[3] != 0) {
    return std::nullopt;
  }
  const bool write = (bytes[2] & READ) == 0;
  const Command* command = find_command(write, bytes[4]);
  if (command == nullptr || bytes[2] != command->rw_n) {
    return std::nullopt;
  }
  const std::size_t data = write ? static_cast<std::size_t>(command->rw_n - 2) : 0;
  if (bytes.size() != 7 + data) {
    return std::nullopt;
  }
  const std::uint16_t crc = crc16(bytes.first(5 + data));
  if (bytes[5 + data] != (crc >> 8) || bytes[6 + data] != (crc & 0xFF)) {
    return std::nullopt;
  }
  return Request{command, {bytes.begin() + 5, bytes.begin() + 5 + static_cast<long>(data)}};
}

std::vector<std::uint8_t> reply(const Request& request, std::uint8_t status,
                                std::span<const std::uint8_t> data) {
  const Command& command = *request.command;
  std::vector<std::uint8_t> bytes(command.reply_length, 0x00);
  bytes[0] = HEADER[0];
  bytes[1] = HEADER[1];
  bytes[2] = status;
  bytes[3] = command.rw_n;
  bytes[4] = 0;
  bytes[5] = command.id;
  std::copy_n(data.begin(), std::min(data.size(), command.reply_length - 8), bytes.begin() + 6);
  const std::uint16_t crc = crc16(std::span<const std::uint8_t>(bytes).first(bytes.size() - 2));
  bytes[bytes.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  bytes[bytes.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
  return bytes;
}

}  // namespace dcf::sim::board_link
