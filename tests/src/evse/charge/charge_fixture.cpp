#include "tests/src/evse/charge/charge_fixture.hpp"

namespace dcf::evse::testing {

double utc_seconds(std::chrono::year_month_day day, std::chrono::hours h, std::chrono::minutes m,
                   std::chrono::seconds s, std::chrono::milliseconds ms) {
  const auto at = std::chrono::sys_days(day) + h + m + s + ms;
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

UtcTime utc_time(double seconds) {
  return UtcTime(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

void ChargeTest::SetUp() {
  ChargingStoreTest::SetUp();
  PowerDerating& derating = PowerDerating::instance();
  derating._set_power_derating_cfg(toolbox::Json::parse(
      R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"));
  derating._set_cpu_temp(60.0);
  scoped_clock = std::make_unique<platform::ScopedClock>(clock);
  charge = std::make_unique<Charge>(0);
}

void ChargeTest::TearDown() {
  charge.reset();
  scoped_clock.reset();
}

toolbox::Json ChargeTest::live(int conn_id) const {
  return stored_hash(volatile_server(), Charge::get_redis_key(conn_id));
}

}  // namespace dcf::evse::testing
