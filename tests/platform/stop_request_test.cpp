#include "platform/stop_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/futex_event.hpp"

namespace dcf::platform {
namespace {

using namespace std::chrono_literals;

// The waits below are far longer than any test may take: a wait that is not ended shows as a
// test out of patience, never as a measured time.
constexpr auto LONG = std::chrono::hours(1);

class StopRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_request::clear(); }
};

TEST_F(StopRequestTest, ASleepOfAReadingThreadEndsAtTheRequest) {
  std::atomic<bool> ended{false};
  std::thread sleeper([&] {
    const stop_request::Reader reads;
    EXPECT_TRUE(stop_request::sleep_for(LONG));
    ended = true;
  });
  stop_request::raise();
  sleeper.join();
  EXPECT_TRUE(ended);
  // Raised, it ends every later sleep of a reading thread at once.
  const stop_request::Reader reads;
  EXPECT_TRUE(stop_request::interrupts());
  EXPECT_TRUE(stop_request::sleep(3600.0));
}

TEST_F(StopRequestTest, AThreadThatDoesNotReadSleepsItsWholeSpan) {
  stop_request::raise();
  EXPECT_FALSE(stop_request::interrupts());
  EXPECT_FALSE(stop_request::sleep(0.01));
  const stop_request::Reader reads;
  {
    const stop_request::Reader aside(false);
    EXPECT_FALSE(stop_request::interrupts());
  }
  EXPECT_TRUE(stop_request::interrupts());
}

TEST_F(StopRequestTest, OnATestClockTheSleepIsTheClocksAndTheRequestStillCounts) {
  ManualClock manual;
  const ScopedClock scoped(manual);
  const stop_request::Reader reads;
  EXPECT_FALSE(stop_request::sleep(2.0));
  EXPECT_EQ(manual.sleeps(), (std::vector<double>{2.0}));
  stop_request::raise();
  EXPECT_TRUE(stop_request::sleep(2.0));
  EXPECT_EQ(manual.sleeps().size(), 1U);
}

TEST_F(StopRequestTest, AnEventWaitEndsAtItsSetAndInAReadingThreadAtTheRequest) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    std::atomic<std::uint32_t> word{0};
    std::thread waiter([&] {
      const stop_request::Reader reads;
      EXPECT_TRUE(stop_request::wait_event(word, shared, LONG));
      EXPECT_TRUE(stop_request::interrupts());
    });
    stop_request::raise();
    waiter.join();
    // A thread that does not read the request waits for the word or its time-out.
    EXPECT_FALSE(stop_request::wait_event(word, shared, 5ms));
    std::thread setter([&] { futex_event::set(word, shared); });
    EXPECT_TRUE(stop_request::wait_event(word, shared, LONG));
    setter.join();
    stop_request::clear();
  }
}

TEST(FutexWaitAny, EndsAtASetOfAnyWordAndOtherwiseAtItsTimeOut) {
  for (std::size_t which : {0U, 1U, 2U}) {
    SCOPED_TRACE(which);
    std::atomic<std::uint32_t> words[3] = {0, 0, 0};
    std::atomic<std::uint32_t>* const all[3] = {&words[0], &words[1], &words[2]};
    std::thread setter([&] {
      std::this_thread::sleep_for(10ms);
      futex_event::set(words[which], false);
    });
    EXPECT_TRUE(futex_event::wait_any(all, LONG));
    setter.join();
  }
  std::atomic<std::uint32_t> quiet[2] = {0, 0};
  std::atomic<std::uint32_t>* const both[2] = {&quiet[0], &quiet[1]};
  EXPECT_FALSE(futex_event::wait_any(both, 5ms));
}

// A timed wait sleeps in the kernel until its deadline and ends there: it neither returns at once
// over and over (a time the kernel refuses reads as "woken", and the caller spins to its deadline)
// nor sleeps on past it (a time the kernel misreads as years away). The four kinds of wait run
// side by side; each measures the processor time its own thread took.
TEST(FutexWait, ATimedWaitSleepsUntilItsDeadlineAndEndsThere) {
  constexpr auto SPAN = 300ms;
  struct Case {
    const char* name;
    bool any;
    bool shared;
  };
  const Case cases[] = {
      {"wait, private", false, false},
      {"wait, shared", false, true},
      {"wait_any", true, false},
      {"wait_any, shared and private", true, true},
  };
  struct Outcome {
    std::atomic<bool> done{false};
    bool woken = true;
    std::chrono::nanoseconds took{};
    std::chrono::nanoseconds processor{};
  };
  std::atomic<std::uint32_t> words[std::size(cases)][2] = {};
  Outcome outcomes[std::size(cases)];
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    waiters.emplace_back([&, i] {
      const Case& c = cases[i];
      const auto thread_time = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      };
      const auto cpu_from = thread_time();
      const auto from = std::chrono::steady_clock::now();
      if (!c.any) {
        outcomes[i].woken = futex_event::wait(words[i][0], c.shared, SPAN);
      } else {
        const futex_event::Waited both[] = {{&words[i][0], c.shared}, {&words[i][1], false}};
        outcomes[i].woken = futex_event::wait_any(both, SPAN);
      }
      outcomes[i].took = std::chrono::steady_clock::now() - from;
      outcomes[i].processor = thread_time() - cpu_from;
      outcomes[i].done = true;
    });
  }
  const auto patience = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    while (!outcomes[i].done && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(10ms);
    }
    if (!outcomes[i].done) {
      ADD_FAILURE() << "the wait did not end at its deadline";
      futex_event::set(words[i][0], cases[i].shared);  // lets it end
      continue;
    }
    EXPECT_FALSE(outcomes[i].woken);
    EXPECT_GE(outcomes[i].took, SPAN);
    EXPECT_LT(outcomes[i].processor, SPAN / 4) << "the wait spun instead of sleeping";
  }
  for (std::thread& t : waiters) {
    t.join();
  }
}

}  // namespace
}  // namespace dcf::platform
