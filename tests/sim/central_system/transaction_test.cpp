// The central system's transactions: ids from the script's base, resent starts answered with the
// first id, and the transaction events of the record.
#include <gtest/gtest.h>

#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/ws_client.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

std::vector<Json> transaction_events(const std::vector<Json>& record) {
  std::vector<Json> found;
  for (const Json& event : record) {
    if (event["event"] == "transaction") {
      found.push_back(event);
    }
  }
  return found;
}

// Sends a call and gives the answer's payload.
Json round(WsClient& client, const std::string& id, const std::string& action,
           const std::string& payload) {
  client.send(R"([2,")" + id + R"(",")" + action + R"(",)" + payload + "]");
  const Json answer = parse_json(client.receive().value_or("[]"));
  EXPECT_EQ(answer.size(), 3u) << action << " " << answer;
  EXPECT_EQ(answer[1], id);
  return answer.size() == 3 ? answer[2] : Json();
}

constexpr const char* kStart =
    R"({"connectorId":1,"idTag":"TAG1","meterStart":1520,"timestamp":"2024-05-01T12:00:00Z"})";

TEST(CentralSystemTransactions, CountsFromTheBaseAndAnswersAResentStartWithItsFirstId) {
  ScriptedCentralSystem cs(parse_json(R"({"transaction_id_base": 4711})"));
  {
    WsClient first(cs.port(), "/CP_1");
    EXPECT_EQ(round(first, "a", "StartTransaction", kStart)["transactionId"], 4711);
    first.drop();
  }
  WsClient client(cs.port(), "/CP_1");
  // The same start again, after a reconnection: the same id.
  EXPECT_EQ(round(client, "b", "StartTransaction", kStart)["transactionId"], 4711);
  // Any member apart makes another start, and so does another charge point.
  const char* others[] = {
      R"({"connectorId":2,"idTag":"TAG1","meterStart":1520,"timestamp":"2024-05-01T12:00:00Z"})",
      R"({"connectorId":1,"idTag":"TAG2","meterStart":1520,"timestamp":"2024-05-01T12:00:00Z"})",
      R"({"connectorId":1,"idTag":"TAG1","meterStart":1521,"timestamp":"2024-05-01T12:00:00Z"})",
      R"({"connectorId":1,"idTag":"TAG1","meterStart":1520,"timestamp":"2024-05-01T12:00:01Z"})",
      R"({"connectorId":1,"idTag":"TAG1","meterStart":1520,"timestamp":"2024-05-01T12:00:00Z","reservationId":3})",
  };
  std::int64_t expected = 4712;
  for (const char* other : others) {
    EXPECT_EQ(round(client, "o", "StartTransaction", other)["transactionId"], expected++) << other;
  }
  WsClient second(cs.port(), "/CP_2");
  EXPECT_EQ(round(second, "c", "StartTransaction", kStart)["transactionId"], expected++);
  // A script loaded later with a lower base never gives an id twice.
  cs.set_script(parse_json(R"({"transaction_id_base": 4711})"));
  EXPECT_EQ(round(client, "d", "StartTransaction", others[0])["transactionId"], 4712);
  const std::string fresh =
      R"({"connectorId":3,"idTag":"TAG1","meterStart":0,"timestamp":"2024-05-01T13:00:00Z"})";
  EXPECT_EQ(round(second, "e", "StartTransaction", fresh)["transactionId"], expected);

  const std::vector<Json> events = transaction_events(cs.record());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["state"], "started");
  EXPECT_EQ(events[0]["id"], 4711);
  EXPECT_EQ(events[1]["state"], "resent");
  EXPECT_EQ(events[1]["id"], 4711);
  EXPECT_EQ(events[1]["starts"], 2);
}

TEST(CentralSystemTransactions, RecordsEachTransactionWithItsMeterValuesAndStops) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  const Json id =
      round(client, "s", "StartTransaction",
            R"({"connectorId":1,"idTag":"TAG1","meterStart":1520,)"
            R"("timestamp":"2024-05-01T12:00:00Z","reservationId":7})")["transactionId"];
  ASSERT_EQ(id, 1);
  const std::string values =
      R"({"connectorId":1,"transactionId":1,"meterValue":[{"timestamp":"2024-05-01T12:00:10Z",)"
      R"("sampledValue":[{"value":"1530","measurand":"Energy.Active.Import.Register"}]}]})";
  round(client, "m1", "MeterValues", values);
  round(client, "m2", "MeterValues", R"({"connectorId":1,"transactionId":99,"meterValue":[]})");
  round(client, "m3", "MeterValues", R"({"connectorId":1,"meterValue":[]})");
  const std::string stop =
      R"({"transactionId":1,"meterStop":2380,"timestamp":"2024-05-01T12:01:00Z","reason":"Local"})";
  round(client, "t1", "StopTransaction", stop);
  round(client, "t2", "StopTransaction", stop);
  round(client, "t3", "StopTransaction",
        R"({"transactionId":-1,"meterStop":5,"timestamp":"2024-05-01T12:02:00Z"})");

  const std::vector<Json> events = transaction_events(cs.record());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], parse_json(R"({"t": )" + toolbox::dump_json(events[0]["t"]) + R"(,
    "conn": 1, "event": "transaction", "state": "started", "id": 1, "identity": "CP_1",
    "connector": 1, "id_tag": "TAG1", "meter_start": 1520, "start_time": "2024-05-01T12:00:00Z",
    "reservation_id": 7, "status": "Accepted"})"));
  Json stopped = events[1];
  stopped.erase("t");
  EXPECT_EQ(stopped, parse_json(R"({"conn": 1, "event": "transaction", "state": "stopped",
    "id": 1, "given": true, "identity": "CP_1", "connector": 1, "id_tag": "TAG1",
    "meter_start": 1520, "start_time": "2024-05-01T12:00:00Z", "reservation_id": 7,
    "meter_stop": 2380, "stop_time": "2024-05-01T12:01:00Z", "reason": "Local",
    "stop_id_tag": null, "transaction_data": null, "meter_values": [)" +
                                values + R"(],
    "starts": 1, "stops": 1})"));
  EXPECT_EQ(events[2]["stops"], 2);
  EXPECT_EQ(events[3]["id"], -1);
  EXPECT_EQ(events[3]["given"], false);
  EXPECT_TRUE(events[3]["reason"].is_null());
  EXPECT_FALSE(events[3].contains("connector"));
}

// An answer for the first calls only ("times"), then the built-in one: a transaction's calls
// answered with a CallError are not booked to it, and a refused stop leaves it open.
TEST(CentralSystemTransactions, CallsAnsweredWithACallErrorAreNotBooked) {
  ScriptedCentralSystem cs(parse_json(R"({
    "StopTransaction": {"error": "InternalError", "times": 1},
    "MeterValues": {"error": "GenericError", "times": 2}})"));
  WsClient client(cs.port(), "/CP_1");
  ASSERT_EQ(round(client, "s", "StartTransaction", kStart)["transactionId"], 1);
  const std::string values = R"({"connectorId":1,"transactionId":1,"meterValue":[]})";
  const std::string stop =
      R"({"transactionId":1,"meterStop":2380,"timestamp":"2024-05-01T12:01:00Z"})";
  const std::vector<std::pair<std::string, std::string>> calls = {{"MeterValues", values},
                                                                  {"MeterValues", values},
                                                                  {"MeterValues", values},
                                                                  {"StopTransaction", stop},
                                                                  {"StopTransaction", stop}};
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    client.send(R"([2,")" + id + R"(",")" + calls[i].first + R"(",)" + calls[i].second + "]");
    const Json answer = parse_json(client.receive().value_or("[]"));
    answers.push_back(answer.at(0) == 4 ? answer.at(2).get<std::string>() : "result");
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"GenericError", "GenericError", "result",
                                               "InternalError", "result"}));
  const std::vector<Json> events = transaction_events(cs.record());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["state"], "refused");
  EXPECT_EQ(events[1]["error_code"], "InternalError");
  EXPECT_EQ(events[1]["meter_stop"], 2380);
  EXPECT_EQ(events[2]["state"], "stopped");
  EXPECT_EQ(events[2]["stops"], 1);
  EXPECT_EQ(events[2]["meter_values"], Json::array({parse_json(values)}));
  // The count starts again with the next script; "times" shows in the script in force.
  cs.set_script(parse_json(R"({"Heartbeat": {"error": "InternalError", "times": 1}})"));
  EXPECT_EQ(parse_json(cs.control({"script"}))["Heartbeat"]["times"], 1);
  client.send(R"([2,"h1","Heartbeat",{}])");
  EXPECT_EQ(parse_json(client.receive().value_or("[]")).at(0), 4);
  client.send(R"([2,"h2","Heartbeat",{}])");
  EXPECT_EQ(parse_json(client.receive().value_or("[]")).at(0), 3);
}

}  // namespace
}  // namespace dcf::testing
