#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/ocpp/adapter_fixture.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::log::WARNING;
using S = ConnectorState;
using ConnectorStatus = AdapterTest;

std::string text(S state) {
  return std::string(dcf::ocpp::v16::wire_text(state));
}

TEST_F(ConnectorStatus, EveryChargingStateOfAFreeUnlockedConnector) {
  struct Row {
    std::vector<const char*> states;
    S expected;
  };
  const std::vector<Row> rows = {
      {{"TIdle"}, S::available},
      {{"T0", "T1", "T2", "T3", "T4", "T5"}, S::connected},
      {{"T6", "T7", "T8", "T9", "T10", "T11", "T12", "T13", "T14", "T15", "T16"}, S::charging},
      {{"T17"}, S::finishing},
      // A fault answers Unknown until it has lasted 10 s (below).
      {{"T18", "T25", "T26", "T34"}, S::unknown},
  };
  for (const Row& row : rows) {
    for (const char* state : row.states) {
      processes.set(0, Json(state));
      EXPECT_EQ(text(adapter().get_connector_status(1)), text(row.expected)) << state;
      // Each fault starts a wait of its own only after a state that ends it.
      processes.set(0, Json("T0"));
      adapter().get_connector_status(1);
    }
  }
  EXPECT_TRUE(adapter_log->lines().empty());
}

TEST_F(ConnectorStatus, IdleConnectorLockedOrAuthorised) {
  processes.set(0, Json("TIdle"));
  set_switch("BASIC", "locked", 1, 0);
  EXPECT_EQ(adapter().get_connector_status(1), S::unavailable);
  set_switch("BASIC", "locked", 0, 0);
  EXPECT_EQ(adapter().get_connector_status(1), S::available);

  // Authorised (a free charger): the lock is not read. The store is made to hold 1 behind the
  // service's back, so a read of it would answer Unavailable.
  set_switch("RFID", "rfid_enable", 0);
  authorization::testing::persistent_ri().set("cfg:BASIC0.locked", Json("1"),
                                              {.conversion = false});
  ASSERT_TRUE(auth().is_authorized(0));
  EXPECT_EQ(adapter().get_connector_status(1), S::preparing);
}

TEST_F(ConnectorStatus, NoStateOrAnUnknownNameAnswersUnknownWithAWarning) {
  struct Row {
    const char* name;
    std::function<void(ChargingProcesses&)> script;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"a name outside the lists", [](auto& p) { p.set(0, Json("T19")); }, "T19"},
      {"a name in lower case", [](auto& p) { p.set(0, Json("t0")); }, "t0"},
      {"a null state", [](auto& p) { p.set(0, Json(nullptr)); }, "None"},
      {"an error answer", [](auto& p) { p.fail(0); }, "None"},
      {"silence past the time-out", [](auto& p) { p.set(0, std::nullopt); }, "None"},
  };
  for (const Row& row : rows) {
    // A pending fault is ended by any of these.
    processes.set(0, Json("T26"));
    ASSERT_EQ(adapter().get_connector_status(1), S::unknown);
    clock.advance(10.5);
    row.script(processes);
    adapter_log->clear();
    EXPECT_EQ(adapter().get_connector_status(1), S::unknown) << row.name;
    EXPECT_EQ(adapter_log->messages(),
              std::vector<std::string>{"No status was available. Got status: " + row.shown})
        << row.name;
    processes.set(0, Json("T26"));
    EXPECT_EQ(adapter().get_connector_status(1), S::unknown) << row.name << ": a new wait";
    processes.set(0, Json("T0"));
    adapter().get_connector_status(1);
  }
}

TEST_F(ConnectorStatus, FaultIsDebouncedForTenSecondsOnTheMonotonicClock) {
  processes.set(0, Json("T26"));
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(10.0);
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(0.5);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);

  // An idle spell starts a new wait.
  processes.set(0, Json("TIdle"));
  EXPECT_EQ(adapter().get_connector_status(1), S::available);
  processes.set(0, Json("T18"));
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(10.0);
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(0.5);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);
}

TEST_F(ConnectorStatus, EachConnectorWaitsOnItsOwnTime) {
  // A healthy connector does not clear a faulty one's wait.
  processes.set(0, Json("T26"));
  processes.set(1, Json("TIdle"));
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(6.0);
  EXPECT_EQ(adapter().get_connector_status(2), S::available);
  EXPECT_EQ(adapter().get_connector_status(1), S::unknown);
  clock.advance(4.5);
  EXPECT_EQ(adapter().get_connector_status(2), S::available);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);

  // Two faulty connectors: the second does not share the first one's time.
  processes.set(1, Json("T25"));
  EXPECT_EQ(adapter().get_connector_status(2), S::unknown);
  clock.advance(10.0);
  EXPECT_EQ(adapter().get_connector_status(2), S::unknown);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);
  clock.advance(0.5);
  EXPECT_EQ(adapter().get_connector_status(2), S::faulted);
}

TEST_F(ConnectorStatus, StationAnswersUnavailableOnlyWhenEveryConnectorIs) {
  if (!private_home()) {
    GTEST_SKIP() << "needs a private /home for the station's static file";
  }
  processes.set(0, Json("TIdle"));
  processes.set(1, Json("TIdle"));
  set_switch("BASIC", "locked", 1, 0);
  set_switch("BASIC", "locked", 1, 1);
  EXPECT_EQ(adapter().get_connector_status(0), S::unavailable);
  EXPECT_EQ(processes.asked(0), 1);
  EXPECT_EQ(processes.asked(1), 1);

  // The first connector that is not Unavailable decides; the rest are not asked.
  set_switch("BASIC", "locked", 0, 0);
  EXPECT_EQ(adapter().get_connector_status(0), S::available);
  EXPECT_EQ(processes.asked(0), 2);
  EXPECT_EQ(processes.asked(1), 1);

  // A fault (Unknown, then Faulted) is not Unavailable, and the inner queries keep its time.
  processes.set(0, Json("T26"));
  EXPECT_EQ(adapter().get_connector_status(0), S::available);
  clock.advance(10.5);
  EXPECT_EQ(adapter().get_connector_status(0), S::available);
  EXPECT_EQ(adapter().get_connector_status(1), S::faulted);

  write_station_file(0);
  EXPECT_EQ(adapter().get_connector_status(0), S::unavailable);
}

TEST_F(ConnectorStatus, ConnectorCountFollowsTheStaticFileAtEveryCall) {
  if (!private_home()) {
    GTEST_SKIP() << "needs a private /home for the station's static file";
  }
  write_station_file(1);
  EXPECT_EQ(adapter().get_num_connectors(), 1);
  write_station_file(2);
  EXPECT_EQ(adapter().get_num_connectors(), 2);
}

TEST_F(ConnectorStatus, CanStartChargeFollowsTheState) {
  struct Row {
    Json state;
    bool locked;
    bool can_start;
  };
  const std::vector<Row> rows = {
      {"TIdle", false, true}, {"T3", false, true},   {"T17", false, true},    {"T9", false, false},
      {"TIdle", true, false}, {"T26", false, false}, {nullptr, false, false},
  };
  for (const Row& row : rows) {
    processes.set(0, row.state);
    set_switch("BASIC", "locked", row.locked ? 1 : 0, 0);
    EXPECT_EQ(adapter().can_start_charge(1), row.can_start) << row.state.dump();
  }
  // Preparing: authorised while idle.
  set_switch("RFID", "rfid_enable", 0);
  processes.set(0, Json("TIdle"));
  EXPECT_TRUE(adapter().can_start_charge(1));
}

TEST_F(ConnectorStatus, OperationsWithoutEffect) {
  processes.set(0, Json("TIdle"));
  EXPECT_TRUE(adapter().unlock_connector(1));
  EXPECT_TRUE(adapter().unlock_connector(7));
  adapter().show_invalid_card();
  EXPECT_EQ(locked_value(0), Json(0));
  EXPECT_EQ(adapter().get_connector_status(1), S::available);
  EXPECT_EQ(adapter().get_log_filename(), "/home/pi/ramdisk/DC_Faxon.log");
  EXPECT_EQ(adapter().get_logs_directory(), "/home/pi/logs");
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
