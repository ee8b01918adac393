// A supervisor's side that does not start: the fixtures that would tear it down signal nothing
// outside the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::api::testing {
namespace {

using dcf::testing::Child;

Child sentinel() {
  return Child(dcf::testing::start_child([] {
    for (;;) {
      ::pause();
    }
    return 0;
  }));
}

// Still running and not reaped by anyone.
bool alive(const Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

TEST(SupervisorSideStart, ASideThatNeverSubscribesLeavesAnEmptyHandleThatSignalsNothing) {
  Child beside = sentinel();
  ASSERT_TRUE(beside.running());
  Child side = start_supervisor_side([] { ::_exit(3); });  // gone before it subscribes
  EXPECT_FALSE(side.running());
  EXPECT_EQ(side.pid(), -1);
  // What a tear-down does with it.
  EXPECT_EQ(side.signal(SIGKILL), -1);
  EXPECT_EQ(side.kill_and_wait(), -1);
  EXPECT_EQ(dcf::testing::signal_process(side.pid(), SIGKILL), -1);
  EXPECT_EQ(dcf::testing::signal_process(0, SIGKILL), -1);
  EXPECT_EQ(dcf::testing::wait_child(side.pid()), -1);
  EXPECT_TRUE(alive(beside));
  EXPECT_EQ(beside.kill_and_wait(), 128 + SIGKILL);
}

TEST(SupervisorSideStart, AReapedChildIsNotSignalledAgain) {
  Child child(dcf::testing::start_child([] { return 7; }));
  ASSERT_TRUE(child.running());
  EXPECT_EQ(child.wait(), 7);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.signal(SIGKILL), -1);  // its id may be another process's by now
  Child beside = sentinel();
  Child moved = std::move(beside);  // the handle that is left owns nothing
  EXPECT_EQ(beside.signal(SIGKILL), -1);
  EXPECT_TRUE(alive(moved));
}

// A process forked from the test holds a copy of every handle: the children are its siblings,
// which it neither kills nor reaps, also when its copies go.
TEST(SupervisorSideStart, AForkedCopyOfAHandleNeitherKillsNorReapsTheChild) {
  Child beside = sentinel();
  ASSERT_TRUE(beside.running());
  const int status = dcf::testing::run_in_child([&] {
    Child copy = std::move(beside);
    const bool left_alone =
        copy.kill_and_wait() == -1 && copy.wait() == -1 && !copy.reap_if_ended() && copy.pid() > 0;
    return left_alone ? 0 : 1;  // the copy's destructor leaves it alone too
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(alive(beside));
  EXPECT_EQ(beside.kill_and_wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace dcf::api::testing
