#include "platform/fork_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <new>
#include <thread>

#include "tests/fixtures/child_process.hpp"

using dcf::testing::run_in_child;
using dcf::testing::start_child;
using dcf::testing::wait_child;
using namespace std::chrono_literals;

namespace dcf::platform {
namespace {

constexpr unsigned kWatchdogSeconds = 20;  // a hang ends the process with SIGALRM instead

TEST(ForkGuard, AChildFindsEveryGuardedMutexFree) {
  static std::mutex plain;
  static std::recursive_mutex recursive;
  static std::recursive_mutex remade;
  register_fork_guarded(plain);
  register_fork_guarded(plain);  // twice changes nothing
  register_fork_guarded(recursive);
  register_fork_remade(remade);

  std::latch holding(1);
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    std::unique_lock p(plain);
    std::unique_lock r(recursive);
    std::unique_lock e(remade);
    holding.count_down();
    std::this_thread::sleep_for(50ms);  // the fork waits for these two
    r.unlock();
    p.unlock();
    while (!forked) {  // the emission lock stays held across the fork
      std::this_thread::yield();
    }
  });
  holding.wait();
  const int rc = run_in_child([] {
    ::alarm(kWatchdogSeconds);
    if (current_pid() != ::getpid()) {
      return 1;
    }
    return plain.try_lock() && recursive.try_lock() && remade.try_lock() ? 0 : 2;
  });
  forked = true;
  holder.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(current_pid(), ::getpid());
}

TEST(ForkGuard, TheForkingThreadKeepsItsRecursiveHoldsInTheChild) {
  static std::recursive_mutex guarded;
  register_fork_guarded(guarded);
  std::lock_guard lock(guarded);
  EXPECT_EQ(run_in_child([] {
              if (!guarded.try_lock()) {
                return 1;
              }
              guarded.unlock();
              bool other_got_it = true;
              std::thread([&] { other_got_it = guarded.try_lock(); }).join();
              return other_got_it ? 2 : 0;
            }),
            0);
}

// A forgotten mutex may be gone and its memory reused: no fork waits for it or writes to it.
TEST(ForkGuard, ForgottenMutexesAreLeftAlone) {
  EXPECT_EQ(run_in_child([] {
              ::alarm(kWatchdogSeconds);
              std::mutex taken;
              register_fork_guarded(taken);
              forget_fork_guarded(&taken);
              alignas(std::recursive_mutex) unsigned char memory[sizeof(std::recursive_mutex)];
              register_fork_remade(*new (memory) std::recursive_mutex);
              forget_fork_guarded(memory);
              std::memset(memory, 0xab, sizeof memory);  // reused for something else

              std::lock_guard held(taken);  // a fork that took it would wait for ever
              const pid_t pid = start_child([&] {
                for (unsigned char byte : memory) {
                  if (byte != 0xab) {
                    return 1;
                  }
                }
                return 0;
              });
              return wait_child(pid);
            }),
            0);
}

// A thread of one layer (a connection pool) holds its lock and then takes one of another layer
// (logging) while a second thread forks. Whatever order the two were registered in, the fork
// neither deadlocks with that thread nor leaves either lock held in the child.
TEST(ForkGuard, LocksOfTwoLayersTakenInEitherOrderDoNotStopAFork) {
  for (const bool registered_in_taking_order : {true, false}) {
    const int rc = run_in_child([registered_in_taking_order] {
      ::alarm(kWatchdogSeconds);
      static std::mutex pool;
      static std::mutex log;
      if (registered_in_taking_order) {
        register_fork_guarded(pool);
        register_fork_guarded(log);
      } else {
        register_fork_guarded(log);
        register_fork_guarded(pool);
      }
      std::latch holding(1);
      std::thread user([&] {
        std::lock_guard p(pool);
        holding.count_down();
        std::this_thread::sleep_for(50ms);  // the fork starts meanwhile
        std::lock_guard l(log);
      });
      holding.wait();
      const pid_t child = start_child([] {
        ::alarm(kWatchdogSeconds);
        return pool.try_lock() && log.try_lock() ? 0 : 1;
      });
      user.join();
      const int child_rc = wait_child(child);
      std::scoped_lock both(pool, log);  // the parent goes on too
      return child_rc;
    });
    EXPECT_EQ(rc, 0) << (registered_in_taking_order ? "registered in order"
                                                    : "registered reversed");
  }
}

// A mutex whose registration returned before a fork is free in the child, even when it was held
// while it was registered and the fork ran meanwhile.
TEST(ForkGuard, MutexesRegisteredWhileAnotherThreadForksAreFreeInTheChild) {
  static std::array<std::mutex, 1000> mutexes;
  static std::array<std::atomic<bool>, 1000> registered{};
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    for (std::size_t i = 0; i < mutexes.size() && !stop; ++i) {
      std::lock_guard held(mutexes[i]);
      register_fork_guarded(mutexes[i]);
      registered[i] = true;
      std::this_thread::sleep_for(1ms);  // a fork that missed the registration finds it held
    }
  });
  for (int round = 0; round < 30; ++round) {
    const int rc = run_in_child([] {
      ::alarm(kWatchdogSeconds);
      for (std::size_t i = 0; i < mutexes.size(); ++i) {
        if (registered[i] && !mutexes[i].try_lock()) {
          return 1;
        }
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << "round " << round;
    if (rc != 0) {
      break;
    }
  }
  stop = true;
  registrar.join();
}

}  // namespace
}  // namespace dcf::platform
