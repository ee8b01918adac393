#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The power-stage link as the board's firmware reads requests and writes replies.
//   request: 22 2C | r/w+n | destination 00 | command id | data (writes only) | CRC (2 bytes)
//   reply:   the command's reply length L: 22 2C | status | r/w+n, destination, command id |
//            data (L - 8 bytes) | CRC (2 bytes)
// The CRC-16 runs over every byte before it: polynomial 1021, most significant bit first, start
// FFFF, neither reflected nor complemented. n counts the bytes from the destination to the last
// data byte, except for the reads of date, time and limit, which carry 3 with no data.
namespace dcf::sim::board_link {

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// A command of the board, as its firmware knows it.
struct Command {
  bool write;
  std::uint8_t id;
  std::uint8_t rw_n;
  std::size_t reply_length;
};
// The command the board knows under that r/w+n byte's direction and that id.
const Command* find_command(bool write, std::uint8_t id);

// A request the board takes: its command and data.
struct Request {
  const Command* command;
  std::vector<std::uint8_t> data;
};
// Nothing for bytes the board does not take: a wrong header, r/w+n byte, destination, length
// or CRC, or a command it does not know.
std::optional<Request> read_request(std::span<const std::uint8_t> bytes);

// The reply to a request: its ids echoed, the status byte, the data cut or zero-padded to the
// command's reply length, and the CRC.
std::vector<std::uint8_t> reply(const Request& request, std::uint8_t status,
                                std::span<const std::uint8_t> data);

}  // namespace dcf::sim::board_link
