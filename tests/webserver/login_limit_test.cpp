#include "webserver/login_limit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.hpp"

namespace dcf::webserver {
namespace {

constexpr std::size_t kFailures = 5;

std::string address(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

void block(LoginLimiter& limiter, const std::string& who) {
  for (std::size_t i = 1; i < kFailures; ++i) {
    ASSERT_FALSE(limiter.failed(who));
  }
  ASSERT_TRUE(limiter.failed(who));
}

// Addresses that fail once each fill the table and push the least recently seen ones out, but
// never a blocked one before its block ends; with every entry blocked, a newcomer is still
// counted.
TEST(LoginLimiter, ABlockOutlivesTheTablesEvictionUntilItEnds) {
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  LoginLimiter limiter({.max_failures = kFailures,
                        .window = std::chrono::seconds(300),
                        .block = std::chrono::seconds(300),
                        .max_addresses = 8});
  block(limiter, "192.168.1.66");
  // Four failures: pushed out by the others, so its count starts again.
  for (int i = 0; i < 4; ++i) {
    limiter.failed("192.168.1.77");
  }
  for (int i = 0; i < 30; ++i) {
    clock.advance(1.0);
    limiter.failed(address(i));
  }
  EXPECT_TRUE(limiter.blocked("192.168.1.66"));
  EXPECT_FALSE(limiter.failed("192.168.1.77"));

  // Every entry blocked: the table grows for a newcomer, whose failures count.
  for (int i = 100; i < 108; ++i) {
    block(limiter, address(i));
  }
  block(limiter, "192.168.1.88");
  EXPECT_TRUE(limiter.blocked("192.168.1.88"));
  for (int i = 100; i < 108; ++i) {
    EXPECT_TRUE(limiter.blocked(address(i))) << address(i);
  }
  EXPECT_TRUE(limiter.blocked("192.168.1.66"));

  // Once the first block has ended, newcomers push that address out and not the blocked ones.
  clock.advance(301.0 - 30.0);
  EXPECT_FALSE(limiter.blocked("192.168.1.66"));
  for (int i = 200; i < 230; ++i) {
    limiter.failed(address(i));
  }
  EXPECT_TRUE(limiter.blocked("192.168.1.88"));
}

}  // namespace
}  // namespace dcf::webserver
