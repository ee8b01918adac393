#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/evse/framing/framingapidef.hpp"
#include "src/evse/framing/sutadapter.hpp"
#include "tests/evse/framing/frame_cases.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::framing {
namespace {

TEST(Frame, ParsedFieldsAndTextForms) {
  for (const FrameCase& c : FRAME_CASES) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      try {
        SUTAdapter::pack_and_parse_frame(c.bytes);
        ADD_FAILURE() << "no error";
      } catch (const dcf::AssertionError& e) {
        EXPECT_EQ(c.error_kind, "AssertionError");
        EXPECT_EQ(e.what(), c.error);
      } catch (const dcf::IndexError& e) {
        EXPECT_EQ(c.error_kind, "IndexError");
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    const Frame frame = SUTAdapter::pack_and_parse_frame(c.bytes);
    EXPECT_EQ(frame.mod_id(), c.mod_id);
    EXPECT_EQ(frame.sub_id(), c.sub_id);
    EXPECT_EQ(frame.req_id(), c.req_id);
    EXPECT_EQ(frame.payload_len(), c.payload_len);
    EXPECT_EQ(Bytes(frame.payload().begin(), frame.payload().end()), c.payload);
    EXPECT_EQ(frame.crc(), c.crc);
    EXPECT_EQ(frame.raw_hex(), c.raw_hex);
    EXPECT_EQ(frame.str(), c.text);
  }
}

// The checksum of every frame the table builds: sum folded to a byte and complemented, with a
// folded 0xFF kept as 0xFF, so never 0x00.
TEST(Frame, ChecksumOfBuiltFrames) {
  const std::pair<Bytes, std::uint8_t> cases[] = {
      {{0xC0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC1}, 0x7A},
      {{0xC0, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1}, 0xFF},  // folds to 0xFF
      {{0xC0, 0x10, 0x41, 0x01, 0x00, 0x00, 0x00, 0xC1}, 0x2B},
      {{0xC0, 0x27, 0x80, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x00, 0xC1}, 0xD2},
  };
  for (const auto& [bytes, checksum] : cases) {
    EXPECT_EQ(compute_payload_checksum(bytes), checksum);
    EXPECT_EQ(SUTAdapter::compute_payload_checksum(bytes), checksum);
  }
  // The longest frame, all 0xFF, does not overflow the sum.
  const Bytes longest(MAX_PAYLOAD_LEN + FRAME_OVERHEAD, 0xFF);
  EXPECT_EQ(compute_payload_checksum(longest), 0xFF);  // 0xFF06F9 -> 0x07F8 -> 0xFF
}

TEST(Frame, BasePlaceholdersDoNothing) {
  SUTAdapter adapter("SUTAdapter");
  adapter.receive();
  adapter.send({0xC0});
  adapter.clear_queues();
  adapter.stop();
  adapter.start();
  adapter.join();
  EXPECT_THROW(adapter.start(), dcf::RuntimeError);
}

}  // namespace
}  // namespace dcf::evse::framing
