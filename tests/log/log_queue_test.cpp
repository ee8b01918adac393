#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log/handlers.hpp"
#include "log/log_queue.hpp"
#include "platform/stop_request.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::log {
namespace {

TEST(LogQueueTest, KeepsOrderAcrossWrapAroundAndRefusesWhenFull) {
  LogQueue q(4, 64);
  std::string out;
  // Lines of varying length go round the text space several times, in order.
  for (int round = 0; round < 20; ++round) {
    std::string a(static_cast<size_t>(round % 7), 'a');
    std::string b = "line " + std::to_string(round);
    ASSERT_TRUE(q.put_nowait(a));
    ASSERT_TRUE(q.put_nowait(b));
    ASSERT_TRUE(q.get_nowait(out));
    EXPECT_EQ(out, a);
    ASSERT_TRUE(q.get(out, std::chrono::milliseconds(0)));
    EXPECT_EQ(out, b);
  }
  EXPECT_FALSE(q.get_nowait(out));
  EXPECT_FALSE(q.get(out, std::chrono::milliseconds(1)));
  // Full by count, then by text space.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(q.put_nowait("x"));
  }
  EXPECT_FALSE(q.put_nowait("x"));
  EXPECT_EQ(q.size(), 4u);
  LogQueue small(100, 32);
  EXPECT_TRUE(small.put_nowait(std::string(8, 'y')));    // cut to a quarter of the space
  EXPECT_TRUE(small.put_nowait(std::string(100, 'z')));  // cut to 8 as well
  EXPECT_TRUE(small.put_nowait("1234"));
  EXPECT_FALSE(small.put_nowait("12345"));  // 3 * (4 + 8) + 4 + 5 > 32... refused
  ASSERT_TRUE(small.get_nowait(out));
  ASSERT_TRUE(small.get_nowait(out));
  EXPECT_EQ(out, std::string(8, 'z'));
}

TEST(LogQueueTest, AWaitForLinesEndsAtTheStopRequestInAThreadThatReadsIt) {
  LogQueue q(16, 1024);
  std::vector<std::string> lines;
  std::size_t taken = 1;
  std::thread writer_loop([&] {
    const platform::stop_request::Reader reads;
    taken = q.get_all(lines, std::chrono::hours(1));
  });
  platform::stop_request::raise();
  writer_loop.join();
  EXPECT_EQ(taken, 0u);
  // What is queued after the request is still taken; a thread that does not read the request
  // waits out its time-out.
  ASSERT_TRUE(q.put_nowait("last"));
  {
    const platform::stop_request::Reader reads;
    EXPECT_EQ(q.get_all(lines, std::chrono::hours(1)), 1u);
  }
  std::string out;
  EXPECT_FALSE(q.get(out, std::chrono::milliseconds(5)));
  platform::stop_request::clear();
  EXPECT_EQ(lines, std::vector<std::string>{"last"});
}

// Whether the process sleeps (in a wait, for the readers here).
bool sleeping(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(LogQueueTest, AReaderKilledInsideItsWaitLeavesTheQueueWorkingForTheNext) {
  constexpr unsigned kPatience = 20;  // seconds; a hung child ends with SIGALRM instead
  LogQueue q(16, 1024);
  const pid_t killed = testing::start_child([&] {
    std::string line;
    q.get(line);
    return 1;  // nothing is put while it lives
  });
  ASSERT_TRUE(testing::wait_until([&] { return sleeping(killed); }));
  dcf::testing::signal_process(killed, SIGKILL);
  EXPECT_EQ(testing::wait_child(killed), 128 + SIGKILL);

  // Puts from children of their own, so that a put that hangs cannot hold up the test.
  const auto put_in_child = [&](std::vector<std::string> lines) {
    return testing::run_in_child([&] {
      ::alarm(kPatience);
      for (const std::string& line : lines) {
        if (!q.put_nowait(line)) {
          return 1;
        }
      }
      return 0;
    });
  };
  EXPECT_EQ(put_in_child({"one"}), 0);  // a wake-up meant for the killed reader
  const pid_t next = testing::start_child([&] {
    ::alarm(kPatience);
    std::string line;
    for (const char* expected : {"one", "two", "three"}) {
      if (!q.get(line) || line != expected) {
        return 1;
      }
    }
    return 0;
  });
  ASSERT_TRUE(testing::wait_until([&] { return q.size() == 0 && sleeping(next); }));
  EXPECT_EQ(put_in_child({"two", "three"}), 0);
  EXPECT_EQ(testing::wait_child(next), 0);
}

TEST(QueueHandlerTest, FullQueueDropsWithNotesRunTogether) {
  LogQueue q(1, 1024);
  auto handler = std::make_shared<QueueHandler>(q);
  handler->set_formatter(std::make_unique<CustomFormatter>("[%(levelname)s] %(message)s"));
  Logger logger("QueueHandlerTest", DEBUG);
  logger.add_handler(handler);
  ::testing::internal::CaptureStderr();
  logger.info("kept");
  logger.info("dropped 1");
  logger.warning("dropped 2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Dropped log message due to full queue.Dropped log message due to full queue.");
  std::string out;
  ASSERT_TRUE(q.get_nowait(out));
  EXPECT_EQ(out, "[INFO] kept");
  // The outlet's own level filters before anything is formatted.
  handler->set_level(ERROR);
  logger.warning("below the outlet's level");
  EXPECT_FALSE(q.get_nowait(out));
}

}  // namespace
}  // namespace dcf::log
