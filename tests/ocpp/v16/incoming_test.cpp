// The endpoint's incoming side: every kind of received frame, and what is sent back for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ocpp/frame_redaction.hpp"
#include "station_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp::v16::endpoint_test {
namespace {

const std::string NOT_SUPPORTED =
    R"("NotSupported","Request Action is recognized but not supported by the receiver",)";
const std::string NOT_IMPLEMENTED =
    R"("NotImplemented","Requested Action is not known by receiver",)";
const std::string TYPE_CONSTRAINT =
    R"("TypeConstraintViolation","Payload for Action is syntactically correct but at least one )"
    R"f(of the fields violates data type constraints (e.g. \u201csomestring\u201d: 12)",)f";
const std::string FORMATION_VIOLATION =
    R"("FormationViolation","Payload for Action is syntactically incorrect or structure for )"
    R"(Action",)";
const std::string MISSING_ELEMENTS =
    R"("ProtocolError","Payload for Action is incomplete",{"cause":"Message is missing elements."}])";
const std::string TOO_MANY_ELEMENTS =
    FORMATION_VIOLATION + R"({"cause":"Message has too many elements."}])";
const std::string PROPERTY_CONSTRAINT =
    R"("PropertyConstraintViolation","Payload is syntactically correct but at least one field )"
    R"(contains an invalid value",)";
constexpr std::size_t DEPTH = 600;  // deeper than the reader takes
const std::string DEEP = std::string(DEPTH, '[') + std::string(DEPTH, ']');
const std::string LONG_KEY(51, 'k');
const std::string LONG_ID(37, 'i');  // one character more than an id may have
const std::string LONG_NAME(256, 'n');

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

struct Case {
  const char* what;
  std::string frame;
  std::vector<std::string> answers;   // exactly what the peer receives, in order
  std::vector<std::string> received;  // what the handlers got
  int error_lines = 0;
};

// One endpoint takes the whole table in order, so each case also shows that the ones before
// it left nothing behind.
TEST_F(StationTest, AnswersEachReceivedFrame) {
  const std::vector<Case> cases = {
      // An action outside OCPP 1.6 is not known; one of OCPP 1.6 without handler is known.
      {"unknown action",
       R"([2,"1","Unknown",{}])",
       {R"([4,"1",)" + NOT_IMPLEMENTED + R"({"cause":"No handler for Unknown registered."}])"},
       {},
       1},
      {"OCPP 1.6 action without a route",
       R"([2,"1b","GetLocalListVersion",{}])",
       {R"([4,"1b",)" + NOT_SUPPORTED +
        R"({"cause":"No handler for GetLocalListVersion registered."}])"},
       {},
       1},
      {"entry with an after-hook only",
       R"([2,"2","ClearCache",{}])",
       {R"([4,"2",)" + NOT_SUPPORTED + R"({"cause":"No handler for ClearCache registered."}])"},
       {},
       1},
      {"action that is no text",
       R"([2,"3",8,{}])",
       {R"([4,"3",)" + NOT_IMPLEMENTED + R"({"cause":"No handler for 8 registered."}])"},
       {},
       1},
      {"request of the wrong type",
       R"([2,"4","Reset",{"type":5}])",
       {R"([4,"4",)" + TYPE_CONSTRAINT +
        R"({"cause":"5 is not of type 'string'","ocpp_message":"[2,\"4\",\"Reset\",{\"type\":5}]"}])"},
       {},
       1},
      {"request with a member its schema lacks",
       R"([2,"5","Reset",{"type":"Hard","extra":1}])",
       {R"([4,"5","FormationViolation","Payload for Action is syntactically incorrect or )"
        R"f(structure for Action",{"cause":"Additional properties are not allowed ('extra' was )f"
        R"f(unexpected)","ocpp_message":"[2,\"5\",\"Reset\",{\"type\":\"Hard\",\"extra\":1}]"}])f"},
       {},
       1},
      {"request without a required member",
       R"([2,"6","Reset",{}])",
       {R"([4,"6","ProtocolError","Payload for Action is incomplete",)"
        R"({"cause":"'type' is a required property"}])"},
       {},
       1},
      {"request with a text too long",
       R"([2,"7","ChangeConfiguration",{"key":")" + LONG_KEY + R"(","value":"1"}])",
       {R"([4,"7",)" + TYPE_CONSTRAINT + R"({"cause":"')" + LONG_KEY +
        R"(' is too long","ocpp_message":"[2,\"7\",\"ChangeConfiguration\",{\"key\":\")" +
        LONG_KEY + R"(\",\"value\":\"1\"}]"}])"},
       {},
       1},
      {"request without a schema",
       R"([2,"8","TriggerMessage",{"requestedMessage":"Heartbeat"}])",
       {R"([4,"8","NotImplemented","Requested Action is not known by receiver",)"
        R"({"cause":"Failed to validate action: TriggerMessage"}])"},
       {},
       1},
      {"exact decimals, validated",
       R"([2,"9","RemoteStartTransaction",{"connectorId":1,"idTag":"tag-1","chargingProfile":)"
       R"({"chargingProfileId":7,"stackLevel":0,"chargingSchedule":{"chargingRateUnit":"A",)"
       R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":10.10}]}}}])",
       {R"([3,"9",{"status":"Accepted"}])"},
       {"RemoteStartTransactionPayload(id_tag='tag-1', connector_id=1, charging_profile="
        "{'charging_profile_id': 7, 'stack_level': 0, 'charging_schedule': "
        "{'charging_rate_unit': 'A', 'charging_schedule_period': "
        "[{'start_period': 0, 'limit': 10.1}]}})"}},
      // Neither schema exists, so any validation would have refused.
      {"schemas skipped: reals as received, answer not checked",
       R"([2,"10","SetChargingProfile",{"connectorId":1,"csChargingProfiles":)"
       R"({"chargingSchedule":{"chargingSchedulePeriod":[{"startPeriod":0,"limit":10.15}]}}}])",
       {R"([3,"10",{"status":"Accepted"}])"},
       {"SetChargingProfilePayload(connector_id=1, cs_charging_profiles={'charging_schedule': "
        "{'charging_schedule_period': [{'start_period': 0, 'limit': 10.15}]}})"}},
      {"handler refuses with an OCPP error",
       R"([2,"11","RemoteStartTransaction",{"idTag":"refused"}])",
       {R"([4,"11","PropertyConstraintViolation","Unknown tag",{"tag":"refused"}])"},
       {"RemoteStartTransactionPayload(id_tag='refused', connector_id=None, "
        "charging_profile=None)"},
       1},
      {"handler fails otherwise",
       R"([2,"12","RemoteStartTransaction",{"idTag":"crash"}])",
       {R"([4,"12","InternalError","An unexpected error occurred.",{}])"},
       {"RemoteStartTransactionPayload(id_tag='crash', connector_id=None, charging_profile=None)"},
       1},
      {"the next request after failures",
       R"([2,"13","Reset",{"type":"Hard"}])",
       {R"([3,"13",{"status":"Accepted"}])"},
       {"ResetPayload(type='Hard')"}},
      {"answer that fails its schema",
       R"([2,"14","GetDiagnostics",{"location":"ftp://diag.example.com/long"}])",
       {R"([4,"14",)" + TYPE_CONSTRAINT + R"({"cause":"')" + LONG_NAME +
        R"(' is too long","ocpp_message":"[3,\"14\",{\"fileName\":\")" + LONG_NAME + R"(\"}]"}])"},
       {"GetDiagnosticsPayload(location='ftp://diag.example.com/long', retries=None, "
        "retry_interval=None, start_time=None, stop_time=None)"},
       1},
      {"request without a field its record requires",
       R"([2,"15","DataTransfer",{"messageId":"m"}])",
       {R"([4,"15","InternalError","An unexpected error occurred.",{}])"},
       {},
       1},
      {"request with a member its record lacks",
       R"([2,"16","DataTransfer",{"vendorId":"v","data":"d","futureField":1}])",
       {R"([3,"16",{"status":"Accepted","data":"d"}])"},
       {"DataTransferPayload(vendor_id='v', message_id=None, data='d')"}},
      {"absent answer fields, nested",
       R"([2,"17","GetConfiguration",{"key":["HeartbeatInterval"]}])",
       {R"([3,"17",{"configurationKey":[{"key":"HeartbeatInterval","readonly":false}]}])"},
       {"GetConfigurationPayload(key=['HeartbeatInterval'])"}},
      {"SoC both ways, absent values at every depth",
       R"([2,"18","Probe",{"SoC":80,"answer":{"soc":81,"nested":{"gone":null},"list":[null,1]}}])",
       {R"([3,"18",{"SoC":81,"nested":{},"list":[1]}])"},
       {R"({"soc":80,"answer":{"soc":81,"nested":{"gone":null},"list":[null,1]}})"}},
      {"answer with an unknown id", R"([3,"19",{"status":"Accepted"}])", {}, {}},
      {"error with an unknown id", R"([4,"20","GenericError","",{}])", {}, {}},
      {"text that is no OCPP-J", "not json", {}, {}, 1},
      // A request that cannot be read whole is still answered when its id can be read.
      {"request cut short",
       R"([2,"22","Reset",{"type":)",
       {R"([4,"22",)" + FORMATION_VIOLATION + R"({"cause":"Message is not valid JSON"}])"},
       {},
       1},
      {"request with an element missing",
       R"( [ 2 , "23" , "Reset"])",
       {R"([4,"23",)" + MISSING_ELEMENTS},
       {},
       1},
      {"request with an element too many",
       R"([2,"24","Reset",{"type":"Hard"},"extra"])",
       {R"([4,"24",)" + TOO_MANY_ELEMENTS},
       {},
       1},
      {"request with an integer out of range",
       R"([2.0,"25","Reset",{"type":18446744073709551616}])",
       {R"([4,"25",)" + PROPERTY_CONSTRAINT +
        R"x({"cause":"Message holds a number out of range at line 1 column 27 (char 26)"}])x"},
       {},
       1},
      {"request nested too deep, an escape in its id",
       R"([2,"26\"x","Reset",)" + DEEP + "]",
       {R"([4,"26\"x",)" + FORMATION_VIOLATION +
        // The outer list is the first level: the 513th opening bracket is the one refused.
        R"({"cause":"Message is nested deeper than 512 levels at line 1 column )" +
        std::to_string(19 + 511 + 1) + " (char " + std::to_string(19 + 511) + R"x()"}])x"},
       {},
       1},
      {"answer cut short", R"([3,"27",{)", {}, {}, 1},
      // No answer may echo an id that long, nor one cut from it, which would answer nothing.
      {"request whose id is too long",
       R"([2,")" + LONG_ID + R"(","Reset",{"type":"Hard"}])",
       {},
       {},
       1},
      {"request cut short whose id is too long",
       R"([2,")" + LONG_ID + R"(","Reset",{"type":)",
       {},
       {},
       2},
      {"request whose id has the most characters, in twice as many bytes",
       R"([2,")" + repeated("\\u00e9", 36) + R"(","Reset",{"type":"Hard"}])",
       {R"([3,")" + repeated("\\u00e9", 36) + R"(",{"status":"Accepted"}])"},
       {"ResetPayload(type='Hard')"}},
      {"request whose id is no text", R"([2,28,"Reset"])", {}, {}, 1},
      {"the next request after that",
       R"([2,"21","Reset",{"type":"Soft"}])",
       {R"([3,"21",{"status":"Accepted"}])"},
       {"ResetPayload(type='Soft')"}},
  };

  Station station(loop.get_executor(), pair.station());
  dcf::testing::LogCapture log("ocpp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    station.received.clear();
    log.clear();
    EXPECT_EQ(route(station, c.frame), c.answers);
    EXPECT_EQ(station.received, c.received);
    int errors = 0;
    for (const auto& line : log.lines()) {
      errors += line.level == dcf::log::ERROR ? 1 : 0;
    }
    EXPECT_EQ(errors, c.error_lines);
  }
  EXPECT_EQ(station.queued_answers(), 3u);
}

TEST_F(StationTest, TextThatIsNoFrameIsLoggedOnce) {
  Station station(loop.get_executor(), pair.station());
  dcf::testing::LogCapture log("ocpp");
  EXPECT_EQ(route(station, "[2,"), std::vector<std::string>{});
  const std::string error =
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': 'Message is not valid JSON', 'ocpp_message': '[2,'}";
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Unable to parse message: '[2,', it doesn't seem to be valid OCPP: " + error +
                "\ndcf::ocpp::OCPPErrorOf<dcf::ocpp::error_kinds::FORMAT_VIOLATION>: " + error);
  EXPECT_EQ(route(station, R"([2,"1","Reset",{"type":"Hard"}])"),
            std::vector<std::string>{R"([3,"1",{"status":"Accepted"}])"});
}

// A frame of a megabyte costs an answer and log lines of a few kilobytes, and the answer still
// says what failed; a request whose id is a megabyte is dropped with a short line.
TEST_F(StationTest, HugeRequestsAreAnsweredAndLoggedShort) {
  const std::string huge_tag(1 << 20, 't');
  const std::string huge_id(1 << 20, 'i');
  const std::string dropped =
      "Dropping a request whose unique id is longer than 36 characters, unanswered: 'iiii";
  const struct {
    std::string frame;
    std::string answer_start;  // empty: no answer, and the line that says why
  } cases[] = {
      {R"([2,")" + huge_id + R"(","Reset",{"type":"Hard"}])", ""},
      {R"([2,")" + huge_id + R"(","Reset",{"type":)", ""},
      {R"([2,"h1","RemoteStartTransaction",{"idTag":")" + huge_tag + R"("}])",
       R"([4,"h1",)" + TYPE_CONSTRAINT + R"({"cause":"'tttt)"},
      {R"([2,"h2","RemoteStartTransaction",{"idTag":")" + huge_tag,
       R"([4,"h2",)" + FORMATION_VIOLATION + R"({"cause":"Message is not valid JSON"}])"},
      // The cause names the action, cut by the same rule.
      {R"([2,"h3",")" + std::string(512 << 10, 'A') + R"(",{}])",
       R"([4,"h3",)" + NOT_IMPLEMENTED + R"({"cause":"No handler for AAAA)"},
  };
  Station station(loop.get_executor(), pair.station());
  dcf::testing::LogCapture log("ocpp");
  // Every quoted text is cut to QUOTED_TEXT_LIMIT: an answer quotes at most two (a cause and a
  // value), a log line at most three (the frame, the error and its description), with a few
  // words around them.
  const std::size_t answer_bound = 2 * QUOTED_TEXT_LIMIT;
  const std::size_t line_bound = 3 * QUOTED_TEXT_LIMIT + 512;
  for (const auto& c : cases) {
    log.clear();
    station.received.clear();
    const std::vector<std::string> answers = route(station, c.frame);
    if (c.answer_start.empty()) {
      EXPECT_EQ(answers, std::vector<std::string>{});
      EXPECT_EQ(station.received, std::vector<std::string>{});
      const std::vector<std::string> lines = log.messages();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(dropped)) << lines.back().substr(0, 300);
    } else {
      ASSERT_EQ(answers.size(), 1u) << c.answer_start;
      EXPECT_TRUE(answers[0].starts_with(c.answer_start)) << answers[0].substr(0, 300);
      EXPECT_LT(answers[0].size(), answer_bound);
    }
    ASSERT_FALSE(log.messages().empty());
    for (const std::string& line : log.messages()) {
      EXPECT_LT(line.size(), line_bound) << line.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16::endpoint_test
