// The drain loops on the Redis pair and the hub simulator.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "cloudiot/backlog.hpp"
#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::cloudiot::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = toolbox::Json;

class DrainTest : public LinkTest {
 protected:
  // A drain loop running as a task of the link's loop until stopped or ended.
  struct Running {
    asio::cancellation_signal cancel;
    std::future<void> done;
  };

  void SetUp() override {
    connect_all();
    for (const int conn_id : {0, 1}) {
      queues().persistent_ri.delete_(Json(Backlog::key(conn_id)));
    }
    hub.control({"clear"});
  }
  void TearDown() override {
    for (auto& running : loops) {
      stop(*running);
    }
    CloudIoTHandler::setup(std::nullopt);
  }

  Running& start(asio::awaitable<void> drain) {
    auto& running = *loops.emplace_back(std::make_unique<Running>());
    running.done =
        asio::co_spawn(loop.io(), std::move(drain),
                       asio::bind_cancellation_slot(running.cancel.slot(), asio::use_future));
    return running;
  }
  void stop(Running& running) {
    if (running.done.wait_for(0s) != std::future_status::ready) {
      asio::post(loop.io(), [&] { running.cancel.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(running.done.wait_for(20s), std::future_status::ready);
  }
  static void enqueue(int conn_id, const char* id_charge) {
    command::StartChargeCommand({id_charge, *toolbox::fromisoformat("2024-03-05T07:08:09")})
        .enqueue(conn_id);
  }
  // The session ids of the device's messages at the hub, in order, once `count` are there.
  std::vector<std::string> delivered(const std::string& device, std::size_t count) {
    std::vector<std::string> ids;
    for (const auto& message : hub.wait_messages(count, device)) {
      ids.push_back(toolbox::parse_json(message["body"].get<std::string>())["idCharge"]);
    }
    return ids;
  }
  std::int64_t backlog_length(int conn_id) {
    return queues().persistent_ri.llen(Backlog::key(conn_id));
  }
  std::size_t count(int level, const std::string& start) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
      n += line.level == level && line.message.rfind(start, 0) == 0;
    }
    return n;
  }

  std::vector<std::unique_ptr<Running>> loops;
};

TEST_F(DrainTest, BacklogsDrainInOrderOnePerConnectorAndPass) {
  dcf::testing::LogCapture sending("StartChargeCommand");
  CloudIoTHandler::setup(1000);
  const std::int64_t sent = handler.messages_sent();
  enqueue(0, "r1");
  enqueue(0, "r2");
  enqueue(0, "r3");
  enqueue(1, "s1");
  start(handler.process_backlog());
  EXPECT_EQ(delivered(DEVICES[0], 3), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(delivered(DEVICES[1], 1), (std::vector<std::string>{"s1"}));
  ASSERT_TRUE(dcf::testing::wait_until([&] { return handler.messages_sent() == sent + 4; }));
  EXPECT_EQ(backlog_length(0), 0);
  EXPECT_EQ(backlog_length(1), 0);
  EXPECT_TRUE(sending.contains(
      log::INFO, "Sending connector 0 command (" + std::to_string(sent + 1) + "/1000)..."));
  // One per connector and pass: connector 1's one record went out before connector 0's second.
  const auto& lines = sending.messages();
  const auto first_of = [&](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(start, 0) == 0; }) -
           lines.begin();
  };
  EXPECT_LT(first_of("Sending connector 1 command"),
            first_of("Sending connector 0 command (" + std::to_string(sent + 2)));
}

TEST_F(DrainTest, TheCapEndsBothLoopsBeforeTheNextConnector) {
  struct Row {
    const char* name;
    int room;  // messages left under the cap
    std::vector<std::string> at_0;
    std::vector<std::string> at_1;
  };
  const std::vector<Row> rows = {
      {"a cap already reached", 0, {}, {}},
      {"the cap reached by connector 0", 1, {"c0"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    hub.control({"clear"});
    enqueue(0, "c0");
    enqueue(1, "c1");
    CloudIoTHandler::setup(handler.messages_sent() + row.room);
    Running& backlog = start(handler.process_backlog());
    Running& one_shot = start(handler.process_one_shot_commands());
    ASSERT_EQ(backlog.done.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(one_shot.done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count(log::WARNING, "Message cap reached. No more messages will be sent."), 2u);
    EXPECT_EQ(hub.messages(DEVICES[0]).size(), row.at_0.size());
    EXPECT_TRUE(hub.messages(DEVICES[1]).empty());
    EXPECT_EQ(backlog_length(1), 1);
    for (const int conn_id : {0, 1}) {
      queues().persistent_ri.delete_(Json(Backlog::key(conn_id)));
    }
  }
}

TEST_F(DrainTest, StepFaultsAndFalseAnswers) {
  CloudIoTHandler::setup(std::nullopt);
  // A twin patch with nothing new answers false: deleted from the backlog, not counted.
  command::PatchTwinReportedProperties patch;
  run(patch.send(0));
  queues().persistent_ri.rpush(Backlog::key(0),
                               {Json(R"({"class_name": "PatchTwinReportedProperties"})")});
  // Connector 1's backlog is no list: its step fails each pass while connector 0 is served.
  queues().persistent_ri.set(Backlog::key(1), Json("not a list"));
  enqueue(0, "after");
  const std::int64_t sent = handler.messages_sent();
  start(handler.process_backlog());
  EXPECT_EQ(delivered(DEVICES[0], 1), (std::vector<std::string>{"after"}));
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return count(log::ERROR, "Unexpected exception occurred processing connector 1 backlog. ") >= 2;
  }));
  EXPECT_EQ(handler.messages_sent(), sent + 1);
  EXPECT_EQ(backlog_length(0), 0);
  queues().persistent_ri.delete_(Json(Backlog::key(1)));
  enqueue(1, "back");
  EXPECT_EQ(delivered(DEVICES[1], 1), (std::vector<std::string>{"back"}));
}

TEST_F(DrainTest, ADisconnectedConnectorKeepsItsBacklogAndLosesItsOneShotMessages) {
  CloudIoTHandler::setup(std::nullopt);
  run(handler.get_device_client(1).disconnect());
  enqueue(1, "kept");
  start(handler.process_backlog());
  start(handler.process_one_shot_commands());
  command::CrashReportCommand().enqueue(1);
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return count(log::WARNING, "Can't send IoT command since cloud is disconnected") >= 3;
  }));
  EXPECT_EQ(backlog_length(1), 1);
  // Connected again: the backlog goes out; the one-shot message taken meanwhile is gone.
  run(handler.start_cloud());
  EXPECT_EQ(delivered(DEVICES[1], 1), (std::vector<std::string>{"kept"}));
  // The head leaves the backlog once the send has returned, just after the hub has the message.
  EXPECT_TRUE(dcf::testing::wait_until([&] { return backlog_length(1) == 0; }));
}

}  // namespace
}  // namespace dcf::cloudiot::testing
