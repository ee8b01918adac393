// Remote starts, remote stops and unlocks through the real charge point against the scripted
// central system, on the Redis pair with the recording adapters: each row a request, its answer,
// the lines it leaves, what the charger was asked and what the central system then received.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/wired_station_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using std::chrono::seconds;
using S = ConnectorState;

// One request of the central system and what it must lead to.
struct Row {
  std::string name;
  std::string action;
  Json payload;
  std::string status;  // the answer's status
  // The profile's lines of these levels, exactly and in order, the follow-up's included.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // The charger adapter's start, stop and unlock calls, in order.
  std::vector<AdapterCall> calls;
  std::function<void()> arrange = [] {};
  // Every list of suitable connectors logged, in order.
  std::vector<std::string> suitable = {};
  // The connector that then reports charging: its StartTransaction must follow.
  std::optional<std::int64_t> charging = std::nullopt;
  // The connector whose TxProfile the request's charging profile became.
  std::optional<std::int64_t> profile_on = std::nullopt;
  // The StopTransaction that follows: its transaction id (none: sent without) and reason.
  std::optional<std::pair<std::optional<std::int64_t>, std::string>> stopped = std::nullopt;
};

class CoreRemoteTest : public WiredStationTest {
 protected:
  std::vector<std::string> suitable_lists() const {
    const std::string prefix = "_get_suitable_connectors| suitable_connectors: ";
    std::vector<std::string> lists;
    for (const std::string& line : core_lines(log::INFO)) {
      if (line.starts_with(prefix)) {
        lists.push_back(line.substr(prefix.size()));
      }
    }
    return lists;
  }

  std::vector<std::int64_t> profile_ids(std::int64_t conn_id) {
    return on_loop([&] {
      std::vector<std::int64_t> ids;
      for (const ChargingProfile& profile : cp->smart_charging->profiles().get_profiles(conn_id)) {
        ids.push_back(profile.charging_profile_id);
      }
      return ids;
    });
  }

  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      reset();
      for (const std::int64_t conn_id : {0, 1, 2}) {
        _ri.delete_(Json(SmartChargingProfilesHandler::_profile_key(conn_id)));
      }
      put("AuthorizeRemoteTxRequests", "false");
      row.arrange();
      const std::size_t starts = received("StartTransaction").size();
      const std::size_t stops = received("StopTransaction").size();
      core_log.clear();
      ca.clear_calls();
      const Json answer = toolbox::parse_json(cs.call(row.action, row.payload));
      ASSERT_EQ(answer.at(0), 3) << answer;
      EXPECT_EQ(answer.at(2), (Json{{"status", row.status}}));
      // What follows the answer has run once the lines and calls are complete.
      dcf::testing::wait_until([&] {
        return core_lines(log::WARNING) == row.warnings && core_lines(log::ERROR) == row.errors &&
               charger_calls() == row.calls && suitable_lists() == row.suitable;
      });
      EXPECT_EQ(core_lines(log::WARNING), row.warnings);
      EXPECT_EQ(core_lines(log::ERROR), row.errors);
      EXPECT_EQ(charger_calls(), row.calls);
      EXPECT_EQ(suitable_lists(), row.suitable);
      for (const std::int64_t conn_id : {1, 2}) {
        EXPECT_EQ(profile_ids(conn_id), row.profile_on == conn_id ? std::vector<std::int64_t>{5}
                                                                  : std::vector<std::int64_t>{})
            << conn_id;
      }
      if (row.charging) {
        ca.set_state(*row.charging, S::charging);
        ASSERT_TRUE(wait_received("StartTransaction", starts + 1));
        const Json start = received("StartTransaction").back();
        EXPECT_EQ(start["connectorId"], *row.charging);
        EXPECT_EQ(start["idTag"], row.payload["idTag"]);
        ASSERT_TRUE(dcf::testing::wait_until(
            [&] { return cp->tc->get_transaction_id(*row.charging).has_value(); }));
      }
      if (row.stopped) {
        ASSERT_TRUE(wait_received("StopTransaction", stops + 1));
        const Json stop = received("StopTransaction").back();
        EXPECT_EQ(stop.value("transactionId", Json()),
                  row.stopped->first ? Json(*row.stopped->first) : Json());
        EXPECT_EQ(stop["reason"], row.stopped->second);
      } else {
        EXPECT_EQ(received("StopTransaction").size(), stops);
      }
    }
  }
};

std::string refusal(int conn_id, const std::string& reason) {
  return "_get_suitable_connectors| connector_id: " + std::to_string(conn_id) +
         " can't start charge reason: " + reason;
}

// A TxProfile as the central system sends it with a start.
Json tx_profile(const char* purpose = "TxProfile") {
  return Json{{"chargingProfileId", 5},
              {"stackLevel", 0},
              {"chargingProfilePurpose", purpose},
              {"chargingProfileKind", "Relative"},
              {"chargingSchedule",
               {{"chargingRateUnit", "A"},
                {"chargingSchedulePeriod", {{{"startPeriod", 0}, {"limit", 16.0}}}}}}};
}

TEST_F(CoreRemoteTest, RemoteStartIsAnsweredFromTheChecksAndFollowedByTheStart) {
  ASSERT_TRUE(started());
  const auto start = [](Json connector, const std::string& id_tag = "TAG-1") {
    Json payload = {{"idTag", id_tag}};
    if (!connector.is_null()) {
      payload["connectorId"] = connector;
    }
    return payload;
  };
  const auto state = [this](std::int64_t conn_id, S s) {
    return [this, conn_id, s] { ca.set_state(conn_id, s); };
  };
  const std::string rs = "RemoteStartTransaction";
  const std::string not_suitable_1 =
      "_on_remote_start_transaction| connector_id: 1 not in "
      "suitable_connectors";
  Json with_profile = start(1);
  with_profile["chargingProfile"] = tx_profile();
  Json with_bad_profile = start(2);
  with_bad_profile["chargingProfile"] = tx_profile("ChargePointMaxProfile");
  Json with_default_profile = start(1);
  with_default_profile["chargingProfile"] = tx_profile("TxDefaultProfile");
  Json with_unordered_profile = start(2);
  with_unordered_profile["chargingProfile"] = tx_profile();
  with_unordered_profile["chargingProfile"]["chargingSchedule"]["chargingSchedulePeriod"] =
      Json::array({{{"startPeriod", 60}, {"limit", 16.0}}});
  run({
      {.name = "an Available connector",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .calls = {start_call(1, "TAG-1")},
       .suitable = {"[1]", "[1]"},
       .charging = 1},
      {.name = "Preparing",
       .action = rs,
       .payload = start(2),
       .status = "Accepted",
       .calls = {start_call(2, "TAG-1")},
       .arrange = state(2, S::connected),
       .suitable = {"[2]", "[2]"},
       .charging = 2},
      {.name = "Finishing",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .calls = {start_call(1, "TAG-1")},
       .arrange = state(1, S::finishing),
       .suitable = {"[1]", "[1]"},
       .charging = 1},
      {.name = "Reserved for this tag",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .calls = {start_call(1, "TAG-1")},
       .arrange = [&] { reserve(1, "TAG-1"); },
       .suitable = {"[1]", "[1]"},
       .charging = 1},
      {.name = "Reserved for another tag",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "reservation")},
       .arrange = [&] { reserve(1, "TAG-2"); },
       .suitable = {"[]"}},
      {.name = "Charging",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::charging),
       .suitable = {"[]"}},
      {.name = "Charging with a cached transaction: the first failing check decides",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange =
           [&] {
             ca.set_state(1, S::charging);
             ca.set_can_start_charge(1, false);
             cp->tc->add_transaction(1, 11, "TAG-9", false);
           },
       .suitable = {"[]"}},
      {.name = "Unavailable",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::unavailable),
       .suitable = {"[]"}},
      {.name = "Faulted",
       .action = rs,
       .payload = start(2),
       .status = "Rejected",
       .warnings = {refusal(2, "status")},
       .arrange = state(2, S::faulted),
       .suitable = {"[]"}},
      {.name = "no status",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::unknown),
       .suitable = {"[]"}},
      {.name = "the charger cannot start",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "charger_adapter")},
       .arrange = [&] { ca.set_can_start_charge(1, false); },
       .suitable = {"[]"}},
      {.name = "a transaction is cached",
       .action = rs,
       .payload = start(2),
       .status = "Rejected",
       .warnings = {refusal(2, "active transaction")},
       .arrange = [&] { cp->tc->add_transaction(2, 12, "TAG-9", false); },
       .suitable = {"[]"}},
      {.name = "beyond the connectors", .action = rs, .payload = start(3), .status = "Rejected"},
      {.name = "negative",
       .action = rs,
       .payload = start(-1),
       .status = "Rejected",
       .warnings = {"on_remote_start_transaction| connector_id -1 names no connector"}},
      {.name = "beyond the connectors with authorisation on: no Authorize",
       .action = rs,
       .payload = start(3, "TAG-OUT"),
       .status = "Rejected",
       .arrange = [&] { put("AuthorizeRemoteTxRequests", "true"); }},
      {.name = "no connector: the free one is started",
       .action = rs,
       .payload = start(nullptr),
       .status = "Accepted",
       .warnings = {refusal(1, "status"), refusal(1, "status")},
       .calls = {start_call(2, "TAG-1")},
       .arrange = state(1, S::charging),
       .suitable = {"[2]", "[2]"},
       .charging = 2},
      // A connector id names a connector: 0 is none.
      {.name = "connector 0",
       .action = rs,
       .payload = start(0),
       .status = "Rejected",
       .warnings = {"on_remote_start_transaction| connector_id 0 names no connector"}},
      {.name = "authorisation on, the tag accepted",
       .action = rs,
       .payload = start(1, "TAG-OK"),
       .status = "Accepted",
       .calls = {start_call(1, "TAG-OK")},
       .arrange = [&] { put("AuthorizeRemoteTxRequests", "true"); },
       .suitable = {"[1]", "[1]"},
       .charging = 1},
      {.name = "authorisation on, the tag refused: nothing starts",
       .action = rs,
       .payload = start(1, "TAG-BAD"),
       .status = "Accepted",
       .warnings = {"_get_suitable_connectors| authorization rejected for id_tag: TAG-BAD",
                    not_suitable_1},
       .arrange =
           [&] {
             put("AuthorizeRemoteTxRequests", "true");
             refuse_authorisation();
           },
       .suitable = {"[1]"}},
      {.name = "the charger refuses the start; the profile is still stored",
       .action = rs,
       .payload = with_profile,
       .status = "Accepted",
       .errors = {"_on_remote_start_transaction| charger adapter could not start transaction"},
       .calls = {start_call(1, "TAG-1")},
       .arrange = [&] { ca.set_start_result(1, false); },
       .suitable = {"[1]", "[1]"},
       .profile_on = 1},
      {.name = "a valid TxProfile becomes the transaction's",
       .action = rs,
       .payload = with_profile,
       .status = "Accepted",
       .calls = {start_call(1, "TAG-1")},
       .suitable = {"[1]", "[1]"},
       .charging = 1,
       .profile_on = 1},
      // The profile of a start is the transaction's: any other purpose refuses the start.
      {.name = "a station maximum: nothing starts, nothing is stored",
       .action = rs,
       .payload = with_bad_profile,
       .status = "Rejected",
       .warnings = {"on_remote_start_transaction| the charging profile is no TxProfile"}},
      {.name = "a default profile: nothing starts, nothing is stored",
       .action = rs,
       .payload = with_default_profile,
       .status = "Rejected",
       .warnings = {"on_remote_start_transaction| the charging profile is no TxProfile"}},
      {.name = "a TxProfile the store refuses: the start stands",
       .action = rs,
       .payload = with_unordered_profile,
       .status = "Accepted",
       .errors = {"_on_remote_start_transaction| could not set tx profile"},
       .calls = {start_call(2, "TAG-1")},
       .suitable = {"[2]", "[2]"},
       .charging = 2},
  });
  EXPECT_TRUE(core_log.contains(log::INFO,
                                "_can_start_charge_status| conn_id 2 has status: "
                                "Available"));
  EXPECT_TRUE(received("Authorize").size() == 2);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(CoreRemoteTest, RemoteStopAndUnlockOfCachedTransactions) {
  ASSERT_TRUE(started());
  const auto cached = [this](std::int64_t conn_id, std::optional<std::int64_t> transaction_id) {
    return [this, conn_id, transaction_id] {
      cp->tc->add_transaction(conn_id, transaction_id, "TAG-" + std::to_string(conn_id), false);
    };
  };
  const std::string stop = "RemoteStopTransaction";
  const std::string unlock = "UnlockConnector";
  const std::pair<std::optional<std::int64_t>, std::string> remote_12{12, "Remote"};
  run({
      {.name = "stop: no cached transaction has the id",
       .action = stop,
       .payload = {{"transactionId", 99}},
       .status = "Rejected",
       .errors = {"on_remote_stop_transaction| transaction not found"},
       .arrange = cached(1, 11)},
      {.name = "stop: the running transaction has no id yet",
       .action = stop,
       .payload = {{"transactionId", 11}},
       .status = "Rejected",
       .errors = {"on_remote_stop_transaction| transaction not found"},
       .arrange = cached(2, std::nullopt)},
      {.name = "stop: the charger takes it",
       .action = stop,
       .payload = {{"transactionId", 12}},
       .status = "Accepted",
       .calls = {stop_call(2, "TAG-2")},
       .arrange =
           [&] {
             cached(1, 11)();
             cached(2, 12)();
           },
       .stopped = remote_12},
      {.name = "stop: the charger refuses",
       .action = stop,
       .payload = {{"transactionId", 12}},
       .status = "Rejected",
       .errors = {"on_remote_stop_transaction| charger adapter could not stop transaction"},
       .calls = {stop_call(2, "TAG-2")},
       .arrange =
           [&] {
             cached(2, 12)();
             ca.set_stop_result(2, false);
           }},
      // Ending a transaction is all the station can do to free a connector: without one there
      // is no lock to release, and an id that names no connector has none either.
      {.name = "unlock: no cached transaction",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "NotSupported",
       .arrange = cached(2, 12)},
      {.name = "unlock: the station",
       .action = unlock,
       .payload = {{"connectorId", 0}},
       .status = "NotSupported",
       .warnings = {"on_unlock_connector| the station has no connector 0"}},
      {.name = "unlock: beyond the connectors",
       .action = unlock,
       .payload = {{"connectorId", 3}},
       .status = "NotSupported",
       .warnings = {"on_unlock_connector| the station has no connector 3"},
       .arrange = cached(2, 12)},
      {.name = "unlock: a cached transaction",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "Unlocked",
       .calls = {stop_call(1, "TAG-1"), {"unlock_connector", Json::array({1})}},
       .arrange = cached(1, 11),
       .stopped = std::pair<std::optional<std::int64_t>, std::string>{11, "Local"}},
      {.name = "unlock: the charger's stop refuses, which changes nothing",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "Unlocked",
       .calls = {stop_call(1, "TAG-1"), {"unlock_connector", Json::array({1})}},
       .arrange =
           [&] {
             cached(1, 11)();
             ca.set_stop_result(1, false);
           },
       .stopped = std::pair<std::optional<std::int64_t>, std::string>{11, "Local"}},
      {.name = "unlock: the charger's stop fails: no StopTransaction",
       .action = unlock,
       .payload = {{"connectorId", 2}},
       .status = "UnlockFailed",
       .errors = {"unlock_connector| could not stop ongoing transaction: stop_transaction failed"},
       .calls = {stop_call(2, "TAG-2")},
       .arrange =
           [&] {
             cached(2, 12)();
             ca.throw_on("stop_transaction", 2);
           }},
      {.name = "unlock: the connector stays locked; the StopTransaction still follows",
       .action = unlock,
       .payload = {{"connectorId", 2}},
       .status = "UnlockFailed",
       .errors = {"unlock_connector| could not stop ongoing transaction: could not unlock "
                  "connector"},
       .calls = {stop_call(2, "TAG-2"), {"unlock_connector", Json::array({2})}},
       .arrange =
           [&] {
             cached(2, 12)();
             ca.set_unlock_result(2, false);
           },
       .stopped = std::pair<std::optional<std::int64_t>, std::string>{12, "Local"}},
  });
  EXPECT_EQ(received("StopTransaction").size(), 4U);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(CoreRemoteTest, AnOfflineStartIsStoppedByTheIdItsLateAnswerGave) {
  ASSERT_TRUE(started());
  reset();
  cs.refuse(503);
  cs.drop();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !connection_ok(); }));
  ca.clear_calls();
  // A free-mode start while the link is down, from a thread of the station's, as a car event
  // comes.
  std::thread starter([&] { cp->core->free_mode_start_transaction(1, std::string("FREE-OFF")); });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return charger_calls().size() == 1; }));
  ca.set_state(1, S::charging);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return cp->tc->has_active_transaction(1); }));
  EXPECT_FALSE(cp->tc->get_transaction_id(1));

  cs.refuse(0);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return cp->tc->get_transaction_id(1).has_value(); },
                                       seconds(40)));
  starter.join();
  const std::int64_t transaction_id = *cp->tc->get_transaction_id(1);
  const std::string answer =
      cs.call("RemoteStopTransaction", Json{{"transactionId", transaction_id}});
  EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  ASSERT_TRUE(wait_received("StopTransaction", 1));
  const Json stop = received("StopTransaction").back();
  EXPECT_EQ(stop["transactionId"], transaction_id);
  EXPECT_EQ(stop["reason"], "Remote");
  EXPECT_EQ(stop["idTag"], "FREE-OFF");
  EXPECT_EQ(charger_calls(),
            (std::vector<AdapterCall>{start_call(1, "FREE-OFF"), stop_call(1, "FREE-OFF")}));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
