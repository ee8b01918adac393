#include "platform/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/futex_event.hpp"

namespace dcf::platform {
namespace {

TEST(Clock, RealMonotonicIsTheSystemMonotonicClock) {
  timespec before{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  double stamp = clock().monotonic();
  timespec after{};
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(stamp, before.tv_sec + before.tv_nsec * 1e-9);
  EXPECT_LE(stamp, after.tv_sec + after.tv_nsec * 1e-9);
}

TEST(Clock, ManualClockMovesOnlyBySleepsAndAdvance) {
  ManualClock manual(100.0, 5.0);
  ScopedClock scoped(manual);
  Clock& c = clock();
  ASSERT_EQ(&c, &manual);
  EXPECT_DOUBLE_EQ(c.time(), 100.0);
  EXPECT_DOUBLE_EQ(c.monotonic(), 5.0);

  c.sleep(0.25);
  c.sleep_for(std::chrono::milliseconds(500));
  c.sleep(-3.0);  // returns at once, recorded as nothing
  manual.advance(1.0);
  EXPECT_DOUBLE_EQ(c.monotonic(), 6.75);
  EXPECT_DOUBLE_EQ(c.time(), 101.75);
  EXPECT_EQ(manual.sleeps(), (std::vector<double>{0.25, 0.5, 0.0}));

  auto deadline = c.steady_now() + std::chrono::seconds(2);
  manual.advance(2.0);
  EXPECT_GE(c.steady_now(), deadline);

  manual.set_time(50.0);  // the wall clock jumps back; monotonic time does not
  EXPECT_DOUBLE_EQ(c.time(), 50.0);
  EXPECT_DOUBLE_EQ(c.monotonic(), 8.75);
}

TEST(Clock, AWaitOnAnEventIsASleepThatTheEventEnds) {
  std::atomic<std::uint32_t> event{0};
  ManualClock manual(100.0, 5.0);
  // By default the wait lasts until another thread moves the time far enough.
  std::thread mover([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      manual.advance(2.0);
    }
  });
  EXPECT_FALSE(manual.wait_event(event, std::chrono::seconds(10)));
  mover.join();
  EXPECT_DOUBLE_EQ(manual.time(), 110.0);
  futex_event::set(event, false);
  EXPECT_TRUE(manual.wait_event(event, std::chrono::hours(1)));
  futex_event::clear(event);
  manual.clear_sleeps();

  // Waits that advance the time themselves return at once.
  manual.set_event_waits_advance(true);
  manual.set_time(100.0);
  EXPECT_FALSE(manual.wait_event(event, std::chrono::seconds(10)));
  EXPECT_DOUBLE_EQ(manual.time(), 110.0);
  futex_event::set(event, false);
  EXPECT_TRUE(manual.wait_event(event, std::chrono::seconds(10)));  // ends at once
  EXPECT_DOUBLE_EQ(manual.time(), 110.0);
  EXPECT_EQ(manual.sleeps(), (std::vector<double>{10.0, 10.0}));

  RealClock real;
  EXPECT_TRUE(real.wait_event(event, std::chrono::hours(1)));
  futex_event::clear(event);
  EXPECT_FALSE(real.wait_event(event, std::chrono::milliseconds(1)));
}

TEST(Clock, ScopedClockRestoresThePreviousClock) {
  Clock* real = &clock();
  {
    ManualClock outer;
    ScopedClock a(outer);
    {
      ManualClock inner;
      ScopedClock b(inner);
      EXPECT_EQ(&clock(), &inner);
    }
    EXPECT_EQ(&clock(), &outer);
  }
  EXPECT_EQ(&clock(), real);
}

}  // namespace
}  // namespace dcf::platform
