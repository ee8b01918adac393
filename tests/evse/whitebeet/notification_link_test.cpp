#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "sim/comm_module/car_notifications.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/car_records.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::whitebeet {
namespace {

namespace n = notifications;
namespace car = dcf::sim::car;
using dcf::testing::wait_until;

// The listen list of the V2G message thread: 0x80 to 0x8C and 0x8E to 0x91.
const std::vector<int> LISTEN = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                 0x89, 0x8A, 0x8B, 0x8C, 0x8E, 0x8F, 0x90, 0x91};

class NotificationLinkTest : public testing::DriverFixture {
 protected:
  // Sends the payload as the car's notification and takes it with the message thread's wait.
  Bytes round_trip(std::uint8_t sub_id, Bytes payload) {
    car::send(module(), sub_id, std::move(payload));
    const auto got = driver().v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN,
                                                          {.timeout = 5, .noisy_timeout = false});
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(got ? got->sub_id : 0, sub_id);
    return got ? got->payload : Bytes{};
  }
};

template <typename T>
std::optional<T> maybe(bool present, T value) {
  return present ? std::optional<T>(value) : std::nullopt;
}

TEST_F(NotificationLinkTest, EveryParsedNotificationAndEveryCombinationOfOptionalFields) {
  Whitebeet& wb = driver();
  const n::SessionStarted started{1, {1, 2, 3, 4, 5, 6, 7, 8}, {0xEE}};
  EXPECT_EQ(wb.v2gEvseParseSessionStarted(round_trip(0x80, testing::car_bytes(started))), started);
  for (const n::PaymentSelected& payment :
       {n::PaymentSelected{0}, n::PaymentSelected{1, Bytes{1}, Bytes{2}, Bytes{}, "EMAID1"}}) {
    EXPECT_EQ(wb.v2gEvseParsePaymentSelected(round_trip(0x81, testing::car_bytes(payment))),
              payment);
  }
  EXPECT_EQ(wb.v2gEvseParseAuthorizationStatusRequested(
                  round_trip(0x82, testing::car_bytes(n::AuthorizationStatusRequested{60})))
                .timeout,
            60u);
  for (int mask = 0; mask < 64; ++mask) {
    const auto has = [&](int bit) { return (mask >> bit & 1) != 0; };
    const n::EnergyTransferModeSelected etm{maybe<std::uint32_t>(has(0), 3600),
                                            maybe<n::Value>(has(1), std::int64_t{50000}),
                                            std::int64_t{450},
                                            maybe<n::Value>(has(2), 0.5),
                                            std::int64_t{300},
                                            maybe<n::Value>(has(3), std::int64_t{150000}),
                                            2,
                                            400.5,
                                            maybe<std::uint8_t>(has(4), 95),
                                            maybe<std::uint8_t>(has(5), 80),
                                            mask % 2 == 0,
                                            0,
                                            42};
    ASSERT_EQ(wb.v2gEvseParseEnergyTransferModeSelected(round_trip(0x83, testing::car_bytes(etm))),
              etm)
        << mask;
  }
  EXPECT_EQ(wb.v2gEvseParseSchedulesRequested(
                round_trip(0x84, testing::car_bytes(n::SchedulesRequested{5, 12}))),
            (n::SchedulesRequested{5, 12}));
  for (int mask = 0; mask < 64; ++mask) {
    const auto has = [&](int bit) { return (mask >> bit & 1) != 0; };
    const n::DCChargeParametersChanged dc{std::int64_t{450},
                                          std::int64_t{300},
                                          maybe<n::Value>(has(0), std::int64_t{150000}),
                                          true,
                                          0,
                                          42,
                                          400.5,
                                          std::int64_t{120},
                                          maybe<std::uint8_t>(has(1), 95),
                                          maybe<std::uint8_t>(has(2), 80),
                                          static_cast<std::uint8_t>(mask % 2),
                                          maybe(has(3), mask % 3 == 0),
                                          maybe<n::Value>(has(4), std::int64_t{1200}),
                                          maybe<n::Value>(has(5), std::int64_t{600})};
    ASSERT_EQ(wb.v2gEvseParseDCChargeParametersChanged(round_trip(0x85, testing::car_bytes(dc))),
              dc)
        << mask;
  }
  EXPECT_EQ(wb.v2gEvseParseCableCheckRequested(
                  round_trip(0x87, testing::car_bytes(n::CableCheckRequested{9})))
                .timeout,
            9u);
  wb.v2gEvseParsePreChargeStarted(round_trip(0x88, Bytes{1, 2, 3}));
  const n::StartChargingRequested start{10, 65535, {{0, std::int64_t{11000}}, {1800, 7.5}}};
  EXPECT_EQ(wb.v2gEvseParseStartChargingRequested(round_trip(0x89, testing::car_bytes(start))),
            start);
  EXPECT_EQ(wb.v2gEvseParseStopChargingRequested(
                round_trip(0x8A, testing::car_bytes(n::StopChargingRequested{3, true}))),
            (n::StopChargingRequested{3, true}));
  round_trip(0x8B, Bytes{0xAB});  // welding detection: received, not read
  EXPECT_EQ(
      wb.v2gEvseParseSessionStopped(round_trip(0x8C, testing::car_bytes(n::SessionStopped{1})))
          .closure_type,
      1);
  EXPECT_EQ(wb.v2gEvseParseSessionError(round_trip(0x8E, testing::car_bytes(n::SessionError{4})))
                .error_code,
            4);
}

TEST_F(NotificationLinkTest, WhatTheWaitTakesAndWhatItLeaves) {
  Whitebeet& wb = driver();
  dcf::testing::LogCapture capture("Whitebeet", log::DEBUG);
  // 0x8D is not listened for; another module, an unlisted sub id, a request id other than 0
  // and 0xFF stay for their own waiters.
  car::send(module(), 0x8D, {1});
  module().inject_frame(0x28, 0x80, 0xFF, {});
  module().inject_frame(0x27, 0x40, 0x05, {0x00});
  ASSERT_TRUE(wait_until([&] {
    int filed = 0;
    wb.framing.frame_backlog().for_each([&](const framing::Frame&) { ++filed; });
    return filed == 3;
  }));
  EXPECT_FALSE(wb.v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN,
                                              {.timeout = 0.1, .noisy_timeout = false})
                   .has_value());
  EXPECT_EQ(capture.messages().back(), "v2gEvseReceiveRequestSilent received no message");
  int left = 0;
  wb.framing.frame_backlog().for_each([&](const framing::Frame&) { ++left; });
  EXPECT_EQ(left, 3);

  // Two 0x85 before the wait: one, the later. A request id 0x00 counts as a notification.
  const Bytes first =
      testing::car_bytes(n::DCChargeParametersChanged{std::int64_t{400}, std::int64_t{100}});
  const Bytes later =
      testing::car_bytes(n::DCChargeParametersChanged{std::int64_t{500}, std::int64_t{100}});
  car::send(module(), 0x85, first);
  car::send(module(), 0x85, later);
  // The later one filed (it takes the earlier one's place): the module having sent both is not
  // enough, the link files a frame after its transfer.
  ASSERT_TRUE(wait_until([&] {
    bool filed = false;
    wb.framing.frame_backlog().for_each([&](const framing::Frame& frame) {
      const auto payload = frame.payload();
      filed = filed || (frame.sub_id() == 0x85 &&
                        std::equal(payload.begin(), payload.end(), later.begin(), later.end()));
    });
    return filed;
  }));
  const auto got = wb.v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN,
                                                  {.timeout = 0.1, .noisy_timeout = false});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, later);
  EXPECT_FALSE(wb.v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN,
                                              {.timeout = 0.1, .noisy_timeout = false})
                   .has_value());
  module().inject_frame(0x27, 0x8C, 0x00, {0x02});
  const auto zero = wb.v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->sub_id, 0x8C);
  EXPECT_EQ(capture.messages().back(),
            R"(v2gEvseReceiveRequestSilent sub_id: 0x8c, payload: b'\x02')");
}

}  // namespace
}  // namespace dcf::evse::whitebeet
