#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/evse/framing/framingapidef.hpp"

// Frames and their parsed forms, shared by the frame tests and the parser's fuzz seeds.
namespace dcf::evse::framing {

struct FrameCase {
  const char* name;
  Bytes bytes;
  // Expected when no error:
  std::uint8_t mod_id = 0;
  std::uint8_t sub_id = 0;
  std::uint8_t req_id = 0;
  std::uint16_t payload_len = 0;
  Bytes payload;
  std::uint8_t crc = 0;
  std::string raw_hex;
  std::string text;
  // Else:
  std::string error_kind;
  std::string error;
};

inline const std::vector<FrameCase> FRAME_CASES = {
    {"no payload",
     {0xC0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x7A, 0xC1},
     0x01,
     0x02,
     0x00,
     0,
     {},
     0x7A,
     "c0_01_02_00_00_00_7a_c1",
     "mod_id: 0x1, sub_id: 0x2, req_id: 0, payload: b''"},
    {"notification with payload",
     {0xC0, 0x27, 0x80, 0xFF, 0x00, 0x02, 0x00, 0x01, 0xD2, 0xC1},
     0x27,
     0x80,
     0xFF,
     2,
     {0x00, 0x01},
     0xD2,
     "c0_27_80_ff_00_02_00_01_d2_c1",
     R"(mod_id: 0x27, sub_id: 0x80, req_id: 255, payload: b'\x00\x01')"},
    {"checksum 0xff, not 0x00",
     {0xC0, 0x7D, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xC1},
     0x7D,
     0x00,
     0x00,
     0,
     {},
     0xFF,
     "c0_7d_00_00_00_00_ff_c1",
     "mod_id: 0x7d, sub_id: 0x0, req_id: 0, payload: b''"},
    {"checksum 0x00 switches the check off",
     {0xC0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC1},
     0x01,
     0x02,
     0x00,
     0,
     {},
     0x00,
     "c0_01_02_00_00_00_00_c1",
     "mod_id: 0x1, sub_id: 0x2, req_id: 0, payload: b''"},
    {"printable payload with a quote",
     {0xC0, 0xFF, 0x10, 0x07, 0x00, 0x02, 'a', '\'', 0x00, 0xC1},
     0xFF,
     0x10,
     0x07,
     2,
     {'a', '\''},
     0x00,
     "c0_ff_10_07_00_02_61_27_00_c1",
     R"(mod_id: 0xff, sub_id: 0x10, req_id: 7, payload: b"a'")"},
    {"checksum off by one",
     {0xC0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x7B, 0xC1},
     0,
     0,
     0,
     0,
     {},
     0,
     "",
     "",
     "AssertionError",
     "CRC of received frame not correct!\nc0_01_02_00_00_00_7b_c1"},
    {"three bytes",
     {0xC0, 0x01, 0x02},
     0,
     0,
     0,
     0,
     {},
     0,
     "",
     "",
     "IndexError",
     "index out of range"},
    // Four bytes: no length, empty payload, the checksum is the byte at offset 2.
    {"four bytes",
     {0xC0, 0x01, 0x00, 0xC1},
     0x01,
     0x00,
     0xC1,
     0,
     {},
     0x00,
     "c0_01_00_c1",
     "mod_id: 0x1, sub_id: 0x0, req_id: 193, payload: b''"},
    // Five bytes: the one length byte is the whole length.
    {"five bytes",
     {0xC0, 0x01, 0x02, 0x33, 0x09},
     0x01,
     0x02,
     0x33,
     9,
     {},
     0x33,
     "c0_01_02_33_09",
     "mod_id: 0x1, sub_id: 0x2, req_id: 51, payload: b''"},
    {"five bytes, bad checksum",
     {0xC0, 0x01, 0x02, 0x03, 0x00},
     0,
     0,
     0,
     0,
     {},
     0,
     "",
     "",
     "AssertionError",
     "CRC of received frame not correct!\nc0_01_02_03_00"},
    // The length points past the end: the payload runs to the end, checksum and end byte too.
    {"length past the end",
     {0xC0, 0x01, 0x02, 0x00, 0x00, 0x05, 0xAB, 0x00, 0xC1},
     0x01,
     0x02,
     0x00,
     5,
     {0xAB, 0x00, 0xC1},
     0x00,
     "c0_01_02_00_00_05_ab_00_c1",
     R"(mod_id: 0x1, sub_id: 0x2, req_id: 0, payload: b'\xab\x00\xc1')"},
};

}  // namespace dcf::evse::framing
