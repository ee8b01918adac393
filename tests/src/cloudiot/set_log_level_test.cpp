// "set_log_level" on the process's real log handler and the store.
#include "src/cloudiot/direct_methods/set_log_level.hpp"

#include "log/log_handler.hpp"
#include "redis_utils/pubsub.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::testing::LogCapture;

class SetLogLevel : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved = log::LogHandler::log_level_cfg();
    log::LogHandler::instance().set_log_level_cfg(
        {.default_level = log::INFO, .loggers = {{{"SpiAdapter", log::CRITICAL}}}});
  }
  void TearDown() override { log::LogHandler::instance().set_log_level_cfg(saved); }

  std::string stored_text() const {
    const Json text =
        world.persistent_ri.get("cfg:BASIC.log_level", {.silent = true, .conversion = false});
    return text.is_string() ? text.get<std::string>() : "<none>";
  }
  static int level_of(const char* name) {
    return log::LogHandler::instance().get_logger(name).level();
  }

  log::LogLevelConfig saved;
  SetLogLevelMethodHandler handler;
};

TEST_F(SetLogLevel, AppliedAtOnceAndStoredOnlyWithPersist) {
  log::Logger& other = log::LogHandler::instance().get_logger("SomeStationPart");
  const std::string before = stored_text();
  ASSERT_FALSE(other.is_enabled_for(log::DEBUG));
  ASSERT_EQ(level_of("SpiAdapter"), log::CRITICAL);

  for (const Json& payload : {Json::parse(R"({"log_level": {"default": 10}})"),
                              Json::parse(R"({"log_level": {"default": 10}, "persist": false})"),
                              Json::parse(R"({"log_level": {"default": 10}, "persist": "no"})")}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(handler.execute(payload, 0), Json::parse(R"({"payload": "OK", "status": 200})"));
    EXPECT_TRUE(other.is_enabled_for(log::DEBUG));
    EXPECT_EQ(level_of("SpiAdapter"), log::DEBUG);  // listed before, now under the default
    EXPECT_EQ(stored_text(), before);
  }

  // With "persist": the loaded object byte for byte, announced on the persistent server.
  redis_utils::PubSub changes = world.persistent_ri.subscribe_to_channel("cfg_change");
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    world.persistent_ri.publish("cfg_change", std::string("ready"));
    const auto message = changes.get_message(0.1);
    return message && message->data == "ready";
  }));
  const Json payload =
      Json::parse(R"({"log_level": {"loggers": [{"name": "A", "level": 40}], "default": 30},
                      "persist": "yes"})");
  EXPECT_EQ(handler.execute(payload, 1)["status"], 200);
  // The loaded object: its members in the schema's order.
  EXPECT_EQ(stored_text(), R"({"default": 30, "loggers": [{"name": "A", "level": 40}]})");
  EXPECT_EQ(level_of("A"), log::ERROR);
  EXPECT_FALSE(other.is_enabled_for(log::INFO));
  std::optional<redis_utils::Message> notice;
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    notice = changes.get_message(0.1);
    return notice && notice->type == "message" && notice->data != "ready";
  }));
  const Json announced = toolbox::parse_json(notice->data);
  EXPECT_EQ(announced["section"], "BASIC");
  EXPECT_EQ(announced["pty"], "log_level");

  EXPECT_EQ(handler.execute(Json::parse(R"({"log_level": {"default": 10}, "persist": true})"), 0),
            Json::parse(R"({"payload": "OK", "status": 200})"));
  EXPECT_EQ(stored_text(), R"({"default": 10})");
}

TEST_F(SetLogLevel, LevelsAConfigurationLeavesOpen) {
  LogCapture log("SetLogLevelMethodHandler", log::WARNING);
  EXPECT_EQ(handler.execute(Json::parse(R"({"log_level": {"loggers": [{"name": "B"},
                                          {"name": "C", "level": 10}]}})"),
                            0)["status"],
            200);
  EXPECT_EQ(level_of("SomeStationPart"), log::INFO);
  EXPECT_EQ(level_of("C"), log::DEBUG);
  EXPECT_EQ(level_of("B"), log::INFO);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Log level configuration without 'default': using 20",
                                "Log level entry without 'name' or 'level' skipped: {'name': 'B'}",
                            }));
}

TEST_F(SetLogLevel, RefusedPayloadsApplyAndStoreNothing) {
  const struct {
    const char* payload;
    const char* messages;
  } cases[] = {
      {R"({"log_level": {}})",
       R"({'log_level': {'_schema': ["Either 'default' or 'loggers' should be set."]}})"},
      {R"({"persist": true})", R"({'log_level': ['Missing data for required field.']})"},
      {R"({"log_level": null})", R"({'log_level': ['Field may not be null.']})"},
      {R"({"log_level": {"default": 51}})",
       R"({'log_level': {'default': ['Must be greater than or equal to 0 and less than or equal to 50.']}})"},
      {R"({"log_level": {"loggers": [{"name": "A", "level": -1}]}})",
       R"({'log_level': {'loggers': {'0': {'level': ['Must be greater than or equal to 0 and less than or equal to 50.']}}}})"},
      {R"({"log_level": {"default": 10}, "level": 10})", R"({'level': ['Unknown field.']})"},
      {R"({"log_level": {"default": 10, "x": 1}})", R"({'log_level': {'x': ['Unknown field.']}})"},
      {R"({"log_level": {"default": 10}, "persist": "maybe"})",
       R"({'persist': ['Not a valid boolean.']})"},
  };
  const std::string before = stored_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture log("SetLogLevelMethodHandler");
    EXPECT_EQ(handler.execute(Json::parse(c.payload), 0),
              Json({{"payload", c.messages}, {"status", 400}}));
    EXPECT_EQ(level_of("SpiAdapter"), log::CRITICAL);
    EXPECT_EQ(stored_text(), before);
    EXPECT_TRUE(log.contains(log::ERROR, std::string("Validation error. ") + c.messages));
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
