/*
 * Exercises FramingInterface from drawing request ids and building frames to waiting for answers,
 * stopping and reading the link settings. The fixture swaps in a loopback adapter and in-memory
 * settings, so no device or configuration file is needed. Most waits run on a manual clock, where
 * a pause only moves the time and is recorded; the tests with a waiting thread switch to real
 * time. Sent frames are read from the adapter, while received ones are put straight into the
 * interface's backlog or echoed there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "tests/evse/framing/loopback_adapter.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::framing {
namespace {

using testing::LoopbackAdapter;
using toolbox::Json;

// A manual clock that runs a hook at each sleep, after the time moved on: what the link files
// during a pause between polls.
class HookClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return manual.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return manual.steady_now(); }
  // Time moves before the hook runs, so a frame filed by the hook arrives after the pause is over,
  // possibly past the caller's deadline.
  void sleep_for(std::chrono::nanoseconds span) override {
    manual.sleep_for(span);
    if (on_sleep) {
      on_sleep();
    }
  }
  platform::ManualClock manual;
  std::function<void()> on_sleep;
};

// Holds what the interface under test is given and what it did with it. The seams capture this
// object, so an interface must not outlive the fixture; each test keeps its own as a local.
class FramingInterfaceTest : public ::testing::Test {
 protected:
  FramingInterface::Seams seams(bool echo = false) {
    FramingInterface::Seams s;
    s.make_adapter = [this, echo](const LinkSettings& settings, FrameBacklog& backlog) {
      // One entry per adapter built, so the size of the list shows whether a call made another
      // adapter or none.
      made.push_back(settings);
      auto adapter = std::make_unique<LoopbackAdapter>(backlog, echo);
      // A plain pointer to an adapter that the interface owns. It is good only until the interface
      // lets the adapter go, and a later adapter overwrites it.
      link = adapter.get();
      return adapter;
    };
    s.read_static_config = [this](std::string_view section, std::string_view pty) {
      EXPECT_EQ(section, "INTERNAL");
      // Both objects are read at the time of the call, so a test can change iface or gpio before
      // initialize_framing. Any name but whitebeet_iface gets the pins.
      return pty == "whitebeet_iface" ? iface : gpio;
    };
    return s;
  }

  static Frame frame(int mod, int sub, int req) {
    return Frame(Bytes{0xC0, static_cast<std::uint8_t>(mod), static_cast<std::uint8_t>(sub),
                       static_cast<std::uint8_t>(req), 0x00, 0x00, 0x00, 0xC1});
  }

  // Declared before scoped, which refers to it: members are destroyed in reverse order, so the
  // clock outlives its user.
  HookClock clock;
  platform::ScopedClock scoped{clock};
  Json iface = {{"type", "spi"}, {"bus", 1}, {"device", 0}};
  Json gpio = {{"rx_ready", 17}, {"tx_pending", 23}, {"alt_cs", 18}, {"reset", 24}};
  std::vector<LinkSettings> made;
  LoopbackAdapter* link = nullptr;
};

// The counter starts at 0 and is raised before use, so the first id is 1, and 255 is followed by
// 0. The explicit 7 leaves the counter at 0, hence the next draw is 1. That makes 255 + 3 = 258
// sends, each with its own warning.
TEST_F(FramingInterfaceTest, RequestIdsWrapAndAGivenIdLeavesTheCounter) {
  FramingInterface fi(seams());
  dcf::testing::LogCapture capture("FramingInterface", dcf::log::WARNING);
  for (int expected = 1; expected <= 255; ++expected) {
    ASSERT_EQ(fi.build_and_send_frame(0x10, 0x41), expected);
  }
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41), 0);
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41, {}, 7), 7);
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41), 1);
  // Without an adapter every frame was dropped with the warning.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>(258, "Cat not send frame without sut adapter"));
}

// Eight threads draw 32 ids each, 256 in all, which is exactly one cycle of the counter. A set of
// 256 different values therefore means that no id was handed out twice; one more draw would have
// to repeat.
TEST_F(FramingInterfaceTest, ConcurrentDrawsNeverShareAnIdWithinOneCycle) {
  FramingInterface fi(seams());
  std::vector<std::vector<int>> drawn(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    // Each thread appends to its own vector, so only the counter is contended. Spinning on the
    // flag lets the threads start drawing at nearly the same time.
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 32; ++i) {
        ids.push_back(fi.generate_next_request_id());
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<int> all;
  for (const auto& ids : drawn) {
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 256u);
}

TEST_F(FramingInterfaceTest, FramesOnTheLink) {
  FramingInterface fi(seams());
  fi.initialize_framing();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41), 1);
  const Bytes payload(300, 0xAB);
  EXPECT_EQ(fi.build_and_send_frame(0x27, 0x80, payload, 0xFF), 0xFF);
  const std::vector<Bytes> sent = link->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The bytes with a zero checksum add up to 0x1D3, which folds to 0xD4, and the complement of
  // that is 0x2B.
  EXPECT_EQ(sent[0], (Bytes{0xC0, 0x10, 0x41, 0x01, 0x00, 0x00, 0x2B, 0xC1}));
  ASSERT_EQ(sent[1].size(), 308u);
  // 300 is 0x012C, sent high byte first, and the 8 bytes around the payload make 308 in all.
  EXPECT_EQ(sent[1][4], 0x01);
  EXPECT_EQ(sent[1][5], 0x2C);
  EXPECT_NO_THROW(SUTAdapter::pack_and_parse_frame(sent[1]));
}

TEST_F(FramingInterfaceTest, ValuesThatDoNotFitQueueNothing) {
  FramingInterface fi(seams());
  fi.initialize_framing();
  const Bytes too_long(65536, 0);
  const struct {
    const char* name;
    std::function<int()> send;
    // The rows share one interface and must run in this order. The first three fail without
    // drawing an id; the bad module id costs id 1 and the bad sub id costs id 2, so the good send
    // at the end gets 3.
    int counter_after;  // an id drawn before the failure stays used
  } cases[] = {
      {"payload of 65536 bytes", [&] { return fi.build_and_send_frame(0x10, 0x41, too_long); }, 0},
      {"request id 256", [&] { return fi.build_and_send_frame(0x10, 0x41, {}, 256); }, 0},
      {"request id -1", [&] { return fi.build_and_send_frame(0x10, 0x41, {}, -1); }, 0},
      {"module id 256", [&] { return fi.build_and_send_frame(256, 0x41); }, 1},
      {"sub id -1", [&] { return fi.build_and_send_frame(0x10, -1); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.send(), dcf::OverflowError);
    EXPECT_EQ(fi.request_id(), c.counter_after);
  }
  EXPECT_TRUE(link->sent().empty());
  // The largest length that two bytes can hold.
  const Bytes longest(65535, 0);
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41, longest), 3);
  EXPECT_EQ(link->sent().size(), 1u);
}

TEST_F(FramingInterfaceTest, TimeOuts) {
  FramingInterface fi(seams());
  EXPECT_THROW(
      {
        try {
          fi.receive_next_frame({.timeout = 1.0});
        } catch (const dcf::TimeoutError& e) {
          EXPECT_STREQ(e.what(), "Frame reception timed out");
          // Thrown on so that EXPECT_THROW sees the type after the text was checked.
          throw;
        }
      },
      dcf::TimeoutError);
  std::vector<double> sleeps = clock.manual.sleeps();
  EXPECT_EQ(sleeps.size(), 51u);  // the deadline is tested after each poll
  EXPECT_DOUBLE_EQ(sleeps.front(), 0.02);

  clock.manual.clear_sleeps();
  // With noisy_timeout off, the same wait ends in an empty result instead of an exception.
  EXPECT_FALSE(fi.receive_next_frame({.timeout = 1.0, .noisy_timeout = false}).has_value());
  EXPECT_EQ(clock.manual.sleeps().size(), 51u);

  // Without a time-out: one poll, no pause.
  clock.manual.clear_sleeps();
  dcf::testing::LogCapture capture("FramingInterface", dcf::log::DEBUG);
  EXPECT_FALSE(fi.receive_next_frame({.timeout = std::nullopt}).has_value());
  EXPECT_TRUE(clock.manual.sleeps().empty());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"receive_next_frame filter_mod: [], filter_sub: [], "
                                      "filter_req_id: None, timeout: None",
                                      "Returning frame: None"}));
}

// Module and sub ids are logged as two-digit hex, request ids as decimal. An unset request filter
// reads None, while unset module and sub filters read []. The default time-out of five seconds is
// printed as 5, without a fraction.
TEST_F(FramingInterfaceTest, FilterLineAndAWaitingFrame) {
  FramingInterface fi(seams());
  fi.frame_backlog().add_to_backlog(frame(0xFF, 0x80, 0));
  dcf::testing::LogCapture capture("FramingInterface", dcf::log::DEBUG);
  const std::optional<Frame> got = fi.receive_next_frame(
      {.filter_mod = {0x27, 0xFF}, .filter_sub = {0x80}, .filter_req_id = {0, 255}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(clock.manual.sleeps().empty());  // returned at once
  // The frame was handed over and not just copied: nothing is left for a second caller.
  EXPECT_FALSE(fi.frame_backlog().get_matching_frame({}, {}, {}).has_value());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "receive_next_frame filter_mod: [0x27, 0xff], filter_sub: [0x80], "
                "filter_req_id: [0, 255], timeout: 5",
                "Returning frame: mod_id: 0xff, sub_id: 0x80, req_id: 0, payload: b''"}));
  capture.clear();
  fi.receive_next_frame({.timeout = 0.5, .noisy_timeout = false, .filter_mod = {0x05}});
  EXPECT_EQ(capture.messages().front(),
            "receive_next_frame filter_mod: [0x05], filter_sub: [], filter_req_id: None, "
            "timeout: 0.5");
}

// A frame that a poll takes after the deadline is still the caller's.
TEST_F(FramingInterfaceTest, AFrameTakenAfterTheDeadlineIsReturned) {
  FramingInterface fi(seams());
  // The backlog is empty at the first poll. The pause of 0.02 s seen in TimeOuts is longer than
  // the 0.01 s allowed, so the frame is there only once the deadline has passed, and the poll
  // after the pause must still deliver it.
  clock.on_sleep = [&] { fi.frame_backlog().add_to_backlog(frame(0x10, 0x41, 3)); };
  const std::optional<Frame> got = fi.receive_next_frame({.timeout = 0.01, .filter_req_id = {3}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->req_id(), 3);
}

// An answer that came after its caller gave up is not taken for the answer of a later request
// that draws the same id.
TEST_F(FramingInterfaceTest, ALateAnswerIsDroppedWhenItsIdIsDrawnAgain) {
  FramingInterface fi(seams());
  fi.initialize_framing();
  FrameBacklog& backlog = fi.frame_backlog();
  backlog.add_to_backlog(frame(0x10, 0x41, 1));     // late answer to an earlier request id 1
  backlog.add_to_backlog(frame(0xFF, 0x41, 1));     // late framing error for it
  backlog.add_to_backlog(frame(0x10, 0x42, 1));     // another service's answer stays
  backlog.add_to_backlog(frame(0x10, 0x41, 0xFF));  // a notification stays
  // The send has to draw id 1, the id of the stale frames, or the test would show nothing. Drawing
  // it discards the frames with request id 1 and sub id 0x41 from module 0x10 and from 0xFF.
  ASSERT_EQ(fi.build_and_send_frame(0x10, 0x41), 1);
  EXPECT_FALSE(fi.receive_next_frame({.timeout = 0.1,
                                      .noisy_timeout = false,
                                      .filter_mod = {0x10, 0xFF},
                                      .filter_sub = {0x41},
                                      .filter_req_id = {1}})
                   .has_value());
  int left = 0;
  backlog.for_each([&](const Frame&) { ++left; });
  // Left are the frame with sub id 0x42 and the one with request id 0xFF.
  EXPECT_EQ(left, 2);
}

TEST_F(FramingInterfaceTest, StopEventAfterShutDownEvenWithAFrameWaiting) {
  FramingInterface fi(seams());
  fi.initialize_framing();
  LoopbackAdapter* adapter = link;
  fi.shut_down_interface();
  // Filed after the shut-down, because shutting down empties the backlog. The stop must win over a
  // frame that would match, both with a time-out and for a single poll.
  fi.frame_backlog().add_to_backlog(frame(0x10, 0x41, 1));
  for (const std::optional<double> timeout :
       {std::optional<double>(5.0), std::optional<double>()}) {
    try {
      fi.receive_next_frame({.timeout = timeout});
      ADD_FAILURE() << "no StopEvent";
    } catch (const StopEvent& e) {
      EXPECT_STREQ(e.what(), "Detected stop event in receive_next_frame");
    }
  }
  (void)adapter;
  EXPECT_FALSE(fi.has_adapter());
  // A new start makes a new adapter, but the flag stays set.
  fi.initialize_framing();
  EXPECT_EQ(made.size(), 2u);
  EXPECT_THROW(fi.receive_next_frame(), StopEvent);
}

TEST_F(FramingInterfaceTest, AWaitingCallerSeesTheStop) {
  // On the manual clock the 30 seconds would pass in an instant, and the waiter could time out
  // before the stop.
  platform::set_clock(nullptr);  // real time: the waiter runs on its own
  FramingInterface fi(seams());
  std::atomic<bool> stopped{false};
  std::thread waiter([&] {
    try {
      fi.receive_next_frame({.timeout = 30.0});
    } catch (const StopEvent&) {
      stopped = true;
    }
  });
  // May run before the waiter has begun to receive. The outcome is the same, since the stop flag
  // stays set.
  fi.shut_down_interface();
  waiter.join();
  EXPECT_TRUE(stopped);
}

TEST_F(FramingInterfaceTest, AWaitingCallerIsWokenByAnArrival) {
  platform::set_clock(nullptr);
  FramingInterface fi(seams(/*echo=*/true));
  fi.initialize_framing();
  std::optional<Frame> got;
  // The echo may be filed before or after the first poll; the backlog keeps it until it is taken.
  // Only the waiter writes got, and the join comes before it is read here.
  std::thread waiter([&] { got = fi.receive_next_frame({.timeout = 30.0, .filter_req_id = {1}}); });
  EXPECT_EQ(fi.build_and_send_frame(0x10, 0x41), 1);  // echoed back as its own answer
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sub_id(), 0x41);
}

TEST_F(FramingInterfaceTest, InitializationAndShutDown) {
  {
    FramingInterface fi(seams());
    dcf::testing::LogCapture capture("FramingInterface", dcf::log::DEBUG);
    fi.frame_backlog().add_to_backlog(frame(1, 1, 1));
    fi.shut_down_interface();  // never initialised: nothing to wait for
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Shutting down framing interface ..."}));
    EXPECT_FALSE(fi.frame_backlog().get_matching_frame({}, {}, {}).has_value());
  }
  FramingInterface fi(seams());
  fi.initialize_framing();
  fi.initialize_framing();  // re-reads, makes no second adapter
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].bus, 1);
  EXPECT_EQ(made[0].device, 0);
  EXPECT_EQ(made[0].rx_ready, 17);
  EXPECT_EQ(made[0].tx_pending, 23);
  EXPECT_EQ(made[0].alt_cs, 18);
  // The adapter's run() starts on its own thread, so its flag may come a moment after
  // initialize_framing returns.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return link->running(); }));
  fi.clear_all_data_frames();
  // Exactly one, so neither of the two initialisations cleared the adapter's queues.
  EXPECT_EQ(link->clears, 1);

  // Opened after the start so that only the messages of the shut-down are compared. From that call
  // on, link must not be used.
  dcf::testing::LogCapture capture("FramingInterface", dcf::log::DEBUG);
  fi.shut_down_interface();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Shutting down framing interface ...",
                                      "Waiting SUT adapter thread to finish ...",
                                      "SUT adapter thread has finished"}));
  capture.clear();
  fi.build_and_send_frame(0x10, 0x41);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Cat not send frame without sut adapter"}));
}

// Each row spoils the interface settings in one way; a missing type and a null object both read as
// None. The last part restores good settings and takes away one pin, so that the missing key alone
// is what fails.
TEST_F(FramingInterfaceTest, BadLinkConfiguration) {
  const struct {
    Json iface;
    const char* error;
  } cases[] = {
      {{{"type", "uart"}, {"bus", 1}, {"device", 0}}, "Invalid interface uart!"},
      {{{"bus", 1}, {"device", 0}}, "Invalid interface None!"},
      {nullptr, "Invalid interface None!"},
  };
  for (const auto& c : cases) {
    iface = c.iface;
    FramingInterface fi(seams());
    try {
      fi.initialize_framing();
      ADD_FAILURE() << "no error";
    } catch (const dcf::AssertionError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  iface = {{"type", "spi"}, {"bus", 1}, {"device", 0}};
  gpio.erase("alt_cs");
  FramingInterface fi(seams());
  EXPECT_THROW(fi.initialize_framing(), dcf::KeyError);
  // Holds for all four attempts: the settings are checked before an adapter is made.
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace dcf::evse::framing
