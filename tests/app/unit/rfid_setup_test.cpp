/*
 * Checks that parse_creation_timestamp reads a date and time with an optional fraction of a
 * second, and returns nullopt for malformed text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/rfid_setup.hpp"

namespace dcf::app {
namespace {

using namespace std::chrono;

TEST(RfidSetup, CreationTimeWithOrWithoutFraction) {
  const local_time<microseconds> morning =
      local_days{year{2024} / March / 1} + hours{8} + minutes{15} + seconds{30};
  EXPECT_EQ(parse_creation_timestamp("2024-03-01 08:15:30")->clock, morning);
  EXPECT_EQ(parse_creation_timestamp("2024-03-01 08:15:30.250000")->clock,
            morning + microseconds{250000});
  // The digits are a decimal fraction, not a count of microseconds: ".25" equals ".250000".
  EXPECT_EQ(parse_creation_timestamp("2024-03-01 08:15:30.25")->clock,
            morning + microseconds{250000});
  // A dot needs digits after it, and seven are too many.
  for (const char* bad : {"", "2024-03-01", "2024-03-01 08:15:30.", "2024-03-01 08:15:30.1234567",
                          "2024-03-01 08:15:30.2x", "01/03/2024 08:15:30"}) {
    EXPECT_EQ(parse_creation_timestamp(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace dcf::app
