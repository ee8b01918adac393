/*
 * Runs four writer threads against one charge record while a fifth thread reads it, and counts in
 * `bad` each value that no writer could have left there. The writers make a fixed number of
 * rounds; the reader loops until `done`, which is set once all of them have joined. The meter's
 * sums are compared after that, because a sample arriving between two of those reads would shift
 * the figures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"

namespace dcf::evse {
namespace {

class ChargeStress : public testing::ChargeTest {};

// An empty value passes: the reader may come before the first write.
bool one_of(const std::optional<std::string>& value, const char* a, const char* b) {
  return !value || *value == a || *value == b;
}

// The main loop, the notification, measuring and control-pilot threads write one record while
// another thread reads it: every value read is one that some writer wrote whole.
TEST_F(ChargeStress, ThreadsShareOneRecord) {
  constexpr int ROUNDS = 300;
  const char* short_id = "0a";
  const char* long_id = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";  // beyond the short-text buffer
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::thread main_loop([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      charge->start(i % 2 == 0 ? std::optional<int64_t>(60) : std::nullopt);
      charge->stop();
      if (i % 10 == 0) {
        charge->reset();
      }
    }
  });
  std::thread notifications([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // The two ids swap short and long text each round, so a read that overlaps a write would
      // meet a change of both length and storage.
      charge->session_id(i % 2 == 0 ? short_id : long_id);
      charge->evcc_id(i % 2 == 0 ? long_id : short_id);
      charge->soc(i % 101);
      // 1200 is stored as 1000, so the reader accepts 1000 and 450.5, with 0 for no target.
      charge->setEvTargetVoltage(i % 2 == 0 ? Number(1200) : Number(450.5));
      charge->setEvRemainingTimeToFullSOC(i);
    }
  });
  std::thread measuring([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      charge->register_measures(400.0, i % 2 == 0 ? 100.0 : 50.0);
      clock.advance(0.2);
    }
  });
  std::thread control_pilot([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      charge->set_control_pilot(i % 2 == 0 ? 9.0 : 6.0);
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const Number target = charge->ev_target_voltage();
      const bool ok = one_of(charge->session_id(), short_id, long_id) &&
                      one_of(charge->evcc_id(), short_id, long_id) &&
                      charge->soc().value_or(0) <= 100 &&
                      (target == Number(1000) || target == Number(450.5) || target == Number(0)) &&
                      charge->derated_power() == 20000;
      bad += ok ? 0 : 1;
      const auto cp = charge->get_cp_state();
      bad +=
          !cp || *cp == utils::ControlPilotState::B || *cp == utils::ControlPilotState::C ? 0 : 1;
      const double present = charge->evse_present_current();
      bad += present == 0.0 || present == 100.0 || present == 50.0 ? 0 : 1;
      bad += charge->get_energy() >= 0.0 ? 0 : 1;
      (void)charge->get_energy_by_hour_str(true);
      (void)charge->charge_start();
      (void)charge->scheduled_charge_end();
    }
  });
  main_loop.join();
  notifications.join();
  measuring.join();
  control_pilot.join();
  // Must precede the reader's join, or its loop would not end.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Every interval reached the meter once: pending plus register is the sum of all of them, and
  // what readers see.
  const double fed = charge->meter().pending_energy() + charge->meter().register_energy();
  EXPECT_NEAR(charge->meter().energy(), fed, 1e-6);
  // The flush moves the pending part into the register, which then holds the whole sum alone.
  charge->meter().flush();
  EXPECT_NEAR(charge->meter().register_energy(), fed, 1e-6);
  // Without this, a meter that counted nothing would pass as 0 == 0.
  EXPECT_GT(fed, 0.0);
}

}  // namespace
}  // namespace dcf::evse
