// The OCPP thread in the test world of the real configuration store and the Redis pair: its gate
// on BASIC "ocpp", its lines, its stop from the main thread and its end on a failure.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/ocpp_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {
namespace {

namespace asio = boost::asio;
using dcf::testing::LogCapture;
using namespace std::chrono_literals;

const char* const NAME = "OcppThreadUnderTest";

// What the derived class's coroutines saw.
struct Seen {
  std::atomic<bool> waiting{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> returned_early{false};
};

// A product-like thread: a coroutine that waits until cancelled and one that returns at once;
// optionally a third that fails.
class ProductThread : public OcppThread {
 public:
  ProductThread(Options options, std::shared_ptr<Seen> seen, bool failing = false)
      : OcppThread(std::move(options), NAME) {
    _tasks.push_back({"returns_early", [seen]() -> asio::awaitable<void> {
                        seen->returned_early = true;
                        co_return;
                      }});
    _tasks.push_back({"waits", [seen]() -> asio::awaitable<void> {
                        seen->waiting = true;
                        try {
                          asio::steady_timer forever(co_await asio::this_coro::executor,
                                                     std::chrono::hours(24));
                          co_await forever.async_wait(asio::use_awaitable);
                        } catch (...) {
                          seen->cancelled = true;
                          throw;
                        }
                      }});
    if (failing) {
      _tasks.push_back({"fails", []() -> asio::awaitable<void> {
                          throw dcf::RuntimeError("the smart-charging task broke");
                          co_return;
                        }});
    }
  }
};

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The lines after the start lines ("Initializing ...", "Running ...").
std::vector<std::string> later_lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (std::string& line : log.messages()) {
    if (!line.starts_with("Initializing ") && !line.starts_with("Running ")) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Every pooled connection of this process to the persistent server was cut by its restart: lend
// them all at once and probe each, so that the broken ones are dropped before the next use.
void drop_broken_connections() {
  const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().persistent_socket());
  redis_utils::ConnectionPool& pool = ri.client().pool();
  std::vector<redis_utils::ConnectionPool::Lease> leases;
  for (int i = 0; i < 64; ++i) {
    leases.push_back(pool.acquire());
    ::freeReplyObject(::redisCommand(leases.back().get(), "PING"));
  }
}

class OcppThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::World::get().reset();
    OCPPConfigHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    BroadcastHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
    OCPPAdapter::instance().configure_adapter(nullptr);
  }

  void set_ocpp(const toolbox::Json& value) {
    config::ConfigHandler::instance().set_config("BASIC", "ocpp", value);
  }

  OcppThread::Options options() {
    return {dcf::testing::RedisPair::get().persistent_socket(), &ca, &ma,
            ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2}};
  }

  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(OcppThreadTest, SwitchedOffItEndsAfterThreeLinesAndALaterStopIsHarmless) {
  set_ocpp(0);
  LogCapture log(NAME);
  ProductThread thread(options(), seen);
  thread.start();
  thread.join();
  thread.stop();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Initializing OcppThreadUnderTest thread with args: () and kwargs: "
                "{'redis_persistent_sock': '" +
                    dcf::testing::RedisPair::get().persistent_socket() +
                    "', 'charger_adapter': <ChargerAdapter>, 'measurer_adapter': "
                    "<MeasurerAdapter>, 'charger_data': ChargerData(model='DC-60')}",
                "Running OcppThreadUnderTest thread", "OCPP disabled. Closing thread",
                "Stopping OcppThreadUnderTest thread", "Cancelling OCPP async tasks ..."}));
  EXPECT_EQ(OCPPAdapter::instance().ocpp_event_loop(), nullptr);
  EXPECT_FALSE(seen->waiting);
}

TEST_F(OcppThreadTest, SwitchedOnItRunsUntilStoppedAndLeavesNoThreadBehind) {
  for (const toolbox::Json& on : {toolbox::Json(1), toolbox::Json(true)}) {
    SCOPED_TRACE(on.dump());
    set_ocpp(on);
    seen = std::make_shared<Seen>();
    const std::size_t threads_before = thread_count();
    LogCapture log(NAME, log::WARNING);
    {
      ProductThread thread(options(), seen);
      thread.start();
      ASSERT_TRUE(
          dcf::testing::wait_until([&] { return seen->waiting && seen->returned_early.load(); }));
      ASSERT_NE(OCPPAdapter::instance().charge_point(), nullptr);
      EXPECT_TRUE(thread.is_alive()) << "a coroutine that returned early ended the wait";
      const std::shared_ptr<OcppLoop> loop = OCPPAdapter::instance().ocpp_event_loop();
      ASSERT_NE(loop, nullptr);
      thread.stop();
      thread.join();
      EXPECT_TRUE(seen->cancelled);
      EXPECT_TRUE(loop->closed());
      EXPECT_EQ(OCPPAdapter::instance().charge_point(), nullptr);
    }
    EXPECT_EQ(later_lines(log),
              (std::vector<std::string>{"Cancelling OCPP async tasks ...", "Async tasks cancelled",
                                        "Stopping OcppThreadUnderTest thread"}));
    EXPECT_EQ(thread_count(), threads_before);
  }
}

TEST_F(OcppThreadTest, AStopBeforeTheStartEndsTheThreadAtOnce) {
  set_ocpp(1);
  LogCapture log(NAME, log::WARNING);
  ProductThread thread(options(), seen);
  thread.stop();
  thread.start();
  thread.join();
  EXPECT_EQ(later_lines(log),
            (std::vector<std::string>{"Cancelling OCPP async tasks ...", "Async tasks cancelled",
                                      "Stopping OcppThreadUnderTest thread"}));
  EXPECT_FALSE(seen->waiting);
}

TEST_F(OcppThreadTest, AFailureEndsTheClientWithoutTheEndLine) {
  enum class Cause { failing_task, charge_point_cannot_be_built, persistent_server_down };
  struct Row {
    const char* name;
    Cause cause;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a task fails", Cause::failing_task, "the smart-charging task broke"},
      {"the charge point cannot be built", Cause::charge_point_cannot_be_built,
       "get_num_connectors failed"},
      // The gate itself cannot be read then: the client ends before it has a loop.
      {"the persistent server is down", Cause::persistent_server_down, "connecting to unix socket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    set_ocpp(1);
    seen = std::make_shared<Seen>();
    LogCapture log(NAME, log::WARNING);
    ::testing::internal::CaptureStderr();
    auto& server = dcf::testing::RedisPair::get().persistent_server();
    {
      ProductThread thread(options(), seen, row.cause == Cause::failing_task);
      if (row.cause == Cause::charge_point_cannot_be_built) {
        ca.throw_on("get_num_connectors");
      }
      if (row.cause == Cause::persistent_server_down) {
        server.stop();
      }
      thread.start();
      thread.join();
      thread.stop();  // the supervisor's stop still works
      if (row.cause == Cause::persistent_server_down) {
        server.start();
        drop_broken_connections();
      }
      ca.clear_throws();
    }
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(stderr_text.find("Exception in thread OcppThreadUnderTest"), std::string::npos)
        << stderr_text;
    EXPECT_NE(stderr_text.find(row.error), std::string::npos) << stderr_text;
    const auto lines = later_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("OCPP client ended: ")) << lines[0];
    EXPECT_EQ(lines[1], "Cancelling OCPP async tasks ...");
    if (row.cause != Cause::persistent_server_down) {
      ASSERT_NE(OCPPAdapter::instance().ocpp_event_loop(), nullptr);
      EXPECT_TRUE(OCPPAdapter::instance().ocpp_event_loop()->closed());
    }
    EXPECT_EQ(OCPPAdapter::instance().charge_point(), nullptr);
  }
}

}  // namespace
}  // namespace dcf::ocpp16
