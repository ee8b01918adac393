#include "src/evse/api/evse_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/api/evse_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::api {
namespace {

using dcf::testing::LogCapture;
using testing::answering;
using testing::response_to;
using testing::ScriptedProcess;
using testing::subscribers;
using testing::wait_for_subscribers;
using toolbox::Json;

class EvseApiTest : public evse::testing::ChargingStoreTest {
 protected:
  // Lines of the API's own logger at `level`.
  std::vector<std::string> lines_at(int level) const {
    std::vector<std::string> out;
    for (const auto& line : cap.lines()) {
      if (line.level == level) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  evse::testing::StoreSocketsSet sockets;
  EvseApi api;
  // After the API, whose logger then has its configured level already.
  LogCapture cap{"EvseApi"};
};

const std::regex TIMED_OUT(
    "Request [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} timed out");
const std::regex NOT_TAKEN(
    "Request [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} not taken: no "
    "charging process listens on connector 0");

// No charging process runs (the station starts, or the process is being started again): the
// request is refused as not taken, a warning; a process that hears it and does not answer is an
// error.
TEST_F(EvseApiTest, NoProcessListeningIsNotTakenAndASilentOneTimesOut) {
  for (auto call :
       {+[](const EvseApi& a) { a.stop_charge(0); }, +[](const EvseApi& a) { a.is_idle(0); }}) {
    try {
      call(api);
      ADD_FAILURE() << "no refusal";
    } catch (const EvseApiException& e) {
      EXPECT_TRUE(std::regex_match(e.what(), NOT_TAKEN)) << e.what();
    }
  }

  cap.clear();
  EXPECT_EQ(api.get_state(0), std::nullopt);
  EXPECT_EQ(lines_at(log::ERROR), std::vector<std::string>{});
  const auto warnings = lines_at(log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(std::regex_match(warnings[0], NOT_TAKEN)) << warnings[0];

  cap.clear();
  EXPECT_FALSE(api.can_reboot(1));
  EXPECT_TRUE(cap.contains(log::DEBUG, "can_reboot returns: False"));

  cap.clear();
  {
    ScriptedProcess silent(0, [](const Json&, const ScriptedProcess::Publish&) {});
    EXPECT_EQ(api.get_state(0), std::nullopt);
  }
  const auto errors = lines_at(log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(errors[0], TIMED_OUT)) << errors[0];
}

// The station's processes start together: a request sent before the charging process has opened
// its command channel is heard once it has.
TEST_F(EvseApiTest, AProcessThatListensAfterTheRequestIsSentAnswersIt) {
  const auto asking = [] {
    const std::string reply = dcf::testing::RedisPair::get().volatile_server().command(
        {"PUBSUB", "CHANNELS", "evse_command_res-0:*"});
    return reply.rfind("*0", 0) != 0;
  };
  std::optional<std::string> state;
  std::thread caller([&] { state = api.get_state(0); });
  const bool asked = dcf::testing::wait_until(asking);
  {
    std::optional<ScriptedProcess> process;
    if (asked) {
      process.emplace(0, answering(nullptr, "TIdle"));
    }
    caller.join();
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(state, "TIdle");
  EXPECT_EQ(lines_at(log::WARNING), std::vector<std::string>{});
  EXPECT_EQ(lines_at(log::ERROR), std::vector<std::string>{});
}

TEST_F(EvseApiTest, AnswersByState) {
  struct Case {
    Json data;
    std::optional<std::string> state;
    bool can_reboot;
  };
  const Case cases[] = {
      {"TIdle", "TIdle", true},       {"T25", "T25", true}, {"T34", "T34", true},
      {"T17", "T17", false},          {"T0", "T0", false},  {"NoneType", "NoneType", false},
      {nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    ScriptedProcess process(0, answering(nullptr, c.data));
    EXPECT_EQ(api.get_state(0), c.state);
    EXPECT_EQ(api.can_reboot(0), c.can_reboot);
  }
}

TEST_F(EvseApiTest, ErrorAnswers) {
  struct Case {
    Json error;
    std::optional<std::string> exception;  // none: the data comes back
  };
  const Case cases[] = {
      {"Unexpected exception. boom", "Error processing evse command. Unexpected exception. boom"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.dump());
    ScriptedProcess process(0, answering(c.error, true));
    cap.clear();
    if (c.exception) {
      for (auto call :
           {+[](const EvseApi& a) { a.stop_charge(0); }, +[](const EvseApi& a) { a.is_idle(0); }}) {
        try {
          call(api);
          ADD_FAILURE() << "no error";
        } catch (const EvseApiException& e) {
          EXPECT_EQ(e.what(), *c.exception);
        }
      }
      EXPECT_EQ(lines_at(log::ERROR), (std::vector<std::string>{*c.exception, *c.exception}));
      EXPECT_EQ(api.get_state(0), std::nullopt);
      EXPECT_FALSE(api.can_reboot(0));
    } else {
      EXPECT_EQ(api.stop_charge(0), true);
      EXPECT_EQ(api.is_idle(0), true);
    }
  }
}

TEST_F(EvseApiTest, NullDataAndMalformedAnswers) {
  {
    ScriptedProcess process(0, answering(nullptr, nullptr));
    EXPECT_TRUE(api.is_idle(0).is_null());
    EXPECT_TRUE(api.stop_charge(0).is_null());
    EXPECT_FALSE(api.can_reboot(0));
  }
  // Answers that are no response record: the caller gets a plain error, get_state logs it.
  for (auto make : {+[](const Json&) { return Json("text"); },
                    +[](const Json& r) {
                      return Json{{"uuid", r["uuid"]}};
                    },
                    +[](const Json& r) {
                      return Json{{"uuid", r["uuid"]}, {"response", 5}};
                    }}) {
    ScriptedProcess process(0,
                            [make](const Json& request, const ScriptedProcess::Publish& publish) {
                              publish(request, make(request));
                            });
    EXPECT_THROW(api.stop_charge(0), dcf::ValueError);
    cap.clear();
    EXPECT_EQ(api.get_state(0), std::nullopt);
    const auto errors = lines_at(log::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("get_state error. Malformed answer to request "));
  }
}

TEST_F(EvseApiTest, ForeignMessagesDuringTheWaitAreSkipped) {
  const auto& ri = evse::testing::volatile_server();
  redis_utils::PubSub pubsub = ri.pubsub({});
  ri.subscribe_to_channel("evse_command_res-0:mine", pubsub);
  ri.subscribe_to_channel("evse_command_res-0:other", pubsub);
  ASSERT_TRUE(wait_for_subscribers("evse_command_res-0:other", 1));
  ri.publish("evse_command_res-0:other", Json("not mine"));
  ri.publish("evse_command_res-0:mine", Json("mine"));

  const auto answer = api._await_answer(pubsub, "evse_command_res-0:mine");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, "mine");
  EXPECT_EQ(
      lines_at(log::WARNING),
      (std::vector<std::string>{"Got unexpected message in channel 'evse_command_res-0:mine': "
                                "{'type': 'message', 'channel': 'evse_command_res-0:other', "
                                "'data': 'not mine'}"}));

  // Only foreign messages: the wait ends at its deadline without an answer.
  ri.publish("evse_command_res-0:other", Json("late"));
  EXPECT_FALSE(api._await_answer(pubsub, "evse_command_res-0:mine"));
}

TEST_F(EvseApiTest, TwoRequestsInFlightEachGetTheirOwnAnswer) {
  // The process holds the first request until the second arrives, then answers both, the later
  // one first; each answer carries its request's uuid as data.
  std::mutex mutex;
  std::vector<Json> held;
  ScriptedProcess process(0, [&](const Json& request, const ScriptedProcess::Publish& publish) {
    std::lock_guard hold(mutex);
    held.push_back(request);
    if (held.size() == 2) {
      publish(held[1], response_to(held[1], nullptr, held[1]["uuid"]));
      publish(held[0], response_to(held[0], nullptr, held[0]["uuid"]));
      held.clear();
    }
  });
  std::string got[2];
  std::string sent[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      const GetChargerState command;
      sent[i] = command.uuid();
      // A failure is the test's, not the end of the test program.
      try {
        got[i] = api._process_evse_command(command, 0).get<std::string>();
      } catch (const std::exception& e) {
        got[i] = e.what();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(got[0], sent[0]);
  EXPECT_EQ(got[1], sent[1]);
  EXPECT_NE(sent[0], sent[1]);
}

TEST_F(EvseApiTest, AnAnswerAfterItsTimeOutReachesNoLaterRequest) {
  // The stop is answered only once its requester has stopped listening.
  ScriptedProcess process(0, [](const Json& request, const ScriptedProcess::Publish& publish) {
    if (request["class"] == "StopCommand") {
      wait_for_subscribers("evse_command_res-0:" + request["uuid"].get<std::string>(), 0);
      publish(request, response_to(request, nullptr, "late"));
    } else {
      publish(request, response_to(request, nullptr, "T25"));
    }
  });
  EXPECT_THROW(api.stop_charge(0), EvseApiException);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api.get_state(0), "T25");
  }
  EXPECT_EQ(lines_at(log::WARNING), std::vector<std::string>{});
}

TEST_F(EvseApiTest, NoSubscriptionIsLeftBehind) {
  auto exchange = [&] {
    const IsIdle command;
    try {
      api._process_evse_command(command, 0);
    } catch (const EvseApiException&) {
    }
    return "evse_command_res-0:" + command.uuid();
  };
  std::vector<std::string> channels;
  channels.push_back(exchange());  // nobody answers: timed out
  {
    ScriptedProcess process(0, answering(nullptr, true));
    channels.push_back(exchange());
  }
  {
    ScriptedProcess process(0, answering("Unexpected exception. boom", nullptr));
    channels.push_back(exchange());
  }
  for (const std::string& channel : channels) {
    EXPECT_TRUE(wait_for_subscribers(channel, 0)) << channel;
    EXPECT_TRUE(cap.contains(log::DEBUG, "Unsubscribing from channel " + channel)) << channel;
  }
}

TEST_F(EvseApiTest, MeasuresAndLiveRecord) {
  SoftwareMeter(0).update_measures(30.0, 400.0);  // 12000 W, 10 A per phase
  const Json phases_w = {{"L1", 12000.0}, {"L2", 12000.0}, {"L3", 12000.0}};
  const Json phases_kw = {{"L1", 12.0}, {"L2", 12.0}, {"L3", 12.0}};
  const Json voltage = {{"L1", 400.0}, {"L2", 400.0}, {"L3", 400.0}};
  const Json intensity = {{"L1", 10.0}, {"L2", 10.0}, {"L3", 10.0}};
  struct Case {
    bool kw;
    bool total;
    Json power;
  };
  const Case cases[] = {{false, false, phases_w},
                        {true, false, phases_kw},
                        {false, true, 12000.0},
                        {true, true, 12.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kw) + std::to_string(c.total));
    const Json measures = api.get_measures(0, c.kw, c.total);
    EXPECT_EQ(measures, (Json{{"power", c.power}, {"voltage", voltage}, {"intensity", intensity}}));
    EXPECT_EQ(measures.begin().key(), "power");
  }
  EXPECT_EQ(api.get_measures(1),
            (Json{{"power", Json{{"L1", 0.0}, {"L2", 0.0}, {"L3", 0.0}}},
                  {"voltage", Json{{"L1", 0.0}, {"L2", 0.0}, {"L3", 0.0}}},
                  {"intensity", Json{{"L1", 0.0}, {"L2", 0.0}, {"L3", 0.0}}}}));

  EXPECT_TRUE(api.get_cp_state(0).is_null());
  evse::testing::volatile_server().hset(Charge::get_redis_key(0), "cp_state", Json(2));
  EXPECT_EQ(api.get_cp_state(0), 2);
  EXPECT_EQ(api.get_current_charge_data(0), (Json{{"cp_state", 2}, {"elapsed", 0.0}}));
}

// Extensions for the registry: one that counts its builds, one whose constructor fails.
std::atomic<int> builds{0};
struct Counted : EvseApiExtension {
  static constexpr std::string_view NAME = "Counted";
  Counted(EvseApi& api, log::Logger& logger) : api(api), logger(logger) { ++builds; }
  EvseApi& api;
  log::Logger& logger;
};
struct Failing : EvseApiExtension {
  static constexpr std::string_view NAME = "Failing";
  Failing(EvseApi&, log::Logger&) { throw std::runtime_error("no"); }
};

TEST_F(EvseApiTest, ExtensionRegistry) {
  builds = 0;
  api.register_extension<Counted>();
  EvseApiExtension* first = api.get_extension("Counted");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&static_cast<Counted*>(first)->api, &api);
  EXPECT_EQ(&static_cast<Counted*>(first)->logger, &api.logger());
  EXPECT_TRUE(cap.contains(log::INFO, "Extension 'Counted' registered"));

  api.register_extension<Counted>();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(api.get_extension("Counted"), first);
  EXPECT_EQ(lines_at(log::WARNING),
            (std::vector<std::string>{"Extension 'Counted' is already registered"}));

  EXPECT_THROW(api.register_extension<Failing>(), std::runtime_error);
  EXPECT_EQ(api.get_extension("Failing"), nullptr);
  EXPECT_EQ(api.get_extension("Never"), nullptr);
}

}  // namespace
}  // namespace dcf::evse::api
