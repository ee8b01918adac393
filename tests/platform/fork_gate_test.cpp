#include "platform/fork_gate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/futex_event.hpp"
#include "tests/fixtures/child_process.hpp"

namespace dcf::platform {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kChildPatience = 20;  // seconds; a hung child ends with SIGALRM instead

// A lock that no fork guard knows: only the gate keeps the child from inheriting it held.
std::mutex unguarded;

TEST(ForkGate, AForkWaitsUntilEveryTakingPartThreadIsQuiet) {
  std::atomic<std::uint32_t> holding{0};
  std::atomic<std::uint32_t> done{0};
  std::thread busy([&] {
    const ForkParticipation taking_part;
    for (int round = 0; round < 20; ++round) {
      {
        std::lock_guard lock(unguarded);
        futex_event::set(holding, false);
        // Busy for a while with the lock held: a fork must not happen meanwhile.
        const auto until = std::chrono::steady_clock::now() + 2ms;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      futex_event::wait(done, false, 1ms);  // quiet: holds nothing
    }
    futex_event::set(done, false);
  });
  int hung = 0;
  for (int round = 0; !futex_event::is_set(done); ++round) {
    futex_event::wait(holding, false, std::nullopt);
    const int rc = testing::run_in_child([] {
      ::alarm(kChildPatience);
      if (!unguarded.try_lock()) {
        return 1;
      }
      unguarded.unlock();
      return 0;
    });
    hung += rc != 0 ? 1 : 0;
  }
  busy.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace dcf::platform
