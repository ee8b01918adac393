// The persistent backlog on the Redis pair.
#include "cloudiot/backlog.hpp"

#include <gtest/gtest.h>

#include "cloudiot/command/charge_commands.hpp"
#include "redis_utils/errors.hpp"
#include "tests/cloudiot/queues.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {
namespace {

using command::StartChargeCommand;

class BacklogTest : public ::testing::Test {
 protected:
  void SetUp() override { world.reset(); }

  static std::unique_ptr<StartChargeCommand> start(const std::string& id) {
    return std::make_unique<StartChargeCommand>(
        command::StartChargeArgs{id, *toolbox::fromisoformat("2024-03-05T07:08:09")});
  }
  static std::string id_of(const command::CommandBase* c) {
    return c == nullptr ? "none" : toolbox::parse_json(c->get_arg_dict())["id_charge"];
  }

  config::testing::World& world = testing::queues();  // before the first instance
  Backlog& backlog = Backlog::instance();
  redis_utils::RedisInterface persistent{dcf::testing::RedisPair::get().persistent_socket()};
  dcf::testing::LogCapture log{"Backlog"};
};

TEST_F(BacklogTest, AnEmptyOrMissingListGivesNothing) {
  EXPECT_EQ(backlog.read(0), nullptr);
  EXPECT_TRUE(log.contains(log::DEBUG, "There are no commands to process"));
  backlog.delete_(0);
  EXPECT_EQ(persistent.exists({"cloud_iot-0:backlog"}), 0);
}

TEST_F(BacklogTest, ReadTakesTheHeadWithoutRemovingItAndDeleteRemovesIt) {
  backlog.write(*start("A"), 0);
  backlog.write(*start("B"), 0);
  EXPECT_EQ(id_of(backlog.read(0).get()), "A");
  EXPECT_EQ(id_of(backlog.read(0).get()), "A");
  backlog.delete_(0);
  EXPECT_EQ(id_of(backlog.read(0).get()), "B");
  backlog.delete_(0);
  EXPECT_EQ(persistent.exists({"cloud_iot-0:backlog"}), 0);
}

TEST_F(BacklogTest, AnUnreadableHeadIsDroppedWithOneLineAndTheNextIsRead) {
  const char* heads[] = {
      "not json",
      "[1, 2]",
      R"({"id_charge": "x"})",
      R"({"class_name": "Nope"})",
      R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05T07:08:09", "id_charge": "x"})",
      R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09", "id_charge": "x", "conn_id": 0})",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    log.clear();
    persistent.rpush("cloud_iot-0:backlog", {toolbox::Json(head)});
    backlog.write(*start("next"), 0);
    EXPECT_EQ(backlog.read(0), nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::ERROR);
    const std::string expected = "Failed to instantiate command from data: " +
                                 toolbox::py_repr(toolbox::Json::array({head})) + ". ";
    EXPECT_EQ(lines[0].message.rfind(expected, 0), 0u) << lines[0].message;
    EXPECT_EQ(id_of(backlog.read(0).get()), "next");
    backlog.delete_(0);
  }
}

TEST_F(BacklogTest, ConnectorsAreKeptApart) {
  backlog.write(*start("zero"), 0);
  backlog.write(*start("one"), 1);
  EXPECT_EQ(persistent.llen("cloud_iot-0:backlog"), 1);
  EXPECT_EQ(persistent.llen("cloud_iot-1:backlog"), 1);
  backlog.delete_(1);
  EXPECT_EQ(id_of(backlog.read(0).get()), "zero");
  EXPECT_EQ(backlog.read(1), nullptr);
}

TEST_F(BacklogTest, RecordsWrittenBeforeARestartOfThePersistentServerAreReadAfterIt) {
  for (const char* id : {"first", "second", "third"}) {
    backlog.write(*start(id), 0);
  }
  dcf::testing::RedisPair::get().persistent_server().restart();
  for (const char* id : {"first", "second", "third"}) {
    EXPECT_EQ(id_of(backlog.read(0).get()), id);
    backlog.delete_(0);
  }
  EXPECT_EQ(backlog.read(0), nullptr);
}

// A record that a producer may have queued before it ended goes once per id and connector; a
// server that refuses the write keeps no mark of it, so that the next try goes.
TEST_F(BacklogTest, AWriteOnceGoesOncePerIdAndARefusedOneLeavesNoMark) {
  EXPECT_TRUE(backlog.write_once(*start("A"), 0, "session-a"));
  EXPECT_FALSE(backlog.write_once(*start("A"), 0, "session-a"));
  EXPECT_TRUE(backlog.write_once(*start("A"), 1, "session-a"));
  EXPECT_TRUE(backlog.write_once(*start("B"), 0, "session-b"));
  EXPECT_EQ(persistent.llen("cloud_iot-0:backlog"), 2);
  EXPECT_EQ(persistent.llen("cloud_iot-1:backlog"), 1);
  EXPECT_GT(persistent.client().command({"TTL", "cloud_iot-0:once:session-a"})->integer, 0);

  persistent.client().command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  persistent.client().command({"CONFIG", "SET", "maxmemory", "1"});
  struct Mended {
    redis_utils::RedisInterface& persistent;
    ~Mended() { persistent.client().command({"CONFIG", "SET", "maxmemory", "0"}); }
  } mended{persistent};
  EXPECT_THROW(backlog.write_once(*start("C"), 0, "session-c"), redis_utils::ResponseError);
  persistent.client().command({"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_TRUE(backlog.write_once(*start("C"), 0, "session-c"));
  EXPECT_EQ(persistent.llen("cloud_iot-0:backlog"), 3);
}

}  // namespace
}  // namespace dcf::cloudiot
