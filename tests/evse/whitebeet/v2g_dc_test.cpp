/*
 * Covers the DC and AC charging parameters, as limits set before charging and as updates while it
 * runs. Physical values travel as a two-byte number and a power of ten, so most expectations are
 * hex texts that show this conversion, including decimals and values that can't be written. The
 * read-back tests go the other way, from the module's bytes to the driver's record. A further test
 * sends the station's own record through the CommModule interface and expects the same payload as
 * from the driver's record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

// The session start's limits with the maximum power 40000.
DcLimits session_limits() {
  // The empty value is the current regulation tolerance, followed by the peak current ripple 0.5
  // and the status 1.
  return {0,
          std::int64_t{0},
          std::int64_t{0},
          std::int64_t{1000},
          std::int64_t{133},
          std::int64_t{40000},
          std::nullopt,
          0.5,
          1};
}

// The decimals lose their fraction on the wire: 400.5 is sent as 4 * 10^2 and 10.2 as 1 * 10^1.
DcUpdate running_update() {
  return {1, 400.5, 10.2, std::int64_t{1000}, std::int64_t{133}, std::int64_t{22000}, 0};
}

class V2gDcTest : public testing::DriverFixture {};

TEST_F(V2gDcTest, GoldenPayloads) {
  Whitebeet& wb = driver();
  // Values give up their trailing zeros to the exponent: 1000 is 000103, 40000 is 002803 (40 *
  // 10^3), and 133 stays 008500. The missing tolerance is a single 00, and the ripple of 0.5 goes
  // out as 0.
  wb.v2gEvseSetDcChargingParameters(session_limits());
  DcLimits with_tolerance = session_limits();
  // A tolerance that is present gets a leading 01, so the payload grows by three bytes: 01 000500.
  with_tolerance.current_regulation_tolerance = std::int64_t{5};
  wb.v2gEvseSetDcChargingParameters(with_tolerance);
  DcLimits ripple = session_limits();
  ripple.peak_current_ripple = 2.5;
  ripple.status = 5;
  ripple.max_power = std::int64_t{20000};
  // A pair is taken as number and exponent as it stands, so 5 and 2 are sent as 000502, meaning
  // 500. The ripple of 2.5 goes out as 2.
  ripple.max_current = Pair{5, 2};
  wb.v2gEvseSetDcChargingParameters(ripple);
  EXPECT_EQ(payloads(0x27, 0x62), (std::vector<std::string>{"00"
                                                            "000000"
                                                            "000000"
                                                            "000103"
                                                            "008500"
                                                            "002803"
                                                            "00"
                                                            "000000"
                                                            "01",
                                                            "00"
                                                            "000000"
                                                            "000000"
                                                            "000103"
                                                            "008500"
                                                            "002803"
                                                            "01000500"
                                                            "000000"
                                                            "01",
                                                            "00"
                                                            "000000"
                                                            "000000"
                                                            "000103"
                                                            "000502"
                                                            "001403"
                                                            "00"
                                                            "000200"
                                                            "05"}));
  // The maxima are optional in an update, so each has a 01 before it; voltage and current have
  // none. 22000 is 001603, or 22 * 10^3.
  wb.v2gEvseUpdateDcChargingParameters(running_update());
  EXPECT_EQ(payloads(0x27, 0x63), std::vector<std::string>{"01"
                                                           "000402"
                                                           "000101"
                                                           "01000103"
                                                           "01008500"
                                                           "01001603"
                                                           "00"});
  // The module read them all as well-formed and reads them back.
  const DcParametersReadBack back = wb.v2gEvseGetDCChargingParameters();
  EXPECT_EQ(back.status, 0u);  // the update's
  // The model merges both commands: present voltage and status come from the update, while the
  // maximum current is still the 500 of the last limits, not the update's 133.
  EXPECT_EQ(back.present_voltage, PhysicalValue(std::int64_t{400}));
  EXPECT_EQ(back.max_current, PhysicalValue(std::int64_t{500}));
  EXPECT_FALSE(back.current_regulation_tolerance.has_value());
}

TEST_F(V2gDcTest, RefusalsAndUnwritableValuesSendNothing) {
  Whitebeet& wb = driver();
  DcLimits limits = session_limits();
  // Isolation levels end at 3 and status values at 5, which the ripple case of the test above
  // sends. Both checks throw ValueError.
  limits.isolation_level = 4;
  try {
    wb.v2gEvseSetDcChargingParameters(limits);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "isolation_level needs to be of type int with range 4");
  }
  limits = session_limits();
  limits.status = 6;
  EXPECT_THROW(wb.v2gEvseSetDcChargingParameters(limits), dcf::ValueError);
  DcUpdate update = running_update();
  // 65537 is too large for two bytes and has no trailing zero to move into the exponent. 40000
  // would fit either way.
  update.max_power = std::int64_t{65537};
  EXPECT_THROW(wb.v2gEvseUpdateDcChargingParameters(update), dcf::OverflowError);
  update = running_update();
  // A negative exponent can't be written, though the read-back test below shows one being read.
  update.max_current = Pair{5, -1};
  EXPECT_THROW(wb.v2gEvseUpdateDcChargingParameters(update), dcf::OverflowError);
  update = running_update();
  update.status = 6;
  try {
    wb.v2gEvseUpdateDcChargingParameters(update);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "status needs to be of type int with range 6");
  }
  // Covers all the refusals above: neither the limits nor the updates left a frame.
  EXPECT_TRUE(payloads(0x27, 0x62).empty());
  EXPECT_TRUE(payloads(0x27, 0x63).empty());
}

// The charging states hand the driver the station's own record: the same payload as the
// driver's record, and a decimal tolerance refused before anything is sent.
TEST_F(V2gDcTest, TheStationsRecordSendsTheSamePayload) {
  // The reference to the base makes the calls below go through the interface with the station's
  // record type, while driver() takes the driver's own.
  comm_module::CommModule& module = driver();
  // The fields stand in another order than in DcLimits: the tolerance comes last here, after
  // ripple and status. The comparison of the payloads would show a mix-up.
  comm_module::DcChargingParameters station{0,
                                            std::int64_t{0},
                                            std::int64_t{0},
                                            std::int64_t{1000},
                                            std::int64_t{133},
                                            std::int64_t{40000},
                                            0.5,
                                            1,
                                            std::int64_t{5}};
  module.v2gEvseSetDcChargingParameters(station);
  DcLimits same = session_limits();
  same.current_regulation_tolerance = std::int64_t{5};
  driver().v2gEvseSetDcChargingParameters(same);
  auto sent = payloads(0x27, 0x62);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);

  // Voltages, currents and the ripple may have decimals, but the tolerance may not: it is refused,
  // not cut to 0. The count below is still that of the two earlier calls.
  station.current_regulation_tolerance = 0.5;
  EXPECT_THROW(module.v2gEvseSetDcChargingParameters(station), dcf::ValueError);
  EXPECT_EQ(payloads(0x27, 0x62).size(), 2u);

  // The running update, decimals included.
  module.v2gEvseUpdateDcChargingParameters(
      {1, 400.5, 10.2, std::int64_t{1000}, std::int64_t{133}, std::int64_t{22000}, 0});
  driver().v2gEvseUpdateDcChargingParameters(running_update());
  sent = payloads(0x27, 0x63);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(V2gDcTest, DebugTextOnlyWhenEnabled) {
  Whitebeet& wb = driver();
  {
    // The block ends this capture before the next one is set up with its own level.
    dcf::testing::LogCapture quiet("Whitebeet", log::INFO);
    wb.v2gEvseUpdateDcChargingParameters(running_update());
    EXPECT_TRUE(quiet.messages().empty());
  }
  dcf::testing::LogCapture capture("Whitebeet", log::DEBUG);
  wb.v2gEvseUpdateDcChargingParameters(running_update());
  // The text shows the values as they were passed in, so 400.5 keeps the fraction that the payload
  // drops.
  EXPECT_EQ(capture.messages().front(),
            "v2gEvseUpdateDcChargingParameters parameters: {'isolation_level': 1, "
            "'present_voltage': 400.5, 'present_current': 10.2, 'max_voltage': 1000, "
            "'max_current': 133, 'max_power': 22000, 'status': 0}");
}

TEST_F(V2gDcTest, ReadBackAnswers) {
  Whitebeet& wb = driver();
  // After the return code 00 comes the isolation level 01. The exponent is signed when read:
  // 0005ff is 5 * 10^-1 = 0.5. The present voltage has a 01 before it and 0190, which is 400; the
  // 00 after it means no present current, and the last 00 is the status.
  control({"answer", "0x27", "0x64", "raw",
           "00"
           "01"
           "000000"
           "000000"
           "000103"
           "008500"
           "002803"
           "00"
           "0005ff"
           "01019000"
           "00"
           "00"});
  const DcParametersReadBack back = wb.v2gEvseGetDCChargingParameters();
  // Whole numbers come back as integers, and only the ripple with its negative exponent as a
  // decimal.
  EXPECT_EQ(back, (DcParametersReadBack{0, 1, std::int64_t{0}, std::int64_t{0}, std::int64_t{1000},
                                        std::int64_t{133}, std::int64_t{40000}, std::nullopt, 0.5,
                                        std::int64_t{400}, std::nullopt, 0}));
  // The answer stops after the first physical value, which must give a Warning, not a record with
  // gaps.
  control({"answer", "0x27", "0x64", "raw",
           "00"
           "01"
           "000000"});
  EXPECT_THROW(wb.v2gEvseGetDCChargingParameters(), comm_module::Warning);
}

}  // namespace
}  // namespace dcf::evse::whitebeet

namespace dcf::evse::whitebeet {
namespace {

class V2gAcTest : public testing::DriverFixture {};

TEST_F(V2gAcTest, Payloads) {
  Whitebeet& wb = driver();
  // The flag is followed by 001701 (23 * 10^1) and 002000 (32). The decimals of the next call are
  // cut, not rounded: 230.9 becomes 230 and 16.5 becomes 16.
  wb.v2gEvseSetAcChargingParameters({false, std::int64_t{230}, std::int64_t{32}});
  wb.v2gEvseSetAcChargingParameters({false, 230.9, 16.5});
  // Without a maximum the update is the flag and a 00. With one, a 01 comes before the value, and
  // the pair 16 and 1 stands for 160.
  wb.v2gEvseUpdateAcChargingParameters({true, std::nullopt});
  wb.v2gEvseUpdateAcChargingParameters({true, std::int64_t{16}});
  wb.v2gEvseUpdateAcChargingParameters({true, std::pair<std::int64_t, std::int64_t>{16, 1}});
  EXPECT_EQ(payloads(0x27, 0x65), (std::vector<std::string>{"00001701002000", "00001701001000"}));
  EXPECT_EQ(payloads(0x27, 0x66), (std::vector<std::string>{"0100", "0101001000", "0101001001"}));
  // The number has no sign on the wire, so -230 is refused and the count of sent frames stays at
  // two.
  EXPECT_THROW(wb.v2gEvseSetAcChargingParameters({true, std::int64_t{-230}, std::int64_t{32}}),
               dcf::OverflowError);
  EXPECT_EQ(payloads(0x27, 0x65).size(), 2u);
  // The model took every one as well-formed.
  const std::string records = control({"service", "0x27", "records"});
  std::size_t lines = 0;
  for (const char c : records) {
    // Adds 1 for each line break. Two settings and three updates make five lines; the refused call
    // did not reach the model.
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 5u) << records;
}

}  // namespace
}  // namespace dcf::evse::whitebeet
