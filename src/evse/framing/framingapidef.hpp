#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The frame of the communication module: 0xC0, module id, sub id, request id, payload length
// (16 bits, big-endian), payload, checksum, 0xC1. There is no escaping; where a frame ends is
// known from its length field.
namespace dcf::evse::framing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t START_OF_FRAME = 0xC0;
inline constexpr std::uint8_t END_OF_FRAME = 0xC1;
// Start byte, three ids, two length bytes, checksum and end byte.
inline constexpr std::size_t FRAME_OVERHEAD = 8;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 0xFFFF;

// One received frame, built from its bytes and never changed afterwards; handed on by moving.
// It checks nothing but its length: the checksum is checked by pack_and_parse_frame.
class Frame {
 public:
  // dcf::IndexError "index out of range" for fewer than four bytes. With four or five bytes the
  // length field is what is present (one byte alone is the whole length, none gives 0); a length
  // that points past the end cuts the payload at the end of the input.
  explicit Frame(Bytes binary_string);
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::uint8_t mod_id() const { return _mod_id; }
  std::uint8_t sub_id() const { return _sub_id; }
  std::uint8_t req_id() const { return _req_id; }
  std::uint16_t payload_len() const { return _payload_len; }
  ByteView payload() const {
    return ByteView(_binary_string).subspan(PAYLOAD_OFFSET, _payload_size);
  }
  // The second-to-last input byte, wherever the length field puts the payload's end.
  std::uint8_t crc() const { return _crc; }
  // Every input byte as two lower-case hex digits, joined by "_": c0_01_02.
  std::string raw_hex() const;
  // The whole input, unchanged.
  ByteView bytes() const { return _binary_string; }

  // "mod_id: 0x27, sub_id: 0x80, req_id: 255, payload: b'\x00\x01'".
  std::string str() const;
  void append_str(std::string& out) const;

 private:
  static constexpr std::size_t PAYLOAD_OFFSET = 6;

  Bytes _binary_string;
  std::uint8_t _mod_id;
  std::uint8_t _sub_id;
  std::uint8_t _req_id;
  std::uint16_t _payload_len;
  std::uint32_t _payload_size;  // the payload bytes present, at most _payload_len
  std::uint8_t _crc;
};

}  // namespace dcf::evse::framing
