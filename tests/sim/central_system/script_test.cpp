// Answers by script: payloads with placeholders, errors, delays, silence, and scripts refused.
#include <gtest/gtest.h>

#include <regex>

#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/record_helpers.hpp"
#include "tests/sim/central_system/ws_client.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

TEST(CentralSystemScript, AnswersAsWrittenOverTheBuiltInAnswers) {
  ScriptedCentralSystem cs(parse_json(R"({
    "StartTransaction": {"result": {"transactionId": "${transaction_id}",
                                    "idTagInfo": {"status": "Blocked", "expiryDate": "${now}"}}},
    "Authorize": {"error": "SecurityError", "description": "unknown card",
                  "details": {"card": "04A2"}},
    "Heartbeat": {"result": {"currentTime": "${now}"}, "delay_s": 1},
    "MeterValues": {"unanswered": true}
  })"));
  WsClient client(cs.port(), "/CP_1");
  client.send(R"([2,"m","MeterValues",{"connectorId":1,"meterValue":[]}])");
  client.send(R"([2,"h","Heartbeat",{}])");
  client.send(R"([2,"a","Authorize",{"idTag":"04A2"}])");
  client.send(R"([2,"s1","StartTransaction",{}])");
  client.send(R"([2,"s2","StartTransaction",{}])");
  client.send(R"([2,"b","BootNotification",{}])");

  EXPECT_EQ(client.receive(), R"([4,"a","SecurityError","unknown card",{"card":"04A2"}])");
  const std::regex started(
      R"re(\[3,"s(\d)",\{"transactionId":(\d),"idTagInfo":\{"status":"Blocked",)re"
      R"re("expiryDate":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\}\])re");
  for (const char* expected_id : {"1", "2"}) {
    const std::optional<std::string> text = client.receive();
    ASSERT_TRUE(text);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*text, match, started)) << *text;
    EXPECT_EQ(match[1], expected_id);
    EXPECT_EQ(match[2], expected_id);
  }
  const std::optional<std::string> boot = client.receive();
  ASSERT_TRUE(boot);
  EXPECT_EQ(parse_json(*boot)[2]["status"], "Accepted");
  // The delayed answer comes after all that were sent at once.
  const std::optional<std::string> heartbeat = client.receive();
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->starts_with(R"([3,"h",{"currentTime":")")) << *heartbeat;

  double heard = 0;
  double answered = 0;
  for (const Json& event : cs.record()) {
    if (event["event"] == "in" && event["text"].get<std::string>().starts_with(R"([2,"h")")) {
      heard = event["t"].get<double>();
    }
    if (event["event"] == "out" && event["text"] == *heartbeat) {
      answered = event["t"].get<double>();
    }
    EXPECT_FALSE(event["event"] == "out" &&
                 event["text"].get<std::string>().starts_with(R"([3,"m")"))
        << "the unanswered action was answered";
  }
  EXPECT_GE(answered - heard, 1.0);
}

TEST(CentralSystemScript, ALoadedScriptAnswersFromThenOn) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  cs.set_script(parse_json(R"({"Heartbeat": {"error": "InternalError"}})"));
  client.send(R"([2,"h","Heartbeat",{}])");
  EXPECT_EQ(client.receive(), R"([4,"h","InternalError","",{}])");
  const Json script = parse_json(cs.control({"script"}));
  EXPECT_EQ(script["Heartbeat"],
            parse_json(R"({"error":"InternalError","description":"","details":{}})"));
  EXPECT_EQ(script["Authorize"], parse_json(R"({"result":{"idTagInfo":{"status":"Accepted"}}})"));
}

TEST(CentralSystemScript, RefusesABadScriptNamingTheEntryAndKeepsTheOneInForce) {
  ScriptedCentralSystem cs;
  const std::string before = cs.control({"script"});
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "Expecting value"},
      {"[]", "a script must be a JSON object"},
      {R"({"Heartbeat": 1})", "Heartbeat: an answer must be a JSON object"},
      {R"({"Heartbeat": {}})", "Heartbeat: give exactly one of"},
      {R"({"Heartbeat": {"result": {}, "unanswered": true}})", "Heartbeat: give exactly one of"},
      {R"({"Heartbeat": {"result": {}, "answer": 1}})", R"(Heartbeat: unknown key "answer")"},
      {R"({"Heartbeat": {"error": 5}})", "Heartbeat: \"error\" must be the error code"},
      {R"({"Heartbeat": {"error": "X", "description": 5}})", "\"description\" must be a text"},
      {R"({"Heartbeat": {"result": {}, "details": {}}})", "go with \"error\""},
      {R"({"Heartbeat": {"unanswered": false}})", "\"unanswered\" can only be true"},
      {R"({"Heartbeat": {"result": {}, "delay_s": -1}})", "\"delay_s\" must be a number"},
      {R"({"Heartbeat": {"result": {}, "delay_s": "1"}})", "\"delay_s\" must be a number"},
      {R"({"Heartbeat": {"result": {}, "delay_s": 3601}})", "\"delay_s\" must be a number"},
      {R"({"Heartbeat": {"result": {}, "times": 0}})", "\"times\" must be a whole number"},
      {R"({"Heartbeat": {"result": {}, "times": 1.5}})", "\"times\" must be a whole number"},
      // The calls sent on a match, and the base of the transaction ids.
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
      EXPECT_NE(std::string(e.what()).find("script " + path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(cs.control({"script"}), before);
  EXPECT_THROW(cs.control({"script", scripts.path() / "missing.json"}), std::runtime_error);

  try {
    ScriptedCentralSystem refused(parse_json(R"({"Heartbeat": {"result": {}, "delay_s": -1}})"));
    ADD_FAILURE() << "started with a bad script";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Heartbeat: \"delay_s\" must be a number"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace dcf::testing
