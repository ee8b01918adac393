#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "src/evse/charge/charge.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::log::DEBUG;
using dcf::log::INFO;
using dcf::log::WARNING;
using dcf::ocpp::v16::AvailabilityStatus;
using dcf::ocpp::v16::AvailabilityType;
using Availability = AdapterTest;

constexpr auto INOPERATIVE = AvailabilityType::inoperative;
constexpr auto OPERATIVE = AvailabilityType::operative;

std::string text(AvailabilityStatus status) {
  return std::string(dcf::ocpp::v16::wire_text(status));
}

const Json NONE_PENDING = Json::object();
const Json ONE_PENDING = {{"1", "Inoperative"}};

TEST_F(Availability, RequestsDecideOnIdLockAndState) {
  struct Case {
    const char* name;
    std::int64_t connector;
    AvailabilityType type;
    bool locked_before;
    Json state;  // of connector 1
    AvailabilityStatus status;
    int locked_after;
    Json pending;
    std::vector<std::string> lines;  // after the "Changing connector ..." line
  };
  const std::vector<Case> cases = {
      {"id below 0",
       -1,
       INOPERATIVE,
       false,
       "TIdle",
       AvailabilityStatus::rejected,
       0,
       NONE_PENDING,
       {"Invalid ocpp connector -1. Rejecting."}},
      {"the station",
       0,
       INOPERATIVE,
       false,
       "TIdle",
       AvailabilityStatus::rejected,
       0,
       NONE_PENDING,
       {"Invalid ocpp connector 0. Rejecting."}},
      {"id above n",
       3,
       INOPERATIVE,
       false,
       "TIdle",
       AvailabilityStatus::rejected,
       0,
       NONE_PENDING,
       {"Invalid ocpp connector 3. Rejecting."}},
      {"already Inoperative",
       1,
       INOPERATIVE,
       true,
       "T9",
       AvailabilityStatus::accepted,
       1,
       NONE_PENDING,
       {"Connector 1 was already in state Inoperative. Accepting."}},
      {"already Operative",
       1,
       OPERATIVE,
       false,
       "T9",
       AvailabilityStatus::accepted,
       0,
       NONE_PENDING,
       {"Connector 1 was already in state Operative. Accepting."}},
      {"Inoperative, Available",
       1,
       INOPERATIVE,
       false,
       "TIdle",
       AvailabilityStatus::accepted,
       1,
       NONE_PENDING,
       {}},
      {"Operative, locked while charging",
       1,
       OPERATIVE,
       true,
       "T9",
       AvailabilityStatus::accepted,
       0,
       NONE_PENDING,
       {}},
      {"Inoperative, Charging",
       1,
       INOPERATIVE,
       false,
       "T9",
       AvailabilityStatus::scheduled,
       0,
       ONE_PENDING,
       {}},
      {"Inoperative, Connected",
       1,
       INOPERATIVE,
       false,
       "T2",
       AvailabilityStatus::scheduled,
       0,
       ONE_PENDING,
       {}},
      {"Inoperative, Finishing",
       1,
       INOPERATIVE,
       false,
       "T17",
       AvailabilityStatus::scheduled,
       0,
       ONE_PENDING,
       {}},
      {"Inoperative, a fault",
       1,
       INOPERATIVE,
       false,
       "T26",
       AvailabilityStatus::scheduled,
       0,
       ONE_PENDING,
       {}},
      {"Inoperative, no state",
       1,
       INOPERATIVE,
       false,
       nullptr,
       AvailabilityStatus::scheduled,
       0,
       ONE_PENDING,
       {"No status was available. Got status: None"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    processes.set(0, c.state);
    set_switch("BASIC", "locked", c.locked_before ? 1 : 0, 0);
    EXPECT_EQ(text(adapter().change_availability(c.connector, c.type)), text(c.status));
    EXPECT_EQ(locked_value(0), Json(c.locked_after));
    EXPECT_EQ(locked_value(1), Json(0));
    EXPECT_EQ(scheduled(), c.pending);
    std::vector<std::string> lines = {"Changing connector " + std::to_string(c.connector) +
                                      " availability to " +
                                      std::string(dcf::ocpp::v16::wire_text(c.type))};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(adapter_log->messages(), lines);
    EXPECT_TRUE(adapter_logged(INFO, lines.front()));
  }
  EXPECT_TRUE(adapter_logged(WARNING, "No status was available. Got status: None"));
}

// An idle connector whose charging process shows why it takes no car (no room for a charge's
// records) is Unavailable, whatever its lock, and Available again once the reason is gone.
TEST_F(Availability, AnIdleConnectorThatCannotKeepRecordsIsUnavailable) {
  const redis_utils::RedisInterface live(dcf::testing::RedisPair::get().volatile_socket());
  processes.set(0, Json("TIdle"));
  processes.set(1, Json("TIdle"));
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::available);
  live.hset("charge-0:current", Json{{evse::Charge::UNAVAILABLE_FIELD, "No charge starts"}});
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::unavailable);
  EXPECT_EQ(adapter().get_connector_status(2), ConnectorState::available);
  live.hdel("charge-0:current", {evse::Charge::UNAVAILABLE_FIELD});
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::available);
}

TEST_F(Availability, ScheduledInoperativeIsCarriedOutOnceTheConnectorIsFree) {
  processes.set(0, Json("T9"));
  ASSERT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::scheduled);
  EXPECT_EQ(scheduled(), ONE_PENDING);
  processes.set(0, Json("T17"));
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::finishing);
  EXPECT_EQ(locked_value(0), Json(0));

  processes.set(0, Json("TIdle"));
  adapter_log->clear();
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::unavailable);
  EXPECT_EQ(locked_value(0), Json(1));
  EXPECT_EQ(scheduled(), NONE_PENDING);
  EXPECT_EQ(adapter_log->messages(),
            std::vector<std::string>{"Connector 1 scheduled availability Inoperative applied"});
  EXPECT_TRUE(adapter_logged(INFO, "Connector 1 scheduled availability Inoperative applied"));
  // Locked from then on, as any Inoperative connector.
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::unavailable);
  EXPECT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::accepted);
}

TEST_F(Availability, RepeatedInoperativeOnAConnectorNowFreeIsAcceptedAtOnce) {
  processes.set(0, Json("T9"));
  ASSERT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::scheduled);
  processes.set(0, Json("TIdle"));
  adapter_log->clear();
  EXPECT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::accepted);
  EXPECT_EQ(locked_value(0), Json(1));
  EXPECT_EQ(scheduled(), NONE_PENDING);
  EXPECT_EQ(adapter_log->messages(),
            std::vector<std::string>{"Changing connector 1 availability to Inoperative"});
}

TEST_F(Availability, OperativeCancelsAPendingInoperative) {
  processes.set(0, Json("T9"));
  ASSERT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::scheduled);
  adapter_log->clear();
  EXPECT_EQ(adapter().change_availability(1, OPERATIVE), AvailabilityStatus::accepted);
  EXPECT_EQ(scheduled(), NONE_PENDING);
  EXPECT_TRUE(adapter_logged(INFO, "Connector 1 scheduled availability Inoperative cancelled"));
  processes.set(0, Json("TIdle"));
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::available);
  EXPECT_EQ(locked_value(0), Json(0));
}

TEST_F(Availability, PendingInoperativeSurvivesANewAdapterAndARestartOfTheServer) {
  processes.set(0, Json("T9"));
  ASSERT_EQ(adapter().change_availability(1, INOPERATIVE), AvailabilityStatus::scheduled);
  rebuild_adapter();
  dcf::testing::RedisPair::get().persistent_server().restart();
  authorization::testing::drop_broken_connections(authorization::testing::persistent_ri());
  EXPECT_EQ(scheduled(), ONE_PENDING);

  processes.set(0, Json("TIdle"));
  EXPECT_EQ(adapter().get_connector_status(1), ConnectorState::unavailable);
  EXPECT_EQ(locked_value(0), Json(1));
  EXPECT_EQ(scheduled(), NONE_PENDING);
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
