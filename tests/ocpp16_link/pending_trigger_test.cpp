// A charge point whose registration the central system keeps Pending, through the real charge
// point against the scripted central system: nothing leaves but what TriggerMessage asks for,
// and that goes out at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ocpp16/managers/meter_values_manager.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using std::chrono::seconds;

class PendingTriggerTest : public LinkTest {};

TEST_F(PendingTriggerTest, TriggeredMessagesGoOutWhileTheRegistrationIsPending) {
  dcf::testing::ScriptedCentralSystem cs;
  cs.set_script(
      Json{{"BootNotification",
            {{"result", {{"status", "Pending"}, {"interval", 1}, {"currentTime", "${now}"}}}}}});
  set_keys(cs.url(""), "CP_1");
  put("MinimumStatusDuration", "0");
  put("MeterValuesSampledData", "Energy.Active.Import.Register");
  _ma.set_readings(Measurand::energy_active_import_register, 1,
                   ReadingMap{{Location::outlet, std::int64_t{1007}}});
  build();
  cp->tc->add_transaction(1, 55, "TAG-P", false);
  on_loop([this] {
    cp->core->connector_status_manager->pass_pause = std::chrono::milliseconds(100);
    return true;
  });
  start_link(true);
  start_task("status_notification_loop");
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 2; }, seconds(20)));

  struct Case {
    Json request;
    std::string action;
  };
  const std::vector<Case> cases = {
      {{{"requestedMessage", "StatusNotification"}, {"connectorId", 1}}, "StatusNotification"},
      {{{"requestedMessage", "MeterValues"}, {"connectorId", 1}}, "MeterValues"},
      {{{"requestedMessage", "Heartbeat"}}, "Heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string answer = cs.call("TriggerMessage", c.request);
    EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
    ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return calls_of(r, c.action).size() == 1; },
                                   seconds(20)));
  }
  const std::vector<Json> record = cs.record();
  const Json status = toolbox::parse_json(
      calls_of(record, "StatusNotification")[0].line["text"].get<std::string>())[3];
  EXPECT_EQ(status["connectorId"], 1);
  EXPECT_EQ(status["status"], "Available");
  const Json values =
      toolbox::parse_json(calls_of(record, "MeterValues")[0].line["text"].get<std::string>())[3];
  EXPECT_EQ(values["transactionId"], 55);
  EXPECT_EQ(values["meterValue"][0]["sampledValue"][0]["context"], "Trigger");
  EXPECT_EQ(values["meterValue"][0]["sampledValue"][0]["value"], "1007");
  // Nothing else while Pending: no status of the other connectors, no second heartbeat.
  EXPECT_EQ(calls_of(record, "StatusNotification").size(), 1u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// The time at which the central system answered the charge point's call `uid`.
double answer_sent_at(const std::vector<Json>& record, const std::string& uid) {
  for (const Event& out : events_of(record, "out")) {
    const std::optional<Json> frame = toolbox::try_parse_json(out.line.value("text", ""));
    if (frame && frame->is_array() && frame->size() >= 2 && (*frame)[0] == 3 &&
        (*frame)[1] == uid) {
      return out.t;
    }
  }
  return -1;
}

std::string uid_of(const Event& call) {
  return toolbox::parse_json(call.line["text"].get<std::string>())[1].get<std::string>();
}

// A registered station whose central system answers a triggered BootNotification with Pending or
// Rejected is registered no longer: its queued calls (here its heartbeats) wait until a later
// BootNotification of its own is accepted; after Rejected that one comes on a new connection.
class TakenBackTest : public LinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TakenBackTest, ATriggeredBootNotificationAnsweredSoTakesTheRegistrationBack) {
  const std::string status = GetParam();
  const auto boot_answer = [](const std::string& answer, int interval) {
    return Json{
        {"BootNotification",
         {{"result", {{"status", answer}, {"interval", interval}, {"currentTime", "${now}"}}}}}};
  };
  dcf::testing::ScriptedCentralSystem cs(boot_answer("Accepted", 1));
  set_keys(cs.url(""), "CP_1");
  put("HeartbeatInterval", "1");
  build();
  start_link(true);
  start_task("heartbeat_loop");
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return calls_of(r, "Heartbeat").size() >= 2; },
                                 seconds(20)));

  cs.set_script(boot_answer(status, 2));
  const std::string answer = cs.call("TriggerMessage", {{"requestedMessage", "BootNotification"}});
  EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 3; }, seconds(20)));
  cs.set_script(boot_answer("Accepted", 1));
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) {
        const auto boots = calls_of(r, "BootNotification");
        const auto beats = calls_of(r, "Heartbeat");
        return boots.size() >= 4 && !beats.empty() && beats.back().t > boots.back().t;
      },
      seconds(30)));

  const std::vector<Json> record = cs.record();
  const std::vector<Event> boots = calls_of(record, "BootNotification");
  const Event& triggered = boots[1];
  const double taken_back = answer_sent_at(record, uid_of(triggered));
  const Event& accepted_again = boots.back();
  const double registered_again = answer_sent_at(record, uid_of(accepted_again));
  ASSERT_GT(taken_back, 0);
  ASSERT_GT(registered_again, taken_back);
  // One heartbeat may have been on its way when the answer came.
  int held_back_sent = 0;
  for (const Event& beat : calls_of(record, "Heartbeat")) {
    held_back_sent += beat.t > taken_back + 0.5 && beat.t < registered_again ? 1 : 0;
  }
  EXPECT_EQ(held_back_sent, 0) << "heartbeats sent while not registered";
  // The next BootNotification waits the interval that the answer named.
  EXPECT_GE(boots[2].t - taken_back, 1.5);
  if (status == "Rejected") {
    EXPECT_NE(boots[2].conn, triggered.conn) << "the connection was not closed";
  } else {
    EXPECT_EQ(boots[2].conn, triggered.conn);
  }
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

INSTANTIATE_TEST_SUITE_P(Answers, TakenBackTest, ::testing::Values("Pending", "Rejected"));

}  // namespace
}  // namespace dcf::ocpp16::testing
