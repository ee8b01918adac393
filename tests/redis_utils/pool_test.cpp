#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fork_gate.hpp"
#include "platform/stop_request.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::redis_utils {
namespace {

using testing::RedisPair;

int64_t client_id(const RedisInterface& ri) {
  return ri.client().command({"CLIENT", "ID"})->integer;
}

TEST(ConnectionPools, OnePoolPerExactPath) {
  const std::string& path = RedisPair::get().volatile_socket();
  RedisInterface a(path);
  RedisInterface b(path);
  RedisInterface other(RedisPair::get().persistent_socket());
  RedisInterface slash(path + "/");
  EXPECT_EQ(&a.client().pool(), &b.client().pool());
  EXPECT_NE(&a.client().pool(), &other.client().pool());
  EXPECT_NE(&a.client().pool(), &slash.client().pool());
  // Sequential commands reuse one connection.
  EXPECT_EQ(client_id(a), client_id(b));
  EXPECT_EQ(UnixSocketPath::volatile_sock, "/var/run/redis/volatile/redis-server.sock");
  EXPECT_EQ(UnixSocketPath::persistent_sock, "/var/run/redis/persistent/redis-server.sock");
}

TEST(ConnectionPools, ThreadsShareOneInstance) {
  RedisPair::get().flush_all();
  const RedisInterface ri(RedisPair::get().volatile_socket());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ri, t] {
      const std::string own = "own:" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        ri.incr("shared");
        ri.set(own, i);
        if (ri.get(own) != i) {
          ADD_FAILURE() << "thread " << t << " read another's reply";
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(ri.get("shared"), 1600);
}

TEST(ConnectionPools, IdleConnectionsClosedByARestartAreReplacedBeforeTheyAreLent) {
  constexpr int kIdle = 4;
  for (testing::RedisServer* server :
       {&RedisPair::get().volatile_server(), &RedisPair::get().persistent_server()}) {
    const RedisInterface ri(server->socket_path());
    {
      std::vector<ConnectionPool::Lease> leases;
      for (int i = 0; i < kIdle; ++i) {
        leases.push_back(ri.client().pool().acquire());
      }
    }
    ASSERT_TRUE(ri.ping());
    server->restart();
    // Every command finds a live connection: none fails on one the restart closed.
    for (int i = 0; i < 2 * kIdle; ++i) {
      EXPECT_NO_THROW(ri.set("after_restart", i)) << server->socket_path() << " command " << i;
    }
    // A connection on which the server sent something unasked is not in step either.
    {
      ConnectionPool::Lease lease = ri.client().pool().acquire();
      ASSERT_EQ(::redisAppendCommand(lease.get(), "PING"), REDIS_OK);
      int done = 0;
      while (done == 0) {
        ASSERT_EQ(::redisBufferWrite(lease.get(), &done), REDIS_OK);
      }
      pollfd arrived{lease->fd, POLLIN, 0};
      ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);
    }  // back to the pool with its reply unread
    EXPECT_EQ(ri.get("after_restart"), 2 * kIdle - 1);
  }
}

TEST(ConnectionPools, AStalledServerFailsEveryKindOfCommandWithAConnectionError) {
  testing::RedisServer server("stalled", false);
  server.start();
  const RedisInterface ri(server.socket_path());
  ASSERT_TRUE(ri.ping());  // one idle connection in the pool; the others are opened stalled
  ASSERT_TRUE(dcf::testing::stop_process(server.pid()));
  struct Resume {
    pid_t pid;
    ~Resume() { dcf::testing::signal_process(pid, SIGCONT); }
  } resume{server.pid()};
  const std::vector<std::function<void()>> calls = {
      [&] { ri.set("k", 1); },
      [&] { ri.get("k"); },
      [&] { ri.blpop("list", 0.5); },
      [&] {
        Pipeline pipe = ri.client().pipeline();
        pipe.command({"INCR", "n"});
        pipe.execute();
      },
  };
  // At once, each on a thread of its own; a call that never ends fails the test at the patience.
  std::vector<std::future<std::string>> outcomes;
  for (const auto& call : calls) {
    outcomes.push_back(std::async(std::launch::async, [&call]() -> std::string {
      try {
        call();
        return "answered";
      } catch (const dcf::ConnectionError& e) {
        return e.what();
      } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
      }
    }));
  }
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "Timeout reading from socket");
  }
  // Commands that start right after the timeouts fail at once, without a wait of their own.
  EXPECT_TRUE(ri.client().pool().stalled());
  EXPECT_THROW(ri.get("k"), dcf::ConnectionError);
  dcf::testing::signal_process(server.pid(), SIGCONT);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !ri.client().pool().stalled(); }));
  EXPECT_TRUE(ri.ping());  // the failed connections were dropped, not lent again
}

// A thread that reads the process's stop request leaves a wait for a reply at the request, even
// one without an end of its own (a blocking pop on an empty list); other threads are not touched.
TEST(ConnectionPools, TheStopRequestEndsTheWaitOfAThreadThatReadsIt) {
  RedisPair::get().flush_all();
  const RedisInterface ri(RedisPair::get().volatile_socket());
  std::promise<void> waiting;
  std::future<std::string> outcome = std::async(std::launch::async, [&]() -> std::string {
    const platform::stop_request::Reader reads;
    waiting.set_value();
    try {
      ri.blpop("empty-list");
      return "answered";
    } catch (const dcf::ConnectionError& e) {
      return e.what();
    }
  });
  waiting.get_future().wait();
  platform::stop_request::raise();
  struct Clear {
    ~Clear() { platform::stop_request::clear(); }
  } clear;
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "Error while reading from socket: Interrupted system call");
  // Broken off, the server does not count as stalled: the next command is answered.
  EXPECT_FALSE(ri.client().pool().stalled());
  EXPECT_TRUE(ri.ping());
}

// An exchange that a reading thread with a grace begins after the request has the grace as its
// deadline: an answering server still answers, and a wait without an end of its own (a blocking
// pop on an empty list) ends as a time-out at the grace.
TEST(ConnectionPools, AfterTheStopRequestAGraceIsTheDeadlineOfANewExchange) {
  RedisPair::get().flush_all();
  const RedisInterface ri(RedisPair::get().volatile_socket());
  ri.set("k", 7);
  platform::stop_request::raise();
  struct Clear {
    ~Clear() { platform::stop_request::clear(); }
  } clear;
  std::future<std::string> outcome = std::async(std::launch::async, [&]() -> std::string {
    const platform::stop_request::Reader reads(true, std::chrono::milliseconds(100));
    if (ri.get("k") != 7) {
      return "not answered";
    }
    try {
      ri.blpop("empty-list");
      return "answered";
    } catch (const dcf::ConnectionError& e) {
      return e.what();
    }
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "Timeout reading from socket");
  // Timed out like a stalled server; it answers again once the mark has passed.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !ri.client().pool().stalled(); }));
  EXPECT_TRUE(ri.ping());
}

// Whether the server holds a client blocked in `command` (its CLIENT LIST entry).
bool blocked_in(const RedisInterface& ri, const std::string& command) {
  const std::string list =
      ri.client()
          .execute_command(std::initializer_list<std::string_view>{"CLIENT", "LIST"})
          .get<std::string>();
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" flags=b") != std::string::npos &&
        line.find(" cmd=" + command + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A command that the server has taken before the stop request is awaited within its own
// deadline, on a thread that reads the request and on one that the process's bound covers alike:
// the stop makes no command that the server applied count as failed (here a pop whose element
// would be lost).
TEST(ConnectionPools, ACommandSentBeforeTheStopIsAwaitedWithinItsOwnDeadline) {
  struct Thread {
    const char* name;
    bool reads;
  };
  for (const Thread& thread : {Thread{"reading", true}, Thread{"bounded", false}}) {
    SCOPED_TRACE(thread.name);
    RedisPair::get().flush_all();
    const RedisInterface ri(RedisPair::get().volatile_socket());
    platform::stop_request::bound_exchanges(std::chrono::milliseconds(100));
    struct Restore {
      ~Restore() {
        platform::stop_request::bound_exchanges({});
        platform::stop_request::clear();
      }
    } restore;
    std::future<std::string> outcome = std::async(std::launch::async, [&]() -> std::string {
      const platform::stop_request::Reader reads(thread.reads);
      try {
        const Json popped = ri.blpop("list", 5.0);
        return popped.is_null() ? "nothing" : popped.dump();
      } catch (const dcf::ConnectionError& e) {
        return e.what();
      }
    });
    ASSERT_TRUE(dcf::testing::wait_until([&] { return blocked_in(ri, "blpop"); }));
    platform::stop_request::raise();
    // Answered well after the bound, within the pop's own deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ri.rpush("list", {"kept"});
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "\"kept\"");
    EXPECT_EQ(ri.llen("list"), 0);
  }
}

// Once the request is raised, a thread that reads it (without a grace) begins no exchange: its
// command fails before it leaves, so the server never applies what the caller takes for failed.
// A thread that the process's bound covers still sends, and waits for a stalled server no longer
// than the bound.
TEST(ConnectionPools, AfterTheStopRequestNoCommandOfAReadingThreadLeavesAndTheBoundLimitsOthers) {
  testing::RedisServer server("bounded", false);
  server.start();
  const RedisInterface ri(server.socket_path());
  ri.set("n", 0);
  platform::stop_request::bound_exchanges(std::chrono::milliseconds(100));
  platform::stop_request::raise();
  struct Restore {
    pid_t pid;
    ~Restore() {
      dcf::testing::signal_process(pid, SIGCONT);
      platform::stop_request::bound_exchanges({});
      platform::stop_request::clear();
    }
  } restore{server.pid()};
  const auto outcome_of = [&](bool reads) {
    return std::async(std::launch::async, [&, reads]() -> std::string {
      const platform::stop_request::Reader reading(reads);
      try {
        return std::to_string(ri.incr("n"));
      } catch (const dcf::ConnectionError& e) {
        return e.what();
      }
    });
  };
  EXPECT_EQ(outcome_of(true).get(), "Error while reading from socket: Interrupted system call");
  EXPECT_FALSE(ri.client().pool().stalled());
  EXPECT_EQ(ri.get("n"), 0);  // never sent
  EXPECT_EQ(outcome_of(false).get(), "1");

  ASSERT_TRUE(dcf::testing::stop_process(server.pid()));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_of(false).get(), "Timeout reading from socket");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, COMMAND_DEADLINE);
  dcf::testing::signal_process(server.pid(), SIGCONT);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !ri.client().pool().stalled(); }));
  EXPECT_EQ(ri.get("n"), 2);  // the bounded one was sent, and the server applied it
}

TEST(ConnectionPools, NoServerFailsAtFirstCommand) {
  RedisInterface nowhere("/nonexistent/redis.sock");
  EXPECT_THROW(nowhere.ping(), dcf::ConnectionError);
  EXPECT_THROW(nowhere.get("k"), dcf::ConnectionError);
  RedisInterface unset("");
  EXPECT_THROW(unset.set("k", 1), dcf::ConnectionError);
}

TEST(ConnectionPools, ForkedChildUsesConnectionsOfItsOwn) {
  RedisPair::get().flush_all();
  const RedisInterface before_fork(RedisPair::get().volatile_socket());
  const int64_t parent_id = client_id(before_fork);

  const pid_t child = dcf::platform::fork_parked();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      // The inherited instance opens a fresh connection instead of the parent's.
      if (client_id(before_fork) == parent_id) {
        code |= 1;
      }
      RedisInterface fresh(RedisPair::get().volatile_socket());
      if (&fresh.client().pool() == &before_fork.client().pool()) {
        code |= 2;
      }
      fresh.set("child", "done");
    } catch (...) {
      code |= 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connection was not touched by the child.
  EXPECT_EQ(client_id(before_fork), parent_id);
  EXPECT_EQ(before_fork.get("child"), "done");
  EXPECT_EQ(&RedisInterface(RedisPair::get().volatile_socket()).client().pool(),
            &before_fork.client().pool());
}

}  // namespace
}  // namespace dcf::redis_utils
