#include "sim/comm_module/car_notifications.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/comm_module/station_requests.hpp"
#include "tests/fixtures/hex_bytes.hpp"

namespace dcf::sim {
namespace {

using car::Bytes;

// Frames and payloads written out by hand.
const auto hex = dcf::testing::hex_bytes;

Bytes bytes_of(PhysicalValue value) {
  Bytes out;
  append(out, value);
  return out;
}

TEST(PhysicalValueTest, WritesAndReadsTheThreeBytes) {
  struct Case {
    PhysicalValue value;
    std::string bytes;
    double read;
  };
  const std::vector<Case> cases{
      {PhysicalValue::whole(400), "0190 00", 400},
      {PhysicalValue::whole(50000), "1388 01", 50000},  // 50000 needs the power of ten
      {PhysicalValue::whole(-5), "fffb 00", -5},
      {PhysicalValue::real(400.5), "0fa5 ff", 400.5},
      {PhysicalValue::real(0.25), "0019 fe", 0.25},
      {PhysicalValue::of(2.5), "0019 ff", 2.5},
      {PhysicalValue::of(100), "0064 00", 100},
      {PhysicalValue::of(49.96), "0032 00", 50},  // to a tenth, a whole number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(c.value), hex(c.bytes)) << c.bytes;
    EXPECT_DOUBLE_EQ(read_physical(hex(c.bytes), 0).value(), c.read) << c.bytes;
  }
  // Read signed, as the car's protocol carries them.
  EXPECT_EQ(read_physical(hex("8235 00"), 0).value(), -32203);
  EXPECT_EQ(read_physical(hex("ff06 ff"), 0).value(), -25.0);
  EXPECT_EQ(read_physical(hex("0fa0 01"), 0).value(), 40000);
  EXPECT_THROW(read_physical(hex("0fa0"), 0), std::out_of_range);
  EXPECT_THROW(PhysicalValue::whole(65537), std::invalid_argument);
}

// The car's notifications, each against its layout written out by hand.
TEST(CarNotificationsTest, WriteTheLayouts) {
  const auto v = PhysicalValue::whole;
  EXPECT_EQ(car::encode(car::SessionStarted{1, {1, 2, 3, 4, 5, 6, 7, 8}, {0xAA}}),
            hex("01 0102030405060708 01 aa"));
  EXPECT_EQ(car::encode(car::PaymentSelected{2}), hex("02"));
  EXPECT_EQ(car::encode(car::PaymentSelected{1, Bytes{1}, Bytes{}, Bytes{2, 3}, "E"}),
            hex("01 01 01 00 02 0203 01 45"));
  EXPECT_EQ(car::encode(car::AuthorizationRequested{60}), hex("0000003c"));
  EXPECT_EQ(car::encode(car::EnergyTransferModeSelected{
                3600, v(10000), v(400), v(1), v(200), v(80000), 2, v(40000), 90, 80, true, 0, 50}),
            hex("01 00000e10 01 2710 00 0190 00 01 0001 00 00c8 00 01 1f40 01 02 0fa0 01 01 5a "
                "01 50 01 00 32"));
  // Without its optional fields: six presence bytes 00, 19 bytes.
  EXPECT_EQ(car::encode(car::EnergyTransferModeSelected{
                {}, {}, v(400), {}, v(200), {}, 2, v(40000), {}, {}, false, 0, 50}),
            hex("00 00 0190 00 00 00c8 00 00 02 0fa0 01 00 00 00 00 32"));
  EXPECT_EQ(car::encode(car::SchedulesRequested{60, 24}), hex("0000003c 0018"));
  EXPECT_EQ(car::encode(car::DcChargeParameters{
                v(400), v(200), std::nullopt, true, 0, 50, PhysicalValue::real(400.5), v(0),
                std::nullopt, std::nullopt, 0, false, std::nullopt, PhysicalValue::real(600.0)}),
            hex("0190 00 00c8 00 00 01 00 32 0fa5 ff 0000 00 00 00 00 01 00 00 01 1770 ff"));
  EXPECT_EQ(car::encode(car::CableCheckRequested{60}), hex("0000003c"));
  EXPECT_EQ(car::encode(car::StartChargingRequested{10, 65535, {{0, v(-5)}}}),
            hex("0000000a ffff 01 00000000 fffb 00"));
  EXPECT_EQ(car::encode(car::StartChargingRequested{60, 1, {}}), hex("0000003c 0001 00"));
  EXPECT_EQ(car::encode(car::StopChargingRequested{10, false}), hex("0000000a 00"));
  EXPECT_EQ(car::encode(car::SessionStopped{1}), hex("01"));
  EXPECT_EQ(car::encode(car::SessionError{23}), hex("17"));
  EXPECT_EQ(car::encode(car::RequestEvseId{10, 2}), hex("0000000a 02"));
  EXPECT_EQ(car::encode(car::CertificateRequested{5, {0xAA, 0xBB, 0xCC}}), hex("05 0003 aabbcc"));
  EXPECT_EQ(car::encode(car::MeteringReceiptStatus{true}), hex("01"));
  EXPECT_EQ(car::encode(car::AcChargeParameters{v(40000), PhysicalValue::real(0.5), v(32), v(-1)}),
            hex("0fa0 01 0005 ff 0020 00 ffff 00"));
  EXPECT_THROW(car::encode(car::SessionStarted{1, Bytes(8), Bytes(256)}), std::invalid_argument);
}

// The station's requests as the module reads them, from the layouts written out by hand.
TEST(StationRequestsTest, ReadTheLayoutsAndRefuseWhatDoesNotFit) {
  // The session-start limits of the description: 21 bytes, no tolerance.
  const auto limits = read_dc_limits(hex("00 000000 000000 000103 008500 002803 00 000000 01"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->max_voltage.value(), 1000);
  EXPECT_EQ(limits->max_current.value(), 133);
  EXPECT_EQ(limits->max_power.value(), 40000);
  EXPECT_FALSE(limits->tolerance);
  EXPECT_EQ(limits->status, 1);
  const auto with_tolerance =
      read_dc_limits(hex("00 000000 000000 000103 008500 002803 01 000500 000000 01"));
  ASSERT_TRUE(with_tolerance);
  EXPECT_EQ(with_tolerance->tolerance->value(), 5);

  // The update of the description: 400.5 V and 10.2 A sent truncated, 20 bytes.
  const auto update = read_dc_update(hex("01 000402 000101 01000103 01008500 01001603 00"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->present_voltage.value(), 400);
  EXPECT_EQ(update->present_current.value(), 10);
  EXPECT_EQ(update->max_power->value(), 22000);
  // The module's layout lets the maxima be absent.
  const auto bare = read_dc_update(hex("01 000402 000101 00 00 00 00"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->max_voltage || bare->max_current || bare->max_power);

  for (const char* bad : {
           "00 000000 000000 000103 008500 002803 00 000000",        // short
           "00 000000 000000 000103 008500 002803 00 000000 01 00",  // long
           "00 000000 000000 000103 008500 002803 02 000000 01",     // presence byte 02
           "05 000000 000000 000103 008500 002803 00 000000 01",     // isolation level 5
           "00 000000 000000 000103 008500 002803 00 000000 07",     // status 7
       }) {
    EXPECT_FALSE(read_dc_limits(hex(bad))) << bad;
  }
  EXPECT_FALSE(read_dc_update(hex("01 000402 000101 01000103 01008500 01001603")));
  EXPECT_FALSE(read_dc_update(hex("01 000402 000101 02000103 01008500 01001603 00")));

  EXPECT_EQ(read_verdict(hex("00")), true);
  EXPECT_EQ(read_verdict(hex("01")), false);
  EXPECT_FALSE(read_verdict(hex("02")));
  EXPECT_FALSE(read_verdict(hex("0000")));
  const auto notice = read_station_notice(hex("00 0014"));
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->renegotiation);
  EXPECT_EQ(notice->timeout, 20);
  EXPECT_FALSE(read_station_notice(hex("02 0014")));

  // The answer to the station's query: limits, then the update's present values and status.
  EXPECT_EQ(dc_parameters_answer(*limits, &*update),
            hex("00 00 000000 000000 000103 008500 002803 00 000000 01 000402 01 000101 00"));
  EXPECT_EQ(dc_parameters_answer(*limits, nullptr),
            hex("00 00 000000 000000 000103 008500 002803 00 000000 00 00 01"));
}

}  // namespace
}  // namespace dcf::sim
