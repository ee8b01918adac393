#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "src/evse/api/evse_api.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/api/evse_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/codec.hpp"

namespace dcf::evse {
namespace {

using api::EvseApi;
using api::EvseApiException;
using dcf::testing::LogCapture;
using toolbox::Json;

class CommandProtocolTest : public testing::EvseProcessTest {
 protected:
  // A subscription to the answer channel of `uuid` on connector `conn_id`, confirmed.
  redis_utils::PubSub answers(const std::string& uuid, int conn_id = 0) {
    const std::string channel = "evse_command_res-" + std::to_string(conn_id) + ":" + uuid;
    redis_utils::PubSub sub = ri().pubsub({});
    ri().subscribe_to_channel(channel, sub);
    EXPECT_TRUE(api::testing::wait_for_subscribers(channel, 1));
    return sub;
  }
  // The next message of the subscription, decoded; null when none comes within 10 s.
  static Json next(redis_utils::PubSub& sub) {
    for (int i = 0; i < 100; ++i) {
      if (auto message = sub.get_message(0.1); message && message->type == "message") {
        return toolbox::convert_str_to_type(message->data);
      }
    }
    return nullptr;
  }
  // Whether a published message has arrived on the subscription by now.
  static bool published_yet(redis_utils::PubSub& sub) {
    while (auto message = sub.get_message(0)) {
      if (message->type == "message") {
        return true;
      }
    }
    return false;
  }
  void request(const Json& msg, int conn_id = 0) {
    ri().publish("evse_command_req-" + std::to_string(conn_id), msg);
  }
  static const redis_utils::RedisInterface& ri() { return testing::volatile_server(); }

  testing::StoreSocketsSet sockets;
  EvseApi api;
};

TEST_F(CommandProtocolTest, EveryCommandInEachState) {
  const auto evse = make_evse(0);
  struct Case {
    const char* state;
    bool charge_started;
    bool idle;
    bool can_reboot;
    Json stop;  // the stop's answer; null: refused with "Nothing to stop in state <state>"
    std::vector<std::string> module_calls;
  };
  const std::vector<std::string> stop_call{"stop_ongoing_charge()"};
  for (const Case& c :
       {Case{"TIdle", false, true, true, nullptr, {}},
        Case{"T3", false, false, false, "Session stopped before charging", {}},
        Case{"T10", true, false, false, "Charge stopping", stop_call},
        Case{"T17", false, false, false, nullptr, {}}, Case{"T25", false, false, true, nullptr, {}},
        Case{"T34", false, false, true, nullptr, {}}}) {
    SCOPED_TRACE(c.state);
    EvseCommandAccess::flags(*evse).charge_started(c.charge_started);
    const pid_t child = serve(*evse, c.state);
    clear_module_calls();
    if (c.stop.is_null()) {
      try {
        api.stop_charge(0);
        ADD_FAILURE() << "a stop with nothing to stop was answered as done";
      } catch (const EvseApiException& e) {
        EXPECT_EQ(e.what(), "Error processing evse command. Nothing to stop in state " +
                                std::string(c.state));
      }
    } else {
      EXPECT_EQ(api.stop_charge(0), c.stop);
    }
    EXPECT_EQ(module_calls(), c.module_calls);
    EXPECT_EQ(api.get_state(0), c.state);
    EXPECT_EQ(api.is_idle(0), c.idle);
    EXPECT_EQ(api.can_reboot(0), c.can_reboot);
    EXPECT_EQ(stop(child), 0);
  }
}

TEST_F(CommandProtocolTest, AnswerEchoesTheRequestAndAppendsTheOutcome) {
  const auto evse = make_evse(0);
  serve(*evse, "T25");
  auto sub = answers("u-1");
  // Hours old, members besides the three, and a "response" of its own in the middle.
  const Json msg = {{"extra", {1, "two"}}, {"class", "GetChargerState"},
                    {"response", "mine"},  {"timestamp", 1600000000.125},
                    {"uuid", "u-1"},       {"last", nullptr}};
  request(msg);
  const Json answer = next(sub);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"extra", "class", "timestamp", "uuid", "last", "response"}));
  for (const char* key : {"extra", "class", "timestamp", "uuid", "last"}) {
    EXPECT_EQ(answer[key], msg[key]) << key;
  }
  const Json& outcome = answer["response"];
  EXPECT_EQ(outcome["error"], nullptr);
  EXPECT_TRUE(outcome["timestamp"].is_number_float());
  EXPECT_GT(outcome["timestamp"].get<double>(), 1600000000.125 + 3600);
  EXPECT_EQ(outcome["data"], "T25");
  EXPECT_EQ(outcome.begin().key(), "error");
  EXPECT_EQ(outcome.size(), 3u);

  // Two requests with one uuid: two answers on the one channel.
  request({{"class", "IsIdle"}, {"timestamp", 1.0}, {"uuid", "u-1"}});
  request({{"class", "IsIdle"}, {"timestamp", 2.0}, {"uuid", "u-1"}});
  const Json first = next(sub);
  const Json second = next(sub);
  EXPECT_EQ(first["timestamp"], 1.0);
  EXPECT_EQ(second["timestamp"], 2.0);
  EXPECT_EQ(first["response"]["data"], false);
  EXPECT_EQ(second["response"]["data"], false);
}

TEST_F(CommandProtocolTest, RequestsThatCannotBeRebuiltGetNoAnswer) {
  const auto evse = make_evse(0);
  serve(*evse, "TIdle");
  auto sub = answers("u-2");
  const Json bad[] = {
      {{"class", "EvseCommand"}, {"timestamp", 1.0}, {"uuid", "u-2"}},
      {{"class", "Reboot"}, {"timestamp", 1.0}, {"uuid", "u-2"}},
      {{"class", 5}, {"timestamp", 1.0}, {"uuid", "u-2"}},
      {{"timestamp", 1.0}, {"uuid", "u-2"}},
      {{"class", "IsIdle"}, {"uuid", "u-2"}},
      {{"class", "IsIdle"}, {"timestamp", 1.0}},
      {{"class", "IsIdle"}, {"timestamp", "yesterday"}, {"uuid", "u-2"}},
      {{"class", "IsIdle"}, {"timestamp", 1.0}, {"uuid", 2}},
      Json::array({"IsIdle", 1.0, "u-2"}),
      "u-2",
      7,
  };
  for (const Json& msg : bad) {
    request(msg);
  }
  ri().publish("evse_command_req-0", Json("{not json"));
  // Answered in order: the first answer is the good request's.
  request({{"class", "IsIdle"}, {"timestamp", 1.0}, {"uuid", "u-2"}, {"good", true}});
  const Json answer = next(sub);
  EXPECT_EQ(answer["good"], true) << answer.dump();
  EXPECT_EQ(answer["response"]["data"], true);
}

TEST_F(CommandProtocolTest, StopWhoseDriverCallFailsIsAnErrorAnswer) {
  const auto evse = make_evse(0);
  calls.fail("stop_ongoing_charge(", std::make_exception_ptr(std::runtime_error("module gone")));
  EvseCommandAccess::flags(*evse).charge_started(true);
  serve(*evse, "T10");
  try {
    api.stop_charge(0);
    ADD_FAILURE() << "the failed stop was answered as done";
  } catch (const EvseApiException& e) {
    EXPECT_STREQ(e.what(), "Error processing evse command. Unexpected exception. module gone");
  }
  auto sub = answers("u-3");
  request({{"class", "StopCommand"}, {"timestamp", 1.0}, {"uuid", "u-3"}});
  const Json outcome = next(sub)["response"];
  EXPECT_EQ(outcome["error"], "Unexpected exception. module gone");
  EXPECT_EQ(outcome["data"], nullptr);
  // The queries of the same process are unaffected.
  EXPECT_EQ(api.get_state(0), "T10");
}

TEST_F(CommandProtocolTest, OnlyTheConnectorsOwnProcessAnswers) {
  const auto evse = make_evse(0);
  serve(*evse, "TIdle");
  auto sub0 = answers("u-4", 0);
  auto sub1 = answers("u-4", 1);
  request({{"class", "IsIdle"}, {"timestamp", 1.0}, {"uuid", "u-4"}}, 1);
  EXPECT_EQ(api.get_state(1), std::nullopt);  // the answer the other request would have had
  request({{"class", "IsIdle"}, {"timestamp", 1.0}, {"uuid", "u-4"}}, 0);
  EXPECT_EQ(next(sub0)["response"]["data"], true);
  EXPECT_FALSE(published_yet(sub1));
}

// The work runs in the caller; the lines of the process and of the command.
TEST_F(CommandProtocolTest, LinesOfOneCommand) {
  const auto evse = make_evse(0);
  EvseCommandAccess::set_state(*evse, "T10");
  EvseCommandAccess::flags(*evse).charge_started(true);
  calls.fail("stop_ongoing_charge(", std::make_exception_ptr(std::runtime_error("module gone")));
  log::LogHandler::instance().get_logger("StopCommand");  // its configured level before the capture
  const LogCapture process("Evse-0");
  const LogCapture command("StopCommand");
  EvseCommandAccess::process_command(
      *evse, {{"class", "StopCommand"}, {"timestamp", 1.5}, {"uuid", "u-5"}});
  EXPECT_EQ(process.messages(),
            (std::vector<std::string>{
                "Processing command {'class': 'StopCommand', 'timestamp': 1.5, 'uuid': 'u-5'}",
                "Evse received command: StopCommand(uuid='u-5', timestamp=1.5)"}));
  const auto lines = command.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Executing command ...");
  EXPECT_EQ(lines[1].level, log::ERROR);
  EXPECT_THAT(lines[1].message, ::testing::StartsWith("Unexpected exception. module gone"));
  EXPECT_EQ(lines[2].message, "Response: None");
}

TEST_F(CommandProtocolTest, EachConnectorRegistersItsRebootCheck) {
  const size_t before = system::Reboot::reboot_checks().size();
  const auto evse0 = make_evse(0);
  const auto evse1 = make_evse(1);
  const auto checks = system::Reboot::reboot_checks();
  ASSERT_EQ(checks.size(), before + 2);
  for (int conn_id : {0, 1}) {
    const system::RebootCheck& check = checks[before + conn_id];
    EXPECT_EQ(check.name, "can_reboot");
    EXPECT_EQ(check.args, Json::array());
    EXPECT_EQ(check.kwargs, (Json{{"conn_id", conn_id}}));
  }
  // Before their processes answer, both refuse; then both allow.
  EXPECT_FALSE(checks[before].check());
  EXPECT_FALSE(checks[before + 1].check());
  serve(*evse0, "TIdle");
  serve(*evse1, "T34");
  EXPECT_TRUE(checks[before].check());
  EXPECT_TRUE(checks[before + 1].check());
}

}  // namespace
}  // namespace dcf::evse
