#include "toolbox/shared_arena.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/errors.hpp"

using dcf::testing::run_in_child;
using dcf::testing::start_child;
using dcf::testing::wait_child;
using dcf::toolbox::IpcEvent;
using dcf::toolbox::IpcMutex;
using dcf::toolbox::SharedArena;
using namespace std::chrono_literals;

TEST(SharedArena, NamesGiveTheSameObjectAndKindsDoNotMix) {
  auto& arena = SharedArena::instance();
  IpcMutex& m = arena.mutex("test.arena.same");
  EXPECT_EQ(&m, &arena.mutex("test.arena.same"));
  EXPECT_NE(&m, &arena.mutex("test.arena.other"));
  EXPECT_NE(&m, &arena.new_mutex());
  EXPECT_THROW(arena.event("test.arena.same"), dcf::TypeError);

  const std::string longest(95, 'n');
  EXPECT_NO_THROW(arena.event(longest));
  EXPECT_THROW(arena.event(longest + "n"), dcf::ValueError);
  EXPECT_THROW(arena.mutex(""), dcf::ValueError);
}

TEST(SharedArena, BlocksAreZeroedMadeOnceAndChecked) {
  auto& arena = SharedArena::instance();
  static int round = 0;  // a fresh name on every run of the test
  const std::string name = "test.arena.block." + std::to_string(++round);
  bool created = false;
  auto* first = static_cast<unsigned char*>(arena.block(name, 256, 64, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(first[i], 0) << i;
  }
  first[0] = 7;
  auto* again = static_cast<unsigned char*>(arena.block(name, 128, 8, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(again, first);
  EXPECT_THROW(arena.block(name, 257, 8), dcf::ValueError);
  EXPECT_THROW(arena.block("test.arena.odd", 8, 3), dcf::ValueError);
  EXPECT_THROW(arena.mutex(name), dcf::TypeError);
}

TEST(SharedArena, ExhaustionIsReported) {
  try {
    SharedArena::instance().block("test.arena.huge", std::size_t{64} << 20, 8);
    FAIL() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "shared arena exhausted");
  }
  // The failed request took nothing: a small block still fits.
  EXPECT_NE(SharedArena::instance().block("test.arena.after", 16, 8), nullptr);
}

TEST(IpcMutex, ExcludesOtherProcessesAndRecoversFromAKilledHolder) {
  auto& arena = SharedArena::instance();
  IpcMutex& m = arena.mutex("test.mutex.killed");
  IpcEvent& holding = arena.event("test.mutex.killed.holding");
  holding.clear();

  const pid_t holder = start_child([&] {
    m.lock();
    holding.set();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holding.wait(30s));
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.try_lock_for(10ms));

  dcf::testing::signal_process(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  m.lock();  // taken over from the dead holder
  m.unlock();
  // Made consistent again: a later user sees an ordinary lock.
  EXPECT_EQ(run_in_child([&] { return m.try_lock() ? 0 : 1; }), 0);
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());  // not re-entrant
  m.unlock();
}

TEST(IpcEvent, SetClearAndTimedWait) {
  IpcEvent& e = SharedArena::instance().event("test.event.basic");
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1ms));
  EXPECT_FALSE(e.wait(-5ms));
  e.set();
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0ns));
  EXPECT_TRUE(e.wait());
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1ms));
}

TEST(IpcEvent, SetInOneProcessWakesAWaiterInAnother) {
  auto& arena = SharedArena::instance();
  IpcEvent& go = arena.event("test.event.go");
  IpcEvent& waiting = arena.event("test.event.waiting");
  go.clear();
  waiting.clear();
  const pid_t child = start_child([&] {
    waiting.set();
    return go.wait() && go.is_set() ? 0 : 1;
  });
  ASSERT_TRUE(waiting.wait(30s));
  go.set();
  EXPECT_EQ(wait_child(child), 0);
}

// A waiter that is killed while it waits must not hang later sets (a process-shared condition
// variable does exactly that).
TEST(IpcEvent, KilledWaiterLeavesTheEventUsable) {
  auto& arena = SharedArena::instance();
  IpcEvent& e = arena.event("test.event.killed");
  IpcEvent& waiting = arena.event("test.event.killed.waiting");
  for (int round = 0; round < 3; ++round) {
    waiting.clear();
    const pid_t victim = start_child([&] {
      waiting.set();
      e.wait();
      return 0;
    });
    ASSERT_TRUE(waiting.wait(30s));
    dcf::testing::signal_process(victim, SIGKILL);
    wait_child(victim);

    waiting.clear();
    const pid_t waiter = start_child([&] {
      waiting.set();
      return e.wait(30s) ? 0 : 1;
    });
    ASSERT_TRUE(waiting.wait(30s));
    e.set();
    EXPECT_EQ(wait_child(waiter), 0) << round;
    e.clear();
  }
}
