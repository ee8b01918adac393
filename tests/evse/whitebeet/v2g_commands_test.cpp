/*
 * Pins down the bytes of the V2G commands sent to module id 0x27, and how their refusals and
 * answers come back. Tables of lambdas call the driver, and the model's trace shows what reached
 * the module. Values the driver can't send must throw before a frame goes out, while a refusal by
 * the module arrives as a Warning after the exchange. Prepared answers from the model stand in for
 * replies it would not give by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;

class V2gCommandsTest : public testing::DriverFixture {};

// The order of the table matters for the state read at the end: the mode is set to 1, and v2gStart
// comes before v2gStop, which leaves started at 0.
TEST_F(V2gCommandsTest, PayloadsOnTheWire) {
  Whitebeet& wb = driver();
  const struct {
    std::uint8_t sub;
    std::function<void()> send;
    // Authorization and cable check send 00 for true and 01 for false, while the notification's
    // flag sends 01 for true. Numbers go high byte first: 2000 is 07d0.
    std::string payload;
  } cases[] = {
      {0x40, [&] { wb.v2gSetMode(1); }, "01"},
      {0x6B, [&] { wb.v2gEvseSetAuthorizationStatus(true); }, "00"},
      {0x6B, [&] { wb.v2gEvseSetAuthorizationStatus(false); }, "01"},
      {0x6D, [&] { wb.v2gEvseSetCableCheckFinished(true); }, "00"},
      {0x6D, [&] { wb.v2gEvseSetCableCheckFinished(false); }, "01"},
      {0x75, [&] { wb.v2gEvseSendNotification(false, 20); }, "000014"},
      {0x75, [&] { wb.v2gEvseSendNotification(true, 65535); }, "01ffff"},
      {0x76, [&] { wb.v2gEvseSetSessionParameterTimeout(2000); }, "07d0"},
      {0x73,
       [&] {
         // The status byte is followed by the response's bytes without a length, so an empty
         // response leaves the status alone.
         wb.v2gEvseSetCertificateInstallationAndUpdateResponse({1, {0x80, 0x98}});
       },
       "018098"},
      {0x73,
       [&] {
         wb.v2gEvseSetCertificateInstallationAndUpdateResponse({1, {}});
       },
       "01"},
      {0x74, [&] { wb.v2gEvseSetMeterReceiptRequest({.meter_id = "M1"}); }, "4d3100000000"},
      {0x74,
       [&] {
         // After the id come reading, signature, status and timestamp, in that order. Reading and
         // timestamp are a 01 and eight bytes, the signature its length and bytes; the missing
         // status is a single 00.
         wb.v2gEvseSetMeterReceiptRequest({.meter_id = "M1",
                                           .meter_reading = 1,
                                           .meter_reading_signature = std::vector<int>{0xAA, 0xBB},
                                           .meter_timestamp = 2});
       },
       "4d31010000000000000001"
       "02aabb"
       "00"
       "010000000000000002"},
      {0x74,
       [&] {
         // An empty signature goes out as length 00, the same byte as a missing one. In the case
         // after it, status 258 is 01 and then 0102.
         wb.v2gEvseSetMeterReceiptRequest(
             {.meter_id = "M1", .meter_reading_signature = std::vector<int>{}});
       },
       "4d3100000000"},
      {0x74, [&] { wb.v2gEvseSetMeterReceiptRequest({.meter_id = "M1", .meter_status = 258}); },
       "4d31000001010200"},
      {0x42, [&] { wb.v2gStart(); }, ""},
      {0x43, [&] { wb.v2gStop(); }, ""},
      {0x6E, [&] { wb.v2gEvseStartCharging(); }, ""},
      {0x6F, [&] { wb.v2gEvseStopCharging(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Several cases share a sub id, so the count before the call shows that this call sent exactly
    // one frame.
    const std::size_t before = payloads(0x27, c.sub).size();
    c.send();
    const auto sent = payloads(0x27, c.sub);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.payload);
  }
  EXPECT_FALSE(flags().v2g_started());  // start and stop of the service leave it
  // The model decoded every request as well-formed.
  EXPECT_EQ(control({"service", "0x27", "state"}), "mode 1 started 0 listening 0");
}

TEST_F(V2gCommandsTest, RefusalsSendNothing) {
  // The lengths and values lie one past their limits where there is one, such as 6001 bytes or 33
  // characters. The id "\xff" is short enough but no valid UTF-8, and it gets the same text as an
  // id that is too long.
  Whitebeet& wb = driver();
  const struct {
    std::function<void()> send;
    std::string text;
  } cases[] = {
      {[&] { wb.v2gSetMode(2); }, "V2G mode can be either 0 or 1"},
      {[&] {
         wb.v2gEvseSetCertificateInstallationAndUpdateResponse({3, {}});
       },
       "status needs to be of type int with range 0 to 2"},
      {[&] {
         wb.v2gEvseSetCertificateInstallationAndUpdateResponse({1, std::vector<int>(6001, 0)});
       },
       "exi_response needs to be of type list with length <= 6000"},
      {[&] {
         wb.v2gEvseSetCertificateInstallationAndUpdateResponse({1, {256}});
       },
       "bytes must be in range(0, 256)"},
      {[&] { wb.v2gEvseSetMeterReceiptRequest({.meter_id = std::string(33, 'M')}); },
       "meter_id needs to be of type str with length <= 32"},
      {[&] { wb.v2gEvseSetMeterReceiptRequest({.meter_id = "\xff"}); },
       "meter_id needs to be of type str with length <= 32"},
      {[&] {
         wb.v2gEvseSetMeterReceiptRequest(
             {.meter_id = "M1", .meter_reading_signature = std::vector<int>(65, 0)});
       },
       "meter_reading_signature needs to be of type list with length <= 64"},
      {[&] { wb.v2gEvseSetMeterReceiptRequest({.meter_id = "M1", .meter_status = 65536}); },
       "meter_status needs to be of type list with length <= 65536"},
  };
  // Taken before the first refusal and compared after the last, so a single frame from any of them
  // fails the test.
  const std::size_t before = requests().size();
  for (const auto& c : cases) {
    try {
      c.send();
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // Values that do not fit the two-byte field throw OverflowError, a different type from the range
  // checks above. 65535 is the largest that passes.
  EXPECT_THROW(wb.v2gEvseSendNotification(false, 65536), dcf::OverflowError);
  EXPECT_THROW(wb.v2gEvseSendNotification(false, -1), dcf::OverflowError);
  EXPECT_THROW(wb.v2gEvseSetSessionParameterTimeout(70000), dcf::OverflowError);
  // 32 characters of two bytes each are still 32 characters.
  std::string wide;
  // The two bytes are one character in UTF-8, so the id is 64 bytes long and still within the
  // limit of 32 characters.
  for (int i = 0; i < 32; ++i) {
    wide += "\xc3\xa9";
  }
  EXPECT_EQ(requests().size(), before);
  wb.v2gEvseSetMeterReceiptRequest({.meter_id = wide});
  EXPECT_EQ(requests().size(), before + 1);

  // A refused start listen leaves v2g_started false.
  control({"answer", "0x27", "0x6a", "raw", "04"});
  // The prepared answer is used up by this call. The next one gets the model's own answer, and the
  // flag is set only then.
  EXPECT_THROW(wb.v2gEvseStartListen(), Warning);
  EXPECT_FALSE(flags().v2g_started());
  wb.v2gEvseStartListen();
  EXPECT_TRUE(flags().v2g_started());
}

TEST_F(V2gCommandsTest, ModeQueryAnswers) {
  Whitebeet& wb = driver();
  const struct {
    // The first byte is the return code and is looked at first: 04 alone is a refusal, while 00
    // alone is an accepted answer of the wrong length. Mode 2 can be read although v2gSetMode
    // refuses it.
    std::string raw;
    std::string result;  // the mode, or the Warning's text
  } cases[] = {
      {"0001", "1"},
      {"0002", "2"},
      {"00", "Module returned malformed message with length 1"},
      {"000100", "Module returned malformed message with length 3"},
      {"0003", "Module returned invalid mode 3"},
      {"04", "Module did not accept command mod_id: 0x27, sub_id: 0x41, return code: 0x4"},
      {"ff", "Module did not accept command mod_id: 0x27, sub_id: 0x41, return code: 0xff"},
  };
  for (const auto& c : cases) {
    control({"answer", "0x27", "0x41", "raw", c.raw});
    try {
      // The result and the Warning's text share one column, so a call that returns where it should
      // throw, or the reverse, fails the comparison.
      EXPECT_EQ(std::to_string(wb.v2gGetMode()), c.result);
    } catch (const Warning& e) {
      EXPECT_EQ(e.what(), c.result);
    }
  }
}

}  // namespace
}  // namespace dcf::evse::whitebeet
