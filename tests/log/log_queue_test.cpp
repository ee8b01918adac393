#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "log/handlers.hpp"
#include "log/log_queue.hpp"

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
