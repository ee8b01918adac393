// Remote starts, remote stops and unlocks through the real charge point against the scripted
// central system, on the Redis pair with the recording adapters: each row a request, its answer,
// the lines it leaves and what the charger was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::AdapterCall;
using dcf::testing::ScriptedCentralSystem;
using std::chrono::seconds;
using S = ConnectorState;

// One request of the central system and what it must lead to.
struct Row {
  std::string name;
  std::string action;
  Json payload;
  std::string status;  // the answer's status
  // The profile's lines of these levels, exactly and in order.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // The charger adapter's start, stop and unlock calls, in order.
  std::vector<AdapterCall> calls;
  std::function<void()> arrange = [] {};
  // The suitable-connectors line, none when it must not be written.
  std::optional<std::string> suitable = std::nullopt;
};

class CoreRemoteTest : public LinkTest {
 protected:
  // The link with its sender; true once registered.
  bool started() {
    set_keys(cs.url(""), "CP_1");
    build();
    start_link(true);
    return dcf::testing::wait_until([this] { return connection_ok(); }, seconds(20));
  }

  // Both connectors Available and startable, no transaction cached, no reservation.
  void reset() {
    for (const std::int64_t conn_id : {1, 2}) {
      ca.set_state(conn_id, S::available);
      ca.set_can_start_charge(conn_id, true);
      ca.set_stop_result(conn_id, true);
      ca.set_unlock_result(conn_id, true);
    }
    _ri.delete_(std::string(TransactionsCacheHandler::TRANSACTIONS));
    ca.clear_throws();
    cs.call("CancelReservation", Json{{"reservationId", 7}});
  }

  void reserve(std::int64_t conn_id, const std::string& id_tag) {
    const std::string answer = cs.call("ReserveNow", Json{{"connectorId", conn_id},
                                                          {"expiryDate", "2099-01-01T00:00:00Z"},
                                                          {"idTag", id_tag},
                                                          {"reservationId", 7}});
    ASSERT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  }

  // The first line of each message (an error's own lines follow it).
  std::vector<std::string> core_lines(int level) const {
    std::vector<std::string> found;
    for (const auto& line : core_log.lines()) {
      if (line.level == level) {
        found.push_back(line.message.substr(0, line.message.find('\n')));
      }
    }
    return found;
  }

  std::vector<AdapterCall> charger_calls() const {
    std::vector<AdapterCall> found;
    for (const AdapterCall& call : ca.calls()) {
      if (call.name == "start_transaction" || call.name == "stop_transaction" ||
          call.name == "unlock_connector") {
        found.push_back(call);
      }
    }
    return found;
  }

  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      reset();
      row.arrange();
      core_log.clear();
      ca.clear_calls();
      const Json answer = toolbox::parse_json(cs.call(row.action, row.payload));
      ASSERT_EQ(answer.at(0), 3) << answer;
      EXPECT_EQ(answer.at(2), (Json{{"status", row.status}}));
      EXPECT_EQ(core_lines(log::WARNING), row.warnings);
      EXPECT_EQ(core_lines(log::ERROR), row.errors);
      EXPECT_EQ(charger_calls(), row.calls);
      const std::string suitable_line = "_get_suitable_connectors| suitable_connectors: ";
      std::optional<std::string> suitable;
      for (const std::string& line : core_lines(log::INFO)) {
        if (line.starts_with(suitable_line)) {
          suitable = line.substr(suitable_line.size());
        }
      }
      EXPECT_EQ(suitable, row.suitable);
    }
  }

  ScriptedCentralSystem cs;
};

std::string refusal(int conn_id, const std::string& reason) {
  return "_get_suitable_connectors| connector_id: " + std::to_string(conn_id) +
         " can't start charge reason: " + reason;
}

AdapterCall stop_call(std::int64_t conn_id, const std::string& id_tag) {
  return {"stop_transaction", Json::array({conn_id, id_tag})};
}

TEST_F(CoreRemoteTest, RemoteStartIsAnsweredFromTheConnectorChecks) {
  ASSERT_TRUE(started());
  const auto start = [](Json connector) {
    Json payload = {{"idTag", "TAG-1"}};
    if (!connector.is_null()) {
      payload["connectorId"] = connector;
    }
    return payload;
  };
  const auto state = [this](std::int64_t conn_id, S s) {
    return [this, conn_id, s] { ca.set_state(conn_id, s); };
  };
  const auto cached = [this](std::int64_t conn_id) {
    return [this, conn_id] { cp->tc->add_transaction(conn_id, 11, "TAG-9", false); };
  };
  const std::string rs = "RemoteStartTransaction";
  run({
      {.name = "an Available connector",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .suitable = "[1]"},
      {.name = "Preparing",
       .action = rs,
       .payload = start(2),
       .status = "Accepted",
       .arrange = state(2, S::connected),
       .suitable = "[2]"},
      {.name = "Finishing",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .arrange = state(1, S::finishing),
       .suitable = "[1]"},
      {.name = "Reserved for this tag",
       .action = rs,
       .payload = start(1),
       .status = "Accepted",
       .arrange = [&] { reserve(1, "TAG-1"); },
       .suitable = "[1]"},
      {.name = "Reserved for another tag",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "reservation")},
       .arrange = [&] { reserve(1, "TAG-2"); },
       .suitable = "[]"},
      {.name = "Charging",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::charging),
       .suitable = "[]"},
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
       .suitable = "[]"},
      {.name = "Unavailable",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::unavailable),
       .suitable = "[]"},
      {.name = "Faulted",
       .action = rs,
       .payload = start(2),
       .status = "Rejected",
       .warnings = {refusal(2, "status")},
       .arrange = state(2, S::faulted),
       .suitable = "[]"},
      {.name = "no status",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::unknown),
       .suitable = "[]"},
      {.name = "the charger refuses",
       .action = rs,
       .payload = start(1),
       .status = "Rejected",
       .warnings = {refusal(1, "charger_adapter")},
       .arrange = [&] { ca.set_can_start_charge(1, false); },
       .suitable = "[]"},
      {.name = "a transaction is cached",
       .action = rs,
       .payload = start(2),
       .status = "Rejected",
       .warnings = {refusal(2, "active transaction")},
       .arrange = cached(2),
       .suitable = "[]"},
      {.name = "beyond the connectors", .action = rs, .payload = start(3), .status = "Rejected"},
      {.name = "negative", .action = rs, .payload = start(-1), .status = "Rejected"},
      {.name = "no connector: the free one suits",
       .action = rs,
       .payload = start(nullptr),
       .status = "Accepted",
       .warnings = {refusal(1, "status")},
       .arrange = state(1, S::charging),
       .suitable = "[2]"},
      {.name = "connector 0: both suit",
       .action = rs,
       .payload = start(0),
       .status = "Accepted",
       .suitable = "[1, 2]"},
      {.name = "connector 0: none suits",
       .action = rs,
       .payload = start(0),
       .status = "Rejected",
       .warnings = {refusal(1, "status"), refusal(2, "active transaction")},
       .arrange =
           [&] {
             ca.set_state(1, S::charging);
             cp->tc->add_transaction(2, 12, "TAG-9", false);
           },
       .suitable = "[]"},
  });
  EXPECT_TRUE(core_log.contains(log::INFO,
                                "_can_start_charge_status| conn_id 2 has status: "
                                "Available"));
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
           }},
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
      {.name = "unlock: no cached transaction",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "Unlocked",
       .arrange = cached(2, 12)},
      {.name = "unlock: the station",
       .action = unlock,
       .payload = {{"connectorId", 0}},
       .status = "Unlocked"},
      {.name = "unlock: beyond the connectors",
       .action = unlock,
       .payload = {{"connectorId", 3}},
       .status = "Unlocked"},
      {.name = "unlock: a cached transaction",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "Unlocked",
       .calls = {stop_call(1, "TAG-1"), {"unlock_connector", Json::array({1})}},
       .arrange = cached(1, 11)},
      {.name = "unlock: the charger's stop refuses, which changes nothing",
       .action = unlock,
       .payload = {{"connectorId", 1}},
       .status = "Unlocked",
       .calls = {stop_call(1, "TAG-1"), {"unlock_connector", Json::array({1})}},
       .arrange =
           [&] {
             cached(1, 11)();
             ca.set_stop_result(1, false);
           }},
      {.name = "unlock: the connector stays locked",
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
           }},
      {.name = "unlock: the charger's stop fails",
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
  });
}

}  // namespace
}  // namespace dcf::ocpp16::testing
