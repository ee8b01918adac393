// Reservations and TriggerMessage through the real charge point against the scripted central
// system, on the Redis pair: a reserved connector reported Reserved and Available again after
// the expiry date, and the messages a TriggerMessage brings.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
using S = ConnectorState;
using Status = std::pair<std::int64_t, std::string>;  // (connector id, status text)

// Takes element 3 of each frame, since an OCPP 1.6 call is [2, uid, action, payload]. The order of
// the record is kept, so an index into the result names the n-th status that arrived; the tests
// below rely on that.
std::vector<Status> received(const std::vector<Json>& record) {
  std::vector<Status> found;
  for (const Event& in : calls_of(record, "StatusNotification")) {
    const Json payload = toolbox::parse_json(in.line["text"].get<std::string>())[3];
    found.emplace_back(payload["connectorId"].get<std::int64_t>(),
                       payload["status"].get<std::string>());
  }
  return found;
}

// `seconds_ahead` from now on the wall clock, whole seconds, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_in(int seconds_ahead) {
  // Rounding down drops the fraction, so the moment lies up to one second nearer than asked: at
  // 12:00:00.7, utc_in(4) gives 12:00:04, which is 3.3 s ahead.
  const auto when = std::chrono::floor<std::chrono::seconds>(platform::clock().system_now()) +
                    std::chrono::seconds(seconds_ahead);
  // The UTC time is carried as a local time without an offset, and the Z that marks it as UTC is
  // appended by hand below.
  toolbox::DateTime naive{std::chrono::local_time<toolbox::Micros>(when.time_since_epoch()),
                          std::nullopt};
  return toolbox::isoformat(naive) + "Z";
}

class ReservationTriggerTest : public LinkTest {
 protected:
  // The link with its sender and the status loop (passes 100 ms apart), both connectors
  // Available; true once the central system has received their three statuses.
  bool started(const ScriptedCentralSystem& cs) {
    set_keys(cs.url(""), "CP_1");
    put("MinimumStatusDuration", "0");
    build();
    // The pause is set on the loop and before status_notification_loop is started, so its first
    // pass already uses it.
    on_loop([this] {
      cp->core->connector_status_manager->pass_pause = std::chrono::milliseconds(100);
      return true;
    });
    start_link(true);
    start_task("status_notification_loop");
    // Three is one status each for connectors 0, 1 and 2. The tests count on from here: the first
    // status they cause has index 3.
    return cs.wait_for_record([](const auto& r) { return received(r).size() >= 3; }, seconds(20));
  }
};

TEST_F(ReservationTriggerTest, ReservedConnectorIsReportedUntilItsExpiryDate) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs));
  const std::string answer = cs.call("ReserveNow", Json{{"connectorId", 1},
                                                        {"expiryDate", utc_in(4)},
                                                        {"idTag", "TAG-1"},
                                                        {"reservationId", 11}});
  EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  // Waiting for at least four and then reading index 3 stays right even if the status sent on
  // expiry has arrived in between, as the record only grows.
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return received(r).size() >= 4; }, seconds(20)));
  EXPECT_EQ(received(cs.record()).at(3), Status(1, "Reserved"));
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return received(r).size() >= 5; }, seconds(20)));
  EXPECT_EQ(received(cs.record()).at(4), Status(1, "Available"));
  // The expiry also removes the stored reservation, not just the Reserved state.
  EXPECT_TRUE(_ri.hgetall("OCPP:reservations").empty());

  // Connector 0 stands for the whole charge point; here such a reservation is refused although
  // both connectors are Available again.
  const std::string station = cs.call("ReserveNow", Json{{"connectorId", 0},
                                                         {"expiryDate", utc_in(60)},
                                                         {"idTag", "TAG-1"},
                                                         {"reservationId", 12}});
  EXPECT_NE(station.find(R"({"status":"Rejected"})"), std::string::npos) << station;
  // It was never made: nothing to cancel.
  const std::string cancel = cs.call("CancelReservation", Json{{"reservationId", 12}});
  EXPECT_NE(cancel.find(R"({"status":"Rejected"})"), std::string::npos) << cancel;

  // Bad input is answered with a CallError and leaves nothing stored.
  const std::vector<Json> bad = {
      Json{{"connectorId", 1}, {"expiryDate", "tomorrow"}, {"idTag", "T"}, {"reservationId", 13}},
      Json{{"connectorId", "one"},
           {"expiryDate", utc_in(60)},
           {"idTag", "T"},
           {"reservationId", 14}},
  };
  // The first payload has an expiryDate that is no date, the second a connectorId of the wrong
  // type. A CallError frame starts with message type 4, and rfind with position 0 matches only at
  // the start of the answer.
  for (const Json& payload : bad) {
    const std::string refused = cs.call("ReserveNow", payload);
    EXPECT_EQ(refused.rfind("[4,", 0), 0u) << refused;
  }
  EXPECT_TRUE(_ri.hgetall("OCPP:reservations").empty());
}

TEST_F(ReservationTriggerTest, TriggeredStatusNotificationsForTheStationAndEachConnector) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs));
  // Without a connectorId the request covers connector 0 and both outlets. The fixed unique_id
  // lets answered_at find this call's answer in the record.
  const std::string answer =
      cs.call("TriggerMessage", Json{{"requestedMessage", "StatusNotification"}},
              {.unique_id = "trigger-1"});
  EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return received(r).size() >= 6; }, seconds(20)));
  const std::vector<Json> record = cs.record();
  const std::vector<Status> statuses = received(record);
  // Compares everything after the three start-up statuses, so a missing, extra or reordered status
  // fails. The wait for six above keeps begin() + 3 within the vector.
  EXPECT_EQ(std::vector<Status>(statuses.begin() + 3, statuses.end()),
            (std::vector<Status>{{0, "Available"}, {1, "Available"}, {2, "Available"}}));
  const std::optional<double> answered = answered_at(record, "trigger-1");
  ASSERT_TRUE(answered);
  // The first triggered status must follow the answer by at least 0.9 s: answered at 10.0, a
  // status at 10.5 fails and one at 11.0 passes.
  EXPECT_GE(calls_of(record, "StatusNotification").at(3).t - *answered, 0.9);

  // The station has connectors 1 and 2 only, so a trigger for connector 3 is refused.
  const std::string rejected =
      cs.call("TriggerMessage", Json{{"requestedMessage", "MeterValues"}, {"connectorId", 3}});
  EXPECT_NE(rejected.find(R"({"status":"Rejected"})"), std::string::npos) << rejected;
}

}  // namespace
}  // namespace dcf::ocpp16::testing
