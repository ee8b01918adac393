// Turns on the power-stage link: commands ahead of waiting reads, batches kept together, and a
// process that dies in its turn leaves the link usable.
#include "src/stm32/link_turns.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolbox/shared_arena.hpp"

namespace dcf::morlan::stm32 {
namespace {

using namespace std::chrono_literals;

// The turns of one link, and the order in which threads got theirs.
struct Link {
  LinkTurns turns{toolbox::SharedArena::instance().new_mutex(),
                  toolbox::SharedArena::instance().new_mutex()};
  std::mutex order_mutex;
  std::vector<std::string> order;

  void exchange(const std::string& who, bool command) {
    turns.take(command);
    {
      std::lock_guard lock(order_mutex);
      order.push_back(who);
    }
    turns.give(command);
  }
};

// Waits (patience 10 s) until the thread of kernel id `tid` sleeps: it waits for its turn.
bool sleeps(int tid) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto after_name = text.rfind(')');
    if (after_name != std::string::npos && text.size() > after_name + 2 &&
        text[after_name + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Starts `body` on a thread and returns once it waits for its turn.
std::thread waiting(const std::function<void()>& body) {
  std::atomic<int> tid{0};
  std::thread thread([&tid, body] {
    tid = static_cast<int>(::gettid());
    body();
  });
  while (tid.load() == 0) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(sleeps(tid.load()));
  return thread;
}

TEST(LinkTurns, ACommandGoesAheadOfTheReadsThatWaitedBeforeIt) {
  Link link;
  link.turns.take(false);  // a read in progress
  std::thread read = waiting([&] { link.exchange("read", false); });
  std::thread command = waiting([&] { link.exchange("set-point", true); });
  link.turns.give(false);
  command.join();
  read.join();
  EXPECT_EQ(link.order, (std::vector<std::string>{"set-point", "read"}));
}

// The reads' race for the link when a command gives its turn to the next waiting one: run a few
// times, since the old fault lost it only now and then.
TEST(LinkTurns, ACommandWaitingBehindACommandGoesAheadOfTheReads) {
  Link link;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    link.order.clear();
    link.turns.take(true);  // a command in progress
    std::thread next = waiting([&] { link.exchange("set-point", true); });
    std::thread read = waiting([&] { link.exchange("read", false); });
    std::thread batch_read = waiting([&] {
      link.turns.begin_batch();
      link.exchange("batch", true);
      link.turns.end_batch();
    });
    link.turns.give(true);
    next.join();
    read.join();
    batch_read.join();
    ASSERT_EQ(link.order.size(), 3u);
    EXPECT_EQ(link.order.back(), "read");
  }
}

TEST(LinkTurns, NoReadComesBetweenTheCommandsOfABatch) {
  Link link;
  link.turns.begin_batch();
  link.exchange("voltage", true);
  std::thread read = waiting([&] { link.exchange("read", false); });
  // The batch's own reads take their turns within it.
  link.exchange("state read", false);
  link.exchange("current", true);
  link.turns.end_batch();
  read.join();
  EXPECT_EQ(link.order, (std::vector<std::string>{"voltage", "state read", "current", "read"}));
}

TEST(LinkTurns, AProcessThatDiesInItsTurnLeavesTheLinkUsable) {
  Link link;
  for (const bool in_batch : {false, true}) {
    SCOPED_TRACE(in_batch);
    const pid_t child = ::fork();
    if (child == 0) {
      if (in_batch) {
        link.turns.begin_batch();
      }
      link.turns.take(true);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    link.exchange("read", false);
    link.exchange("set-point", true);
  }
  EXPECT_EQ(link.order.size(), 4u);
}

}  // namespace
}  // namespace dcf::morlan::stm32
