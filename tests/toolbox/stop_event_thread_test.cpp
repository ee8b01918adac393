#include "toolbox/stop_event_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

using dcf::testing::LogCapture;
using dcf::toolbox::StopEventThread;
using namespace std::chrono_literals;

namespace {

// Loops like the system's workers: check the stop event, then pause.
class PollingWorker : public StopEventThread {
 public:
  explicit PollingWorker(std::string thread_name = {})
      : StopEventThread("PollingWorker", std::move(thread_name)) {}
  ~PollingWorker() override {
    stop();
    if (is_alive()) {
      join();
    }
  }
  std::atomic<int> rounds{0};
  std::atomic<bool> saw_stop_at_start{false};

 protected:
  void run() override {
    saw_stop_at_start = _stop_event.is_set();
    while (!_stop_event.is_set()) {
      ++rounds;
      _stop_event.wait(1s);
    }
  }
};

class Failing : public StopEventThread {
 public:
  Failing() : StopEventThread("Failing") {}

 protected:
  void run() override { throw std::runtime_error("broken"); }
};

}  // namespace

TEST(StopEventThread, StopLogsOnTheSubclassLoggerAndEndsTheLoop) {
  LogCapture cap("PollingWorker");
  PollingWorker worker;
  worker.start();
  EXPECT_TRUE(worker.is_alive());
  worker.stop();
  worker.join();
  EXPECT_FALSE(worker.is_alive());
  EXPECT_GE(worker.rounds.load(), 0);
  EXPECT_TRUE(cap.contains(dcf::log::CRITICAL, "Stopping PollingWorker gracefully ..."));
  worker.stop();  // again: logs again, event stays set
  EXPECT_EQ(cap.messages().size(), 2u);
  worker.join();  // already joined: nothing to do
}

TEST(StopEventThread, StopBeforeStartIsSeenWhenItStarts) {
  LogCapture cap("PollingWorker");
  PollingWorker worker("bus-0 poller");
  EXPECT_EQ(worker.name(), "bus-0 poller");
  worker.stop();
  EXPECT_FALSE(worker.is_alive());  // not started by stop()
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Stopping PollingWorker gracefully ..."});
  worker.start();
  worker.join();
  EXPECT_TRUE(worker.saw_stop_at_start.load());
  EXPECT_EQ(worker.rounds.load(), 0);
}

TEST(StopEventThread, MisuseIsRefused) {
  PollingWorker worker;
  EXPECT_EQ(worker.name(), "PollingWorker");
  EXPECT_THROW(worker.join(), dcf::RuntimeError);
  worker.start();
  EXPECT_THROW(worker.start(), dcf::RuntimeError);
  worker.stop();
  worker.join();
}

TEST(StopEventThread, AnEscapingErrorIsLoggedAndEndsOnlyTheThread) {
  LogCapture cap("Failing");
  Failing worker;
  worker.start();
  worker.join();
  EXPECT_FALSE(worker.is_alive());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].level, dcf::log::ERROR);
  EXPECT_NE(cap.lines()[0].message.find("broken"), std::string::npos);
}
