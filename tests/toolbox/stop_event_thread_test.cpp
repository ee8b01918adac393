#include "toolbox/stop_event_thread.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stop_wake.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/thread_waits.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"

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
  EXPECT_THROW(worker.set_end_notice([] {}), dcf::RuntimeError);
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

// The notice wakes an owner that waits for the end without joining: when it comes, the thread
// no longer counts as alive, whether it was stopped or failed.
TEST(StopEventThread, TheEndNoticeComesOnceTheThreadIsNoLongerAlive) {
  LogCapture quiet_stop("PollingWorker");
  LogCapture quiet_failure("Failing");
  PollingWorker stopped;
  Failing failing;
  for (StopEventThread* worker :
       {static_cast<StopEventThread*>(&stopped), static_cast<StopEventThread*>(&failing)}) {
    dcf::toolbox::Event ended;
    std::atomic<int> notices{0};
    std::atomic<bool> alive_at_notice{true};
    worker->set_end_notice([&] {
      alive_at_notice = worker->is_alive();
      ++notices;
      ended.set();
    });
    worker->start();
    worker->stop();
    ASSERT_TRUE(ended.wait(10s)) << worker->class_name();
    worker->join();
    EXPECT_FALSE(alive_at_notice.load()) << worker->class_name();
    EXPECT_EQ(notices.load(), 1) << worker->class_name();
  }
}

// A thread with a stop of its own may sleep on descriptors without end: its stop wakes it there,
// and it carries its name (without "Thread" when too long) as the system's tools show it.
TEST(StopEventThread, AThreadOfItsOwnStopIsWokenOnItsStopDescriptorAndNamed) {
  class DescriptorWaiter : public StopEventThread {
   public:
    DescriptorWaiter() : StopEventThread("SendDCParametersThread") {}
    ~DescriptorWaiter() override {
      stop();
      join();
    }
    std::atomic<bool> woken{false};

   protected:
    void run() override {
      pollfd wait{dcf::platform::this_thread_stop_fd(), POLLIN, 0};
      woken = wait.fd >= 0 && ::poll(&wait, 1, -1) == 1;
    }
  };
  DescriptorWaiter waiter;
  waiter.start();
  std::vector<pid_t> threads;
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    threads = dcf::testing::threads_named("SendDCParameter");
    return threads.size() == 1 && dcf::testing::waits_without_timeout(threads[0]);
  }));
  waiter.stop();
  waiter.join();
  EXPECT_TRUE(waiter.woken.load());

  // A worker on its owner's stop event has none: the owner sets the event, not a descriptor.
  dcf::toolbox::Event owner_stop;
  class SharedStopWorker : public StopEventThread {
   public:
    explicit SharedStopWorker(dcf::toolbox::Event& stop)
        : StopEventThread("SharedStopWorker", {}, &stop) {}
    ~SharedStopWorker() override { join(); }
    std::atomic<int> fd{0};

   protected:
    void run() override { fd = dcf::platform::this_thread_stop_fd(); }
  };
  SharedStopWorker worker(owner_stop);
  worker.start();
  worker.join();
  EXPECT_EQ(worker.fd.load(), -1);
}
