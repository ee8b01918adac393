#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "src/evse/framing/message_counter.hpp"
#include "tests/fixtures/child_process.hpp"

namespace dcf::evse::framing {
namespace {

using Entries = std::vector<MessageCounter::Entry>;

class MessageCounterTest : public ::testing::Test {
 protected:
  void SetUp() override { counter.reset(); }
  MessageCounter& counter = MessageCounter::instance();
};

TEST_F(MessageCounterTest, CountsPairsApartInOrderOfFirstRegistration) {
  EXPECT_EQ(counter.get_count(0x27, 0x82), 0u);
  EXPECT_TRUE(counter.entries().empty());  // a read adds nothing
  counter.register_msg(0x27, 0x84);
  counter.register_msg(0x27, 0x80);
  for (int i = 0; i < 3; ++i) {
    counter.register_msg(0x27, 0x82);
  }
  counter.register_msg(0x82, 0x27);
  counter.register_msg(0x27, 0x80);
  EXPECT_EQ(counter.entries(),
            (Entries{{0x27, 0x84, 1}, {0x27, 0x80, 2}, {0x27, 0x82, 3}, {0x82, 0x27, 1}}));
  EXPECT_EQ(&MessageCounter::instance(), &counter);

  counter.reset();
  EXPECT_TRUE(counter.entries().empty());
  EXPECT_EQ(counter.get_count(0x27, 0x82), 0u);
  counter.register_msg(0x27, 0x82);
  EXPECT_EQ(counter.get_count(0x27, 0x82), 1u);
}

// Between two sessions nothing counts, and a message taken in a session that ended while it was
// handled counts for no later one; each session starts from empty counts.
TEST_F(MessageCounterTest, AnEndedSessionsMessagesCountForNoOther) {
  counter.register_msg(0x27, 0x8A);
  const std::optional<std::uint64_t> first = counter.session();
  ASSERT_TRUE(first.has_value());
  counter.end_session();
  EXPECT_EQ(counter.session(), std::nullopt);
  EXPECT_TRUE(counter.entries().empty());
  counter.register_msg(0x27, 0x8C);
  counter.register_msg(0x27, 0x8C, *first);
  EXPECT_TRUE(counter.entries().empty());

  counter.begin_session();
  const std::optional<std::uint64_t> next = counter.session();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next, first);
  counter.register_msg(0x27, 0x8C, *first);  // taken before the end, counted after it
  EXPECT_EQ(counter.get_count(0x27, 0x8C), 0u);
  counter.register_msg(0x27, 0x80, *next);
  counter.register_msg(0x27, 0x82);
  EXPECT_EQ(counter.entries(), (Entries{{0x27, 0x80, 1}, {0x27, 0x82, 1}}));
  // A reset within a session is a new session too.
  counter.reset();
  counter.register_msg(0x27, 0x80, *next);
  EXPECT_TRUE(counter.entries().empty());
}

TEST_F(MessageCounterTest, ConcurrentRegistrationsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        MessageCounter::instance().register_msg(0x27, 0x8C);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter.get_count(0x27, 0x8C), 2000u);
}

TEST_F(MessageCounterTest, ForkedChildCountsOnItsOwn) {
  counter.register_msg(0x27, 0x80);
  const int rc = dcf::testing::run_in_child([] {
    MessageCounter& mine = MessageCounter::instance();
    if (mine.get_count(0x27, 0x80) != 0) {
      return 1;
    }
    mine.register_msg(0x27, 0x81);
    return mine.get_count(0x27, 0x81) == 1 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(counter.entries(), (Entries{{0x27, 0x80, 1}}));
}

}  // namespace
}  // namespace dcf::evse::framing
