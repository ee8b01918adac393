// The one-shot channel on the Redis pair, read on an event loop as the cloud thread reads it.
#include "cloudiot/one_shot_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "cloudiot/command/one_shot_commands.hpp"
#include "error_reporting/handler.hpp"
#include "tests/cloudiot/queues.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Published before the instance subscribed: never to be seen by any read.
constexpr const char* EARLY = "published before the subscription";

// Whether this process has built the instance already (the fixture below does).
bool instance_built = false;

// The first read of a new subscription, with a record already published: it comes at once, not
// after the read's 1 s wait (the subscription's confirmation, which the read drops, comes in the
// same read from the server).
TEST(OneShotFirstRead, ARecordPublishedBeforeTheFirstReadComesAtOnce) {
  if (instance_built) {
    GTEST_SKIP() << "needs a process without the instance (ctest runs each test on its own)";
  }
  testing::queues();  // here: the world's files and servers are this process's to remove
  EXPECT_EQ(
      dcf::testing::run_in_child([] {
        OneShotHandler& handler = OneShotHandler::instance();
        const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
        if (!dcf::testing::wait_until([&] {
              const auto reply =
                  ri.client().execute_command({"PUBSUB", "NUMSUB", OneShotHandler::channel(0)});
              return reply.is_array() && reply.size() == 2 && reply[1] == 1;
            })) {
          return 1;
        }
        command::PatchTwinReportedProperties().enqueue(0);
        const auto started = std::chrono::steady_clock::now();
        asio::io_context io;
        auto done = asio::co_spawn(io, handler.read(0), asio::use_future);
        io.run();
        const auto command = done.get();
        if (!command || command->class_name() != "PatchTwinReportedProperties") {
          return 2;
        }
        return std::chrono::steady_clock::now() - started < 1s ? 0 : 3;
      }),
      0);
}

class OneShotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::queues();
    // The instance subscribes once per process, maybe in another test (the cloud-link object
    // builds it): the record is published at once only when no instance can have subscribed.
    const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    static bool made = false;
    if (!made && !testing::queue_instances_made()) {
      ri.publish("cloud_iot-0:one_shot", toolbox::Json(EARLY));
    }
    OneShotHandler::instance();
    instance_built = true;
    made = true;
    wait_subscribed();
  }

  // The server takes the subscriptions in its own time, and a lost one is made again by a read:
  // the tests publish once the server has both.
  static void wait_subscribed() {
    const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    for (const int conn_id : {0, 1}) {
      const std::string channel = OneShotHandler::channel(conn_id);
      ASSERT_TRUE(dcf::testing::wait_until([&] {
        const auto reply = ri.client().execute_command({"PUBSUB", "NUMSUB", channel});
        if (reply.is_array() && reply.size() == 2 && reply[1].is_number_integer() &&
            reply[1].get<int64_t>() >= 1) {
          return true;
        }
        read_once(conn_id);
        return false;
      }));
    }
  }
  static std::string read_once(int conn_id) {
    asio::io_context io;
    auto done = asio::co_spawn(io, OneShotHandler::instance().read(conn_id), asio::use_future);
    io.run();
    const auto command = done.get();
    return command ? command->class_name() : "none";
  }
  void TearDown() override {
    for (const auto& line : log.messages()) {
      EXPECT_EQ(line.find(EARLY), std::string::npos) << line;
    }
  }

  // One read on a loop of its own: the class name of what came, or "none".
  std::string read(int conn_id) { return read_once(conn_id); }

  OneShotHandler& handler = OneShotHandler::instance();
  redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::LogCapture log{"OneShotHandler"};
};

TEST_F(OneShotTest, MessagesComeInPublishingOrderAndOnlyToTheirConnector) {
  dcf::testing::LogCapture enqueued("CrashReportCommand");
  command::CrashReportCommand().enqueue(0);
  command::PatchTwinReportedProperties().enqueue(0);
  command::PatchTwinReportedProperties().enqueue(1);
  EXPECT_TRUE(enqueued.contains(log::INFO, "Enqueuing error report 0 ..."));
  EXPECT_EQ(read(0), "CrashReportCommand");
  EXPECT_EQ(read(0), "PatchTwinReportedProperties");
  EXPECT_EQ(read(0), "none");
  EXPECT_EQ(read(1), "PatchTwinReportedProperties");
  EXPECT_EQ(read(1), "none");
  EXPECT_THROW(read(2), IndexError);
}

TEST_F(OneShotTest, GarbageIsDroppedWithOneLineEach) {
  const char* garbage[] = {"not json", "[1]", R"({"class_name": "Nope"})",
                           R"({"class_name": "CrashReportCommand", "x": 1})"};
  for (const char* data : garbage) {
    SCOPED_TRACE(data);
    log.clear();
    volatile_ri.publish("cloud_iot-0:one_shot", toolbox::Json(data));
    EXPECT_EQ(read(0), "none");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::ERROR);
    const std::string expected =
        "Failed to instantiate command from message: {'type': 'message', 'pattern': None, "
        "'channel': 'cloud_iot-0:one_shot', 'data': " +
        toolbox::py_repr(toolbox::Json(data)) + "}. ";
    EXPECT_EQ(lines[0].message.rfind(expected, 0), 0u) << lines[0].message;
  }
  command::CrashReportCommand().enqueue(0);
  EXPECT_EQ(read(0), "CrashReportCommand");
}

TEST_F(OneShotTest, WhatAForkedChildPublishesThroughTheLandedProducersIsRead) {
  testing::queues().reset();
  EXPECT_EQ(dcf::testing::run_in_child([] {
              error_reporting::ErrorHandler(0).add_error(error_reporting::ErrorCode::SLAC,
                                                         "from a child");
              return 0;
            }),
            0);
  EXPECT_EQ(read(0), "CrashReportCommand");
  EXPECT_EQ(dcf::testing::run_in_child([] {
              testing::queues().epi.set("language", "3");
              return 0;
            }),
            0);
  // A station-wide property: a report request for each connector.
  for (const int conn_id : {0, 1}) {
    std::string got;
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] { return (got = read(conn_id)) == "PatchTwinReportedProperties"; }, 20s))
        << conn_id << ": " << got;
  }
}

TEST_F(OneShotTest, AnotherCoroutineOfTheLoopGoesOnWhileAReadWaits) {
  asio::io_context io;
  std::atomic<bool> reading = true;
  int ticks = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (reading) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::unique_ptr<command::CommandBase>> {
        auto got = co_await handler.read(1);  // nothing comes: the full second
        reading = false;
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), nullptr);
  EXPECT_GE(ticks, 5);  // a blocking read would have left none
}

TEST_F(OneShotTest, TheSubscriptionIsBackAfterARestartOfTheVolatileServer) {
  dcf::testing::RedisPair::get().volatile_server().restart();
  // What is published while the subscription is down is lost: publish until one comes.
  EXPECT_TRUE(dcf::testing::wait_until(
      [&] {
        try {
          command::PatchTwinReportedProperties().enqueue(0);
        } catch (const std::exception&) {
          return false;
        }
        return read(0) == "PatchTwinReportedProperties";
      },
      30s));
  EXPECT_TRUE(log.contains(log::INFO, "Subscribed again to channel cloud_iot-0:one_shot"));
  while (read(0) != "none") {
  }
  wait_subscribed();
}

}  // namespace
}  // namespace dcf::cloudiot
