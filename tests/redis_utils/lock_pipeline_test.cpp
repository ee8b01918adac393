#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fork_gate.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::redis_utils {
namespace {

using namespace std::chrono_literals;
using testing::RedisPair;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  RedisInterface ri{RedisPair::get().volatile_socket()};
};

TEST_F(LockTest, ThreadsSharingOneLockExcludeEachOther) {
  Lock lock = ri.lock("auth:auth_req_lock-0", {.timeout = 5});
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entries{0};
  auto worker = [&] {
    for (int i = 0; i < 3; ++i) {
      LockGuard guard(lock);
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(30ms);
      --inside;
      ++entries;
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(entries, 6);
  EXPECT_EQ(ri.exists({"auth:auth_req_lock-0"}), 0);
}

TEST_F(LockTest, ProcessesExcludeEachOtherOnOneNameOnly) {
  const pid_t child = dcf::platform::fork_parked();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    try {
      RedisInterface own(RedisPair::get().volatile_socket());
      Lock lock = own.lock("error:lock");
      LockGuard guard(lock);
      own.set("child:holding", 1);
      std::this_thread::sleep_for(300ms);
      own.set("child:done", 1);
      code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  while (ri.get("child:holding", {.silent = true}).is_null()) {
    std::this_thread::sleep_for(5ms);
  }
  Lock other = ri.lock("reboot:lock", {.blocking = false});
  EXPECT_TRUE(other.acquire());
  other.release();
  Lock same = ri.lock("error:lock", {.blocking = false});
  EXPECT_FALSE(same.acquire());
  {
    Lock waiting = ri.lock("error:lock");
    LockGuard guard(waiting);
    EXPECT_EQ(ri.get("child:done", {.silent = true}), 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LockTest, ExpiredLockGoesToTheNextHolderAndItsReleaseFails) {
  Lock first = ri.lock("reboot:lock", {.timeout = 0.3});
  ASSERT_TRUE(first.acquire());
  Lock second = ri.lock("reboot:lock", {.timeout = 5, .sleep = 0.05});
  ASSERT_TRUE(second.acquire());  // waits out the expiry
  try {
    first.release();
    FAIL() << "no error";
  } catch (const LockNotOwnedError& e) {
    EXPECT_STREQ(e.what(), "Cannot release a lock that's no longer owned");
  }
  EXPECT_EQ(ri.exists({"reboot:lock"}), 1);  // the new holder's lock is untouched
  second.release();
  EXPECT_EQ(ri.exists({"reboot:lock"}), 0);
}

TEST_F(LockTest, FailedAcquisitionsAndReleases) {
  Lock holder = ri.lock("l");
  ASSERT_TRUE(holder.acquire());
  Lock no_wait = ri.lock("l", {.blocking = false});
  EXPECT_FALSE(no_wait.acquire());
  Lock short_wait = ri.lock("l", {.blocking_timeout = 0.2});
  EXPECT_FALSE(short_wait.acquire());
  try {
    short_wait.lock();
    FAIL() << "no error";
  } catch (const LockError& e) {
    EXPECT_STREQ(e.what(), "Unable to acquire lock within the time specified");
  }
  try {
    no_wait.release();
    FAIL() << "no error";
  } catch (const LockError& e) {
    EXPECT_STREQ(e.what(), "Cannot release an unlocked lock");
  }
  holder.release();
}

TEST_F(LockTest, GuardLeftByAnErrorKeepsThatError) {
  Lock lock = ri.lock("l", {.timeout = 0.05});
  try {
    LockGuard guard(lock);
    std::this_thread::sleep_for(150ms);  // expired inside the scope
    throw dcf::ValueError("inner");
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "inner");
  }
  EXPECT_THROW(
      {
        LockGuard guard(lock);
        std::this_thread::sleep_for(150ms);
      },
      LockNotOwnedError);
}

class PipelineTest : public LockTest {};

TEST_F(PipelineTest, ExecutesQueuedCommandsInOrder) {
  Pipeline p = ri.pipeline();
  EXPECT_TRUE(p.execute().empty());
  p.hset("monitor:cfg:timeout", "worker", "30").hset("monitor:task_keepalive", "worker", "1.5");
  p.hgetall("monitor:cfg:timeout").hget("monitor:cfg:timeout", "none");
  EXPECT_EQ(p.execute(), (std::vector<Json>{1, 1, Json{{"worker", "30"}}, nullptr}));
  EXPECT_EQ(p.size(), 0u);
  p.hdel("monitor:cfg:timeout", "worker").hdel("monitor:task_keepalive", "worker");
  EXPECT_EQ(p.execute(), (std::vector<Json>{1, 1}));
  p.hsetnx("monitor:cfg:timeout", "worker", "30").hsetnx("monitor:cfg:timeout", "worker", "40");
  EXPECT_EQ(p.execute(), (std::vector<Json>{1, 0}));
  EXPECT_EQ(ri.hget("monitor:cfg:timeout", "worker"), 30);

  Pipeline plain = ri.pipeline(false);
  plain.set("a", "1").get("a");
  EXPECT_EQ(plain.execute(), (std::vector<Json>{true, "1"}));
}

TEST_F(PipelineTest, DroppedBatchSendsNothingAndErrorsShowAtExecute) {
  {
    Pipeline p = ri.pipeline();
    p.set("never", "1");
  }
  EXPECT_EQ(ri.exists({"never"}), 0);

  ri.set("text", "x");
  for (bool transaction : {true, false}) {
    Pipeline p = ri.pipeline(transaction);
    p.hset("text", "f", "1").set("after", "1");
    EXPECT_THROW(p.execute(), ResponseError) << transaction;
    EXPECT_EQ(ri.get("after"), 1);  // the other command ran; the connection stays usable
    ri.delete_("after");
  }
  Pipeline bad = ri.pipeline();
  bad.command({"HSET", "h"}).set("after", "1");  // refused while queueing: nothing runs
  EXPECT_THROW(bad.execute(), ResponseError);
  EXPECT_EQ(ri.exists({"after"}), 0);
  EXPECT_TRUE(ri.ping());
}

TEST_F(PipelineTest, ServerCommands) {
  EXPECT_TRUE(ri.ping());
  ri.set("x", 1);
  ri.flushdb();
  EXPECT_TRUE(ri.keys().empty());
  RedisInterface persistent(RedisPair::get().persistent_socket());
  EXPECT_NO_THROW(persistent.bgrewriteaof());
}

}  // namespace
}  // namespace dcf::redis_utils
