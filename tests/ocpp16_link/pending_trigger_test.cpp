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

}  // namespace
}  // namespace dcf::ocpp16::testing
