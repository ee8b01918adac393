// Faults the tests put on the central system: openings ignored, calls that close the connection
// instead of an answer, answers that come too late.
#include <gtest/gtest.h>

#include <future>

#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/record_helpers.hpp"
#include "tests/sim/central_system/ws_client.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

bool has_event(const std::vector<Json>& record, int conn, const std::string& kind) {
  return !find_event(record, conn, kind).is_null();
}

TEST(CentralSystemFaults, IgnoresOpeningsUntilToldOrForAWhile) {
  ScriptedCentralSystem cs;
  cs.control({"ignore", "on"});
  auto held = std::async(std::launch::async, [&] {
    try {
      WsClient client(cs.port(), "/CP_1");
      return false;
    } catch (const boost::system::system_error&) {
      return true;  // the handshake ended unanswered
    }
  });
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return has_event(r, 1, "ignored"); }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cs.control({"ignore", "off"});
  EXPECT_TRUE(held.get());
  WsClient admitted(cs.port(), "/CP_1");
  EXPECT_EQ(admitted.protocol(), "ocpp1.6");
  admitted.close();

  cs.control({"ignore", "0.5"});
  EXPECT_THROW(WsClient(cs.port(), "/CP_1"), boost::system::system_error);
  WsClient after(cs.port(), "/CP_1");
  const std::vector<Json> record = cs.record();
  EXPECT_TRUE(has_event(record, 3, "ignored"));
  EXPECT_TRUE(has_event(record, 4, "open"));
  EXPECT_THROW(cs.control({"ignore", "-1"}), std::runtime_error);
  EXPECT_THROW(cs.control({"ignore", "soon"}), std::runtime_error);
}

TEST(CentralSystemFaults, ClosesBeforeAnsweringTheCallsNamedAndAnswersTheRest) {
  ScriptedCentralSystem cs;
  cs.control({"close-on", "StartTransaction", "2"});
  const std::string start =
      R"([2,"s","StartTransaction",{"connectorId":1,"idTag":"T","meterStart":0,)"
      R"("timestamp":"2024-05-01T12:00:00Z"}])";
  for (int i = 0; i < 2; ++i) {
    WsClient client(cs.port(), "/CP_1");
    client.send(R"([2,"h","Heartbeat",{}])");
    ASSERT_TRUE(client.receive());
    client.send(start);
    EXPECT_FALSE(client.receive());
  }
  WsClient client(cs.port(), "/CP_1");
  client.send(start);
  const std::optional<std::string> answer = client.receive();
  ASSERT_TRUE(answer);
  // No copy was answered before, so this is the first id.
  EXPECT_EQ(parse_json(*answer)[2]["transactionId"], 1);

  const std::vector<Json> record = cs.record();
  for (const int conn : {1, 2}) {
    const std::vector<std::string> lines = event_lines(record, conn);
    ASSERT_EQ(lines.size(), 6u) << conn;
    EXPECT_EQ(lines[3], "in " + start);
    EXPECT_EQ(lines[4], "dropped");
    EXPECT_EQ(lines[5], "close");
    EXPECT_EQ(find_event(record, conn, "dropped")["action"], "StartTransaction");
  }
  EXPECT_THROW(cs.control({"close-on", "StartTransaction", "x"}), std::runtime_error);
}

TEST(CentralSystemFaults, AnAnswerDueAfterTheConnectionEndedIsNeverSent) {
  ScriptedCentralSystem cs(parse_json(R"({"Heartbeat": {"result": {"currentTime": "${now}"},
                                                         "delay_s": 0.3}})"));
  {
    WsClient client(cs.port(), "/CP_1");
    client.send(R"([2,"late","Heartbeat",{}])");
    client.close();
  }
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return has_event(r, 1, "unsent"); }));
  const std::vector<Json> record = cs.record();
  EXPECT_EQ(find_event(record, 1, "unsent")["unique_id"], "late");
  EXPECT_FALSE(has_event(record, 1, "out"));
  WsClient client(cs.port(), "/CP_1");
  client.send(R"([2,"late","Heartbeat",{}])");
  const std::optional<std::string> answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"([3,"late",)"));
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return has_event(r, 2, "out"); }));
  EXPECT_EQ(find_event(cs.record(), 2, "out")["delivered"], true);
}

}  // namespace
}  // namespace dcf::testing
