// The frame parser on arbitrary received bytes: fewer than four bytes give the out-of-range
// error, a checksum mismatch the assertion error naming the bytes; a parsed frame reads nothing
// outside its input and prints.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/evse/framing/sutadapter.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::evse::framing::Bytes;
using dcf::evse::framing::compute_payload_checksum;
using dcf::evse::framing::Frame;
using dcf::evse::framing::SUTAdapter;
using dcf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  try {
    const Frame frame = SUTAdapter::pack_and_parse_frame(bytes);
    require(size >= 4, "a frame of fewer than four bytes was built");
    require(frame.crc() == data[size - 2], "the checksum is not the second-to-last byte");
    require(frame.payload().size() <= frame.payload_len(), "the payload exceeds its length");
    require(frame.payload().empty() || frame.payload().data() >= frame.bytes().data() + 6,
            "the payload starts before offset 6");
    require(frame.payload().empty() ||
                frame.payload().data() + frame.payload().size() <= frame.bytes().data() + size,
            "the payload runs past the input");
    require(frame.raw_hex().size() == 3 * size - 1, "raw_hex does not show every byte");
    if (frame.crc() != 0) {
      bytes[size - 2] = 0;
      require(compute_payload_checksum(bytes) == frame.crc(), "a bad checksum was accepted");
    }
    require(!frame.str().empty(), "no text form");
  } catch (const dcf::IndexError&) {
    require(size < 4, "the out-of-range error for a frame of four bytes or more");
  } catch (const dcf::AssertionError& e) {
    require(size >= 4, "a checksum check without the ids");
    const std::string what = e.what();
    require(what.rfind("CRC of received frame not correct!\n", 0) == 0, "the mismatch text");
  }
  return 0;
}
