#include "toolbox/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using dcf::toolbox::Event;
using namespace std::chrono_literals;

TEST(Event, SetClearAndTimedWait) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1ms));
  EXPECT_FALSE(e.wait(-1s));
  EXPECT_FALSE(e.wait(0ns));
  e.set();
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0ns));
  EXPECT_TRUE(e.wait());
  EXPECT_TRUE(e.wait(std::chrono::nanoseconds::max()));  // no overflow of the deadline
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1ms));
}

TEST(Event, SetWakesEveryWaiter) {
  Event e;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      waiting.fetch_add(1);
      if (e.wait(60s)) {
        woken.fetch_add(1);
      }
    });
  }
  while (waiting.load() < 4) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(10ms);  // most of them block by now; passes either way
  e.set();
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken.load(), 4);
}
