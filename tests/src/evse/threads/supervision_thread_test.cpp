#include "src/evse/threads/supervision_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "log/log_handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::threads {
namespace {

using namespace std::chrono_literals;

// Counts its passes; the passes named in `fail_at` raise.
class Counting : public SupervisionThread {
 public:
  Counting(toolbox::Event& stop, std::chrono::milliseconds interval)
      : SupervisionThread("CountingThread", stop, interval) {}
  ~Counting() override { stop_and_join(); }
  std::atomic<int> passes{0};
  std::atomic<int> fail_at{-1};

 protected:
  void step() override {
    const int n = ++passes;
    if (n == fail_at) {
      throw dcf::ValueError("pass " + std::to_string(n) + " went wrong");
    }
  }
};

TEST(SupervisionThread, AFailedPassIsLoggedAndTheLoopGoesOn) {
  log::LogHandler::instance().get_logger("CountingThread");
  testing::LogCapture log("CountingThread");
  toolbox::Event stop;
  Counting thread(stop, 1ms);
  thread.fail_at = 2;
  thread.start();
  ASSERT_TRUE(testing::wait_until([&] { return thread.passes >= 4; }));
  stop.set();
  thread.join();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::ERROR);
  EXPECT_TRUE(lines[0].message.starts_with("Unexpected exception. pass 2 went wrong"))
      << lines[0].message;
}

TEST(SupervisionThread, TheSharedStopEndsEveryPauseAndNoPassFollows) {
  toolbox::Event stop;
  // A pause far longer than any patience: only the stop can end it.
  Counting first(stop, 1h);
  Counting second(stop, 1h);
  first.start();
  second.start();
  ASSERT_TRUE(testing::wait_until([&] { return first.passes == 1 && second.passes == 1; }));
  stop.set();
  first.join();
  second.join();
  EXPECT_EQ(first.passes, 1);
  EXPECT_EQ(second.passes, 1);

  // Set before the start: the thread makes no pass at all.
  Counting late(stop, 1ms);
  late.start();
  late.join();
  EXPECT_EQ(late.passes, 0);
}

}  // namespace
}  // namespace dcf::evse::threads
