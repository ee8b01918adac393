#include <gtest/gtest.h>

#include "log/log_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"

TEST(Fixture, RedisPairAnswers) {
  auto& pair = dcf::testing::RedisPair::get();
  EXPECT_EQ(pair.volatile_server().command({"PING"}), "+PONG\r\n");
  EXPECT_EQ(pair.persistent_server().command({"CONFIG", "GET", "appendonly"}).find("yes") !=
                std::string::npos,
            true);
  dcf::log::LogHandler::instance().get_logger("x").info("hello");
}

#include "tests/fixtures/log_capture.hpp"

TEST(Fixture, LogCaptureSeesLines) {
  dcf::testing::LogCapture cap("capture.check");
  dcf::log::get_logger("capture.check").debug("one");
  EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "one"));
}
