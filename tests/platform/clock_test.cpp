#include "platform/clock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/futex_event.hpp"
#include "platform/utc_text.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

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

// The real clock of this program run again with its wall clock set in 2039 (the clock-shift
// preload), past the last second of a 32-bit time_t, reads the time as it stands. The run prints
// what it read; this one judges it.
TEST(Clock, RealWallClockReadsPast2038) {
  constexpr const char* kRunVariable = "DCF_CLOCK_TEST_RUN";
  if (std::getenv(kRunVariable) != nullptr) {
    const auto now = std::chrono::floor<std::chrono::seconds>(clock().system_now());
    std::printf("read %s\n", utc_iso_text(now).c_str());
    return;
  }
  const dcf::testing::TempDir dir;
  const std::string shift_file = (dir.path() / "shift").string();
  const std::string out_file = (dir.path() / "out").string();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double shift = 2'177'452'800.0 - now;  // to 2039-01-01T00:00:00Z
  std::ofstream(shift_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(&shift), sizeof shift);
  const std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const pid_t run = dcf::testing::start_child([&] {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
      return 101;
    }
    ::setenv(kRunVariable, "1", 1);
    ::setenv("LD_PRELOAD", DCF_WALL_CLOCK_SHIFT_LIB, 1);
    ::setenv("DCF_WALL_CLOCK_SHIFT", shift_file.c_str(), 1);
    // The preloaded clock comes before the sanitizer's runtime in that build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(),
             1);
    ::execl(DCF_TEST_PLATFORM_PROGRAM, DCF_TEST_PLATFORM_PROGRAM, filter.c_str(),
            static_cast<char*>(nullptr));
    return 102;
  });
  ASSERT_EQ(dcf::testing::wait_child(run), 0) << dcf::testing::read_file(out_file);
  EXPECT_NE(dcf::testing::read_file(out_file).find("read 2039-01-01T00:0"), std::string::npos)
      << dcf::testing::read_file(out_file);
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
