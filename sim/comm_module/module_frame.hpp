#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The module's host frames, as the module writes and checks them:
//   C0 | module id | sub id | request id | payload length (2 bytes, high first) | payload |
//   checksum | C1
// Nothing is escaped; the length field alone tells where a frame ends. The checksum is taken over
// the whole frame with 00 in its own place: the byte sum folded to 16 bits, then twice to 8 bits,
// and complemented unless it is FF, so it is never 00.
namespace dcf::sim {

inline constexpr std::uint8_t FRAME_START = 0xC0;
inline constexpr std::uint8_t FRAME_END = 0xC1;
// Module id and request id of the module's report of a frame it could not take.
inline constexpr std::uint8_t FRAMING_ERROR_MOD_ID = 0xFF;
// Request id of a frame the module sends unasked.
inline constexpr std::uint8_t NOTIFICATION_REQ_ID = 0xFF;

// One frame from the host, checked: markers, length field and checksum.
struct HostFrame {
  std::uint8_t mod_id;
  std::uint8_t sub_id;
  std::uint8_t req_id;
  std::vector<std::uint8_t> payload;
};

// The checksum of a whole frame whose checksum byte is 00.
std::uint8_t frame_checksum(std::span<const std::uint8_t> frame);

// Builds a frame; std::invalid_argument for a payload longer than 65535 bytes.
std::vector<std::uint8_t> module_frame(std::uint8_t mod_id, std::uint8_t sub_id,
                                       std::uint8_t req_id, std::span<const std::uint8_t> payload);
// Makes the frame's checksum wrong (never 00, which the host takes as no checksum).
void spoil_checksum(std::vector<std::uint8_t>& frame);

// What the module makes of the host's data: padding only (no start marker); a frame too short
// to name its ids; a bad frame (length, end marker or checksum wrong), which it answers with a
// framing error under the frame's sub id and request id; or a good one.
struct ReadFrame {
  enum Kind { padding, unanswerable, bad, good };
  Kind kind = padding;
  HostFrame frame{};     // the ids of a bad or good frame, the payload of a good one
  std::size_t size = 0;  // the bytes a good frame takes
};
ReadFrame read_host_frame(std::span<const std::uint8_t> data);

}  // namespace dcf::sim
