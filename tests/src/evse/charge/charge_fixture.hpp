#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::testing {

// Seconds since the epoch of a UTC date and time of day.
double utc_seconds(std::chrono::year_month_day day, std::chrono::hours h,
                   std::chrono::minutes m = {}, std::chrono::seconds s = {},
                   std::chrono::milliseconds ms = {});
UtcTime utc_time(double seconds);

// A connector's record on the test servers, with the program's clock replaced by a manual one
// set to 2026-03-01 10:00:00.250 UTC and the process's derating at full power.
class ChargeTest : public ChargingStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The live charge hash as stored texts.
  toolbox::Json live(int conn_id = 0) const;

  platform::ManualClock clock{utc_seconds(std::chrono::year{2026} / 3 / 1, std::chrono::hours(10),
                                          {}, {}, std::chrono::milliseconds(250))};
  std::unique_ptr<platform::ScopedClock> scoped_clock;
  std::unique_ptr<Charge> charge;
};

}  // namespace dcf::evse::testing
