// The check of the charge point's frames in a central system's record against the schemas.
#include <gtest/gtest.h>

#include "sim/central_system/record_check/record_check.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::testing {
namespace {

using sim::central_system::check_record;
using sim::central_system::FrameFailure;
using toolbox::Json;

Json in(int conn, const std::string& text) {
  return Json{{"t", 1.0}, {"conn", conn}, {"event", "in"}, {"text", text}};
}
Json out(int conn, const std::string& text) {
  return Json{{"t", 1.0}, {"conn", conn}, {"event", "out"}, {"text", text}};
}

// A whole remote charge as the record holds it, every frame of the charge point valid.
std::vector<Json> good_record() {
  return {
      Json{{"t", 1.0}, {"conn", 1}, {"event", "open"}},
      in(1, R"([2,"1","BootNotification",{"chargePointModel":"M","chargePointVendor":"V"}])"),
      out(1,
          R"([3,"1",{"currentTime":"2024-05-01T12:00:00.000Z","interval":300,"status":"Accepted"}])"),
      out(1,
          R"([2,"c1","RemoteStartTransaction",{"connectorId":1,"idTag":"TAG1","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":20,"numberPhases":3}]}}}])"),
      in(1,
         R"([2,"2","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Preparing"}])"),
      in(1, R"([3,"c1",{"status":"Accepted"}])"),
      in(1,
         R"([2,"3","StartTransaction",{"connectorId":1,"idTag":"TAG1","meterStart":1520,"timestamp":"2024-05-01T12:00:00Z"}])"),
      out(1, R"([3,"3",{"transactionId":4711,"idTagInfo":{"status":"Accepted"}}])"),
      out(1, R"([2,"c2","GetCompositeSchedule",{"connectorId":1,"duration":600}])"),
      in(1,
         R"([3,"c2",{"status":"Accepted","connectorId":1,"scheduleStart":"2024-05-01T12:00:01Z","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10.0}]}}])"),
      out(1, R"([2,"c3","Reset",{"type":"Hard"}])"),
      in(1, R"([4,"c3","NotSupported","",{}])"),
      in(1,
         R"([2,"4","StopTransaction",{"transactionId":4711,"meterStop":2380,"timestamp":"2024-05-01T12:01:00Z","reason":"Remote"}])"),
  };
}

TEST(CentralSystemRecordCheck, PassesAGoodRecordAndReportsEachBadFrameWithItsReason) {
  EXPECT_TRUE(check_record(good_record(), DCF_OCPP_SCHEMA_ROOT).empty());

  const std::pair<std::vector<Json>, const char*> cases[] = {
      {{in(1, "not json")}, "not JSON"},
      {{Json{{"conn", 1}, {"event", "in"}, {"binary", "00"}}}, "a binary message"},
      {{in(1, R"([5,"1",{}])")}, "not an OCPP-J frame"},
      {{in(1, R"([2,"1","Heartbeat"])")}, "has 4 elements"},
      {{in(1, R"([2,"0123456789012345678901234567890123456","Heartbeat",{}])")},
       "the unique id is no text of 1 to 36 characters"},
      {{in(1, R"([2,"1","../Heartbeat",{}])")}, "the action is no plain name"},
      {{in(1, R"([2,"1","FooBar",{}])")}, "no usable schema FooBar.json"},
      {{in(1, R"([2,"1","Heartbeat",[]])")}, "the payload is no object"},
      // A missing required member, a text that is no date and one of the wrong type.
      {{in(1, R"([2,"1","StartTransaction",{"connectorId":1,"idTag":"T",)"
              R"("timestamp":"2026-12-28T10:00:00Z"}])")},
       "payload breaks StartTransaction.json: 'meterStart' is a required property"},
      {{in(1, R"([2,"1","StartTransaction",{"connectorId":1,"idTag":"T","meterStart":0,)"
              R"("timestamp":"x"}])")},
       "payload breaks StartTransaction.json: 'x' is not a 'date-time'"},
      {{in(1,
           R"([2,"1","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Idle"}])")},
       "payload breaks StatusNotification.json"},
      // Answers: to nothing asked, to a call asked on another connection or before a close, and
      // answers that break the answer's schema or the CallError's form.
      {{in(1, R"([3,"c9",{}])")}, "answers no call of ours"},
      {{out(2, R"([2,"c1","Reset",{"type":"Soft"}])"), in(1, R"([3,"c1",{"status":"Accepted"}])")},
       "answers no call of ours"},
      {{out(1, R"([2,"c1","Reset",{"type":"Soft"}])"), Json{{"conn", 1}, {"event", "close"}},
        in(1, R"([3,"c1",{"status":"Accepted"}])")},
       "answers no call of ours"},
      {{out(1, R"([2,"c1","Reset",{"type":"Soft"}])"), in(1, R"([3,"c1",{"status":"Maybe"}])")},
       "payload breaks ResetResponse.json"},
      {{out(1, R"([2,"c1","Reset",{"type":"Soft"}])"), in(1, R"([3,"c1",{"status":"Accepted"}])"),
        in(1, R"([3,"c1",{"status":"Accepted"}])")},
       "answers no call of ours"},
      {{out(1, R"([2,"c1","Reset",{"type":"Soft"}])"), in(1, R"([4,"c1","Oops","",{}])")},
       "unknown error code"},
      {{out(1, R"([2,"c1","Reset",{"type":"Soft"}])"), in(1, R"([4,"c1","GenericError","",[]])")},
       "details are no object"},
  };
  for (const auto& [events, reason] : cases) {
    std::vector<Json> record = good_record();
    record.insert(record.end(), events.begin(), events.end());
    const std::vector<FrameFailure> failures = check_record(record, DCF_OCPP_SCHEMA_ROOT);
    ASSERT_EQ(failures.size(), 1u) << reason;
    EXPECT_NE(failures[0].reason.find(reason), std::string::npos) << failures[0].reason;
    EXPECT_EQ(failures[0].text, events.back().value("text", "")) << reason;
  }
}

TEST(CentralSystemRecordCheck, TheProgramPrintsEachFailureAndExitsByTheResult) {
  TempDir dir("dcf-record-check");
  std::string good;
  for (const Json& event : good_record()) {
    good += toolbox::dump_json(event) + "\n";
  }
  const auto run = [&](const std::string& text) {
    const std::string path = dir.write("record.jsonl", text).string();
    return toolbox::SysCaller().call_args(
        {DCF_CENTRAL_SYSTEM_CHECK, "--schemas", DCF_OCPP_SCHEMA_ROOT, path},
        {.log_output = false, .trim = false});
  };
  const toolbox::CallResult passed = run(good);
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  const toolbox::CallResult failed =
      run(good + toolbox::dump_json(in(3, R"([2,"9","Heartbeat",[]])")) + "\n{cut");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out,
            "connection 3: the payload is no object: [2,\"9\",\"Heartbeat\",[]]\n"
            "connection 0: a record line that is no JSON object: {cut\n");
}

}  // namespace
}  // namespace dcf::testing
