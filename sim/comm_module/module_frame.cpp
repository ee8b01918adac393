#include "sim/comm_module/module_frame.hpp"

#include <algorithm>
#include <stdexcept>

namespace dcf::sim {

std::uint8_t frame_checksum(std::span<const std::uint8_t> frame) {
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : frame) {
    sum += byte;
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFF) + (sum >> 8);
  sum = (sum & 0xFF) + (sum >> 8);
  return static_cast<std::uint8_t>(sum == 0xFF ? 0xFF : 0xFF - sum);
}

std::vector<std::uint8_t> module_frame(std::uint8_t mod_id, std::uint8_t sub_id,
                                       std::uint8_t req_id, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) {
    throw std::invalid_argument("a frame's payload has at most 65535 bytes");
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 8);
  frame.insert(frame.end(),
               {FRAME_START, mod_id, sub_id, req_id, static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size() & 0xFF)});
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(0x00);
  frame.push_back(FRAME_END);
  frame[frame.size() - 2] = frame_checksum(frame);
  return frame;
}

void spoil_checksum(std::vector<std::uint8_t>& frame) {
  std::uint8_t& checksum = frame[frame.size() - 2];
  checksum = static_cast<std::uint8_t>(checksum == 0x01 ? 0x02 : checksum ^ 0x01);
}

ReadFrame read_host_frame(std::span<const std::uint8_t> data) {
  ReadFrame read;
  if (data.empty() || data[0] != FRAME_START) {
    return read;
  }
  if (data.size() < 4) {
    read.kind = ReadFrame::unanswerable;
    return read;
  }
  read.kind = ReadFrame::bad;
  read.frame = HostFrame{data[1], data[2], data[3], {}};
  if (data.size() < 8) {
    return read;
  }
  const std::size_t length = static_cast<std::size_t>(data[4] << 8 | data[5]);
  if (data.size() < length + 8 || data[length + 7] != FRAME_END) {
    return read;
  }
  std::vector<std::uint8_t> frame(data.begin(), data.begin() + static_cast<long>(length + 8));
  const std::uint8_t received = frame[length + 6];
  frame[length + 6] = 0x00;
  if (frame_checksum(frame) != received) {
    return read;
  }
  read.kind = ReadFrame::good;
  read.frame.payload.assign(frame.begin() + 6, frame.begin() + static_cast<long>(6 + length));
  read.size = length + 8;
  return read;
}

}  // namespace dcf::sim
