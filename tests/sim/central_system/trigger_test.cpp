// Calls that the central system sends on its own when a frame of the charge point matches.
#include <gtest/gtest.h>

#include <thread>

#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/record_helpers.hpp"
#include "tests/sim/central_system/ws_client.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

// The next message, which must be a call of that action: its unique id and payload.
std::pair<std::string, Json> expect_call(WsClient& client, const std::string& action) {
  const std::optional<std::string> text = client.receive();
  if (!text) {
    ADD_FAILURE() << "no " << action;
    return {"", nullptr};
  }
  const Json frame = parse_json(*text);
  EXPECT_EQ(frame[0], 2) << *text;
  EXPECT_EQ(frame[2], action) << *text;
  return {frame[1].get<std::string>(), frame[3]};
}

std::vector<Json> events_of(const std::vector<Json>& record, const std::string& kind) {
  std::vector<Json> found;
  for (const Json& event : record) {
    if (event["event"] == kind) {
      found.push_back(event);
    }
  }
  return found;
}

TEST(CentralSystemTriggers, SendsCallsWhenACallOrAnAnswerOfTheChargePointMatches) {
  ScriptedCentralSystem cs(parse_json(R"({
    "on": [
      {"when": {"action": "StatusNotification",
                "payload": {"connectorId": 1, "status": "Preparing"}},
       "call": "RemoteStartTransaction",
       "payload": {"connectorId": 1, "idTag": "TAG1", "at": "${now}"}, "once": true},
      {"when": {"answer_to": "RemoteStartTransaction", "payload": {"status": "Rejected"}},
       "call": "ReserveNow", "payload": {"expiryDate": "${now+3600}"}},
      {"when": {"action": "StartTransaction"}, "call": "RemoteStopTransaction",
       "payload": {"transactionId": "${transaction_id}"}, "delay_s": 1},
      {"when": {"action": "Heartbeat"}, "call": "GetCompositeSchedule",
       "payload": {"transactionId": "${transaction_id}"}}
    ]
  })"));
  WsClient client(cs.port(), "/CP_1");
  // Neither another connector nor another status matches; the match is answered first.
  client.send(R"([2,"s0","StatusNotification",{"connectorId":2,"status":"Preparing"}])");
  client.send(R"([2,"s1","StatusNotification",{"connectorId":1,"status":"Available"}])");
  client.send(
      R"([2,"s2","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Preparing"}])");
  for (const char* id : {"s0", "s1", "s2"}) {
    EXPECT_EQ(client.receive(), std::string(R"([3,")") + id + R"(",{}])");
  }
  auto [start_id, start] = expect_call(client, "RemoteStartTransaction");
  EXPECT_EQ(start["idTag"], "TAG1");
  EXPECT_TRUE(start["at"].get<std::string>().ends_with("Z")) << start;
  // An answer that does not match sends nothing; once-only fired once.
  client.send(R"([3,")" + start_id + R"(",{"status":"Accepted"}])");
  client.send(
      R"([2,"s3","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Preparing"}])");
  EXPECT_EQ(client.receive(), R"([3,"s3",{}])");
  // No transaction yet: the call that needs its id is left out.
  client.send(R"([2,"h1","Heartbeat",{}])");
  ASSERT_TRUE(client.receive());
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return events_of(r, "trigger").size() == 2; }));
  EXPECT_EQ(events_of(cs.record(), "trigger")[1]["skipped"], "no transaction id given yet");

  client.send(
      R"([2,"t1","StartTransaction",{"connectorId":1,"idTag":"TAG1","meterStart":0,"timestamp":"2024-05-01T12:00:00Z"}])");
  const Json started = parse_json(client.receive().value_or("[]"));
  ASSERT_EQ(started.size(), 3u);
  const Json id = started[2]["transactionId"];
  auto [stop_id, stop] = expect_call(client, "RemoteStopTransaction");
  EXPECT_EQ(stop, Json({{"transactionId", id}}));
  // A rejection matches the answer's pattern: a call of a control command counts too.
  const std::string reserve_unique = "r-1";
  std::thread remote([&] {
    try {
      cs.call("RemoteStartTransaction", {{"idTag", "X"}}, {.unique_id = reserve_unique});
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  });
  auto [remote_id, remote_payload] = expect_call(client, "RemoteStartTransaction");
  client.send(R"([3,")" + remote_id + R"(",{"status":"Rejected"}])");
  remote.join();
  auto [reserve_id, reserve] = expect_call(client, "ReserveNow");
  EXPECT_GT(reserve["expiryDate"].get<std::string>(), start["at"].get<std::string>());

  const std::vector<Json> record = cs.record();
  double started_at = 0;
  double stopped_at = 0;
  for (const Json& event : record) {
    if (event["event"] == "in" && event["text"].get<std::string>().starts_with(R"([2,"t1")")) {
      started_at = event["t"].get<double>();
    }
    if (event["event"] == "out" &&
        event["text"].get<std::string>().find("RemoteStopTransaction") != std::string::npos) {
      stopped_at = event["t"].get<double>();
      EXPECT_EQ(event["delivered"], true);
    }
  }
  EXPECT_GE(stopped_at - started_at, 1.0);
  const std::vector<Json> triggers = events_of(record, "trigger");
  ASSERT_EQ(triggers.size(), 4u);
  EXPECT_EQ(triggers[0]["index"], 0);
  EXPECT_EQ(triggers[0]["unique_id"], start_id);
  EXPECT_EQ(triggers[2]["call"], "RemoteStopTransaction");
  EXPECT_EQ(triggers[3]["unique_id"], reserve_id);
}

TEST(CentralSystemTriggers, RefusesABadTriggerOrBaseNamingIt) {
  ScriptedCentralSystem cs;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"on": {}})", "\"on\" must be a list of triggers"},
      {R"({"on": [1]})", "on[0]: a trigger must be a JSON object"},
      {R"({"on": [{"call": "Reset"}]})", "on[0]: \"when\" must be a JSON object"},
      {R"({"on": [{"when": {}, "call": "Reset"}]})", "exactly one of \"action\", \"answer_to\""},
      {R"({"on": [{"when": {"action": "A", "answer_to": "B"}, "call": "Reset"}]})",
       "exactly one of"},
      {R"({"on": [{"when": {"action": "A", "payload": []}, "call": "Reset"}]})",
       "the payload in \"when\" must be a JSON object"},
      {R"({"on": [{"when": {"action": "A", "status": 1}, "call": "Reset"}]})",
       "unknown key \"status\" in \"when\""},
      {R"({"on": [{"when": {"action": "A"}}]})", "\"call\" must be the action to send"},
      {R"({"on": [{"when": {"action": "A"}, "call": "R", "payload": 1}]})",
       "\"payload\" must be a JSON object"},
      {R"({"on": [{"when": {"action": "A"}, "call": "R", "delay_s": -2}]})",
       "on[0]: \"delay_s\" must be a number"},
      {R"({"on": [{"when": {"action": "A"}, "call": "R", "once": 1}]})",
       "\"once\" must be true or false"},
      {R"({"on": [{"when": {"action": "A"}, "call": "R", "after": 1}]})",
       "on[0]: unknown key \"after\""},
      {R"({"transaction_id_base": 0})", "\"transaction_id_base\" must be an integer from 1"},
      {R"({"transaction_id_base": 1.5})", "\"transaction_id_base\" must be an integer from 1"},
      {R"({"transaction_id_base": 2147483648})", "must be an integer from 1 to 2147483647"},
  };
  TempDir scripts("dcf-csms-scripts");
  for (const auto& [text, reason] : cases) {
    const std::string path = scripts.write("script.json", text).string();
    try {
      cs.control({"script", path});
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dcf::testing
