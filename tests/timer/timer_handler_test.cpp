#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::timer {
namespace {

using namespace std::chrono_literals;
using D = DaysOfWeek;
using dcf::testing::RedisPair;

// Every change the process's callbacks saw, for the life of the process (the callbacks stay
// subscribed as long as the handler).
class Recorder {
 public:
  static Recorder& get() {
    static Recorder* recorder = new Recorder;
    return *recorder;
  }
  void put(const TimerChange& change) {
    std::lock_guard guard(_mutex);
    _changes.push_back(change);
    _cv.notify_all();
  }
  // The first change of that connector and timer, waiting up to 10 s for it.
  std::optional<TimerChange> wait_for_change(int conn_id, int timer_id) {
    std::optional<TimerChange> found;
    std::unique_lock guard(_mutex);
    _cv.wait_for(guard, 10s, [&] {
      for (const TimerChange& change : _changes) {
        if (change.conn_id == conn_id && change.timer_id == timer_id) {
          found = change;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard guard(_mutex);
    return _changes.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<TimerChange> _changes;
};

// The static configuration of two connectors, made by the test process (a forked child that
// made it could not remove it).
const std::string& two_connectors_cfg() {
  static const dcf::testing::TempDir dir("dcf-timer");
  static const std::string cfg = dir.write("static.cfg", "[INTERNAL]\nn_connectors = 2\n");
  return cfg;
}

// Two connectors, the persistent server of the pair (or `socket`), and the recorder subscribed.
TimerHandler& handler(const std::string& socket = RedisPair::get().persistent_socket()) {
  toolbox::NumConnectors::setup(two_connectors_cfg());
  TimerHandler::configure(socket);
  static pid_t subscribed_in = 0;
  TimerHandler& h = TimerHandler::instance();
  if (subscribed_in != ::getpid()) {
    h.subscribe_to_timer_change(
        {"record", [](const TimerChange& change) { Recorder::get().put(change); }});
    subscribed_in = ::getpid();
  }
  return h;
}

// Publishes probes from this process until the handler's listener has heard one: changes
// published before it subscribed are lost by design.
bool wait_until_listening(const redis_utils::RedisInterface& ri) {
  const size_t before = Recorder::get().size();
  for (int i = 0; i < 500; ++i) {
    try {
      ri.publish(TIMER_CHANGE_CHANNEL, Json{{"pid", ::getpid()}, {"probe", i}});
    } catch (const dcf::ConnectionError&) {
    }
    if (Recorder::get().size() > before) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class TimerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  redis_utils::RedisInterface ri{RedisPair::get().persistent_socket()};
};

TEST_F(TimerHandlerTest, OneStorePerConnectorAndCallbackRefusal) {
  TimerHandler& h = handler();
  EXPECT_EQ(&h, &handler());
  EXPECT_EQ(h.get_connector_timer(0)->conn_id(), 0);
  EXPECT_EQ(h.get_connector_timer(1)->conn_id(), 1);
  EXPECT_EQ(h.get_connector_timer(2), nullptr);
  EXPECT_EQ(h.get_connector_timer(-1), nullptr);
  try {
    h.subscribe_to_timer_change({"empty", nullptr});
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "Provided callback: empty is not callable.");
  }
  // In a child forked afterwards, a handler of its own.
  const TimerHandler* parent = &h;
  EXPECT_EQ(dcf::testing::run_in_child([&] { return &handler() != parent ? 0 : 1; }), 0);
}

TEST_F(TimerHandlerTest, MessagesAreCheckedAndEveryCallbackRuns) {
  TimerHandler& h = handler();
  dcf::testing::LogCapture cap("TimerHandler");
  std::vector<std::string> calls;  // touched on this thread only: _execute_callbacks runs here
  // Read on the listener's thread too, once later messages reach these callbacks there.
  static std::atomic<std::vector<std::string>*> seen = nullptr;
  seen = &calls;
  static bool subscribed = false;
  if (!subscribed) {
    subscribed = true;
    h.subscribe_to_timer_change({"fails", [](const TimerChange&) {
                                   if (auto* out = seen.load()) {
                                     out->push_back("fails");
                                   }
                                   throw dcf::RuntimeError("broken callback");
                                 }});
    // Subscribes another from inside a delivery, without waiting for itself.
    h.subscribe_to_timer_change({"subscribes", [&h](const TimerChange& change) {
                                   if (auto* out = seen.load()) {
                                     out->push_back("subscribes " +
                                                    toolbox::dump_json(change.conn_id));
                                   }
                                   if (change.conn_id == 1) {
                                     h.subscribe_to_timer_change({"late", [](const TimerChange&) {
                                                                    if (auto* out = seen.load()) {
                                                                      out->push_back("late");
                                                                    }
                                                                  }});
                                   }
                                 }});
  }
  for (const char* bad : {"[1, 2]", "\"text\"", "{\"conn_id\": 0}", "{\"pid\": \"12\"}"}) {
    h._execute_callbacks(toolbox::parse_json(bad));
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cap.lines().size(), 8u);  // each logged as received, then as dropped

  const Json own = toolbox::parse_json(
      "{\"pid\": " + std::to_string(::getpid()) +
      ", \"conn_id\": 1, \"timer_id\": 0, \"timer\": {\"days_of_week\": [], \"start\": "
      "\"00:00:00\", \"end\": \"00:00:00\"}}");
  h._execute_callbacks(own);
  h._execute_callbacks(own);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"fails", "subscribes 1", "fails", "subscribes 1", "late"}));
  int failures_logged = 0;
  for (const auto& line : cap.lines()) {
    failures_logged += line.level == log::ERROR &&
                       line.message.starts_with(
                           "Unexpected exception in timer change callback "
                           "fails\n") &&
                       line.message.find("broken callback") != std::string::npos;
  }
  EXPECT_EQ(failures_logged, 2);
  seen = nullptr;
}

TEST_F(TimerHandlerTest, WritesOfOtherProcessesEmptyTheCaches) {
  TimerHandler& h = handler();
  ASSERT_TRUE(wait_until_listening(ri));
  ConnectorTimer& zero = *h.get_connector_timer(0);
  zero.set_timer(0, {{D::MONDAY}, {8, 0, 0}, {9, 0, 0}});

  // A write of the own process: callbacks run, the caches stay.
  zero.set_timer(1, {{D::FRIDAY}, {22, 0, 0}, {6, 0, 0}});
  ri.client().command({"HSET", "timers:conn.0.timer.7", "days_of_week", "[2]", "start", "08:00:00",
                       "end", "09:00:00"});
  ASSERT_EQ(zero.get_timers().size(), 3u);  // filled from the server: 0, 1 and 7
  ri.client().command({"HSET", "timers:conn.0.timer.8", "days_of_week", "[3]", "start", "08:00:00",
                       "end", "09:00:00"});
  std::optional<TimerChange> change = Recorder::get().wait_for_change(0, 1);
  ASSERT_TRUE(change);
  EXPECT_EQ(toolbox::dump_json(change->timer),
            R"({"days_of_week": [5], "start": "22:00:00", "end": "06:00:00"})");
  EXPECT_EQ(zero.get_timers().size(), 3u);  // timer 8 is not seen: the cache was kept

  // A write of another process: every cache of this one is emptied, then the callbacks run.
  const int rc = dcf::testing::run_in_child([] {
    TimerHandler& child = handler();
    child.get_connector_timer(1)->set_timer(4, {{D::SATURDAY}, {10, 0, 0}, {11, 0, 0}});
    return 0;
  });
  ASSERT_EQ(rc, 0);
  change = Recorder::get().wait_for_change(1, 4);
  ASSERT_TRUE(change);
  EXPECT_EQ(toolbox::dump_json(change->timer),
            R"({"days_of_week": [6], "start": "10:00:00", "end": "11:00:00"})");
  EXPECT_EQ(zero.get_timers().size(), 4u);  // reloaded, now with timer 8
  EXPECT_EQ(h.get_connector_timer(1)->get_timer(4), (Timer{{D::SATURDAY}, {10, 0, 0}, {11, 0, 0}}));
}

// Waits up to 10 s for one byte on `fd`.
bool read_signal(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
}

TEST(TimerHandlerRestart, ListenerSurvivesARestartAndEmptiesTheCaches) {
  dcf::testing::RedisServer server("timer-restart", true);
  server.start();
  (void)two_connectors_cfg();
  int ready[2];
  int restarted[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(restarted), 0);
  const pid_t child = dcf::testing::start_child([&] {
    dcf::testing::LogCapture cap("TimerHandler");
    TimerHandler& h = handler(server.socket_path());
    redis_utils::RedisInterface own(server.socket_path());
    if (!wait_until_listening(own) || !h.get_connector_timer(0)->get_timers().empty()) {
      return 1;
    }
    (void)::write(ready[1], "r", 1);
    if (!read_signal(restarted[0])) {
      return 2;
    }
    // The timer written after the restart is seen once the caches were emptied.
    const bool reloaded = dcf::testing::wait_until([&] {
      try {
        return h.get_connector_timer(0)->get_timers().size() == 1;
      } catch (const dcf::ConnectionError&) {
        return false;
      }
    });
    if (!reloaded) {
      return 3;
    }
    if (!cap.contains(log::INFO,
                      "Subscribed again to timer changes; cleaning connector timer cache")) {
      return 4;
    }
    return wait_until_listening(own) ? 0 : 5;
  });
  ASSERT_TRUE(read_signal(ready[0]));
  server.restart();
  server.command({"HSET", "timers:conn.0.timer.3", "days_of_week", "[1]", "start", "08:00:00",
                  "end", "09:00:00"});
  ASSERT_EQ(::write(restarted[1], "s", 1), 1);
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  for (int fd : {ready[0], ready[1], restarted[0], restarted[1]}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace dcf::timer
