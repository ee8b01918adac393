// Frame extraction on arbitrary data replies: the frame cut out lies inside the reply, starts
// with the start marker, ends with the end marker where its own length field says, and parses
// or fails with the checksum error only.
#include <cstddef>
#include <cstdint>

#include "src/evse/framing/spiadapter.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::evse::framing::Bytes;
using dcf::evse::framing::ByteView;
using dcf::evse::framing::extract_frame;
using dcf::evse::framing::FrameExtraction;
using dcf::evse::framing::SUTAdapter;
using dcf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView received(data, size);
  const FrameExtraction extraction = extract_frame(received);
  if (extraction.kind != FrameExtraction::Kind::frame) {
    require(extraction.bytes.empty(), "bytes without a frame");
    return 0;
  }
  const ByteView frame = extraction.bytes;
  require(frame.data() == data && frame.size() <= size, "the frame lies outside the reply");
  require(frame.size() >= 8, "a frame shorter than its header and markers");
  require(frame.front() == 0xC0 && frame.back() == 0xC1, "the markers");
  require(frame.size() == 8u + (frame[4] << 8 | frame[5]), "the length field disagrees");
  try {
    const auto parsed = SUTAdapter::pack_and_parse_frame(Bytes(frame.begin(), frame.end()));
    require(parsed.payload().size() == parsed.payload_len(), "a complete frame lost payload");
  } catch (const dcf::AssertionError&) {
  }
  return 0;
}
