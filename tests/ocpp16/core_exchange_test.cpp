// The Core and LocalAuthListManagement profiles of the real charge point, asked by the scripted
// central system over a websocket on loopback: each row a request frame, its answer and its
// effects on the stores, the charger adapter, the reboot request and the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exchange_fixture.hpp"
#include "ocpp/frame_redaction.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::AdapterCall;
using dcf::testing::LogCapture;
using ocpp::v16::AvailabilityStatus;
using toolbox::Json;

// One request of the central system and what it must lead to.
struct Row {
  std::string name;
  std::string action;
  Json payload;
  // The CallResult payload, or {"CallError": <code>}; null: check_answer looks at it.
  Json answer;
  std::function<void(const Json&)> check_answer = [](const Json&) {};
  std::vector<std::string> info_lines;   // each logged at info level
  std::vector<std::string> error_lines;  // each logged at error level
  std::function<void()> check = [] {};
  std::function<void()> arrange = [] {};
};

class CoreExchange : public ChargePointExchange {
 protected:
  // The answer's payload, or {"CallError": <code>} for a CallError.
  Json answer_of(const std::string& frame) {
    const Json message = toolbox::parse_json(frame);
    if (message.at(0) == 4) {
      return Json{{"CallError", message.at(2)}};
    }
    return message.at(2);
  }

  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      row.arrange();
      core_lines.clear();
      list_lines.clear();
      ca.clear_calls();
      const Json answer = answer_of(ask(row.action, row.payload, "cs-" + std::to_string(++_ids)));
      if (row.answer.is_null()) {
        row.check_answer(answer);
      } else {
        EXPECT_EQ(answer, row.answer);
      }
      for (const std::string& line : row.info_lines) {
        EXPECT_TRUE(core_lines.contains(log::INFO, line) || list_lines.contains(log::INFO, line))
            << line;
      }
      for (const std::string& line : row.error_lines) {
        EXPECT_TRUE(list_lines.contains(log::ERROR, line)) << line;
      }
      row.check();
    }
  }

  // The reason of the stored reboot request of one kind, or "none".
  std::string reboot_request(const char* kind) const {
    const Json record =
        _volatile.hget(system::Reboot::_next_reboot_key, kind, {.conversion = false});
    return record.is_null()
               ? "none"
               : toolbox::parse_json(record.get<std::string>()).at("reason").get<std::string>();
  }

  std::vector<AdapterCall> calls(const std::string& name) const { return ca.calls_of(name); }

  LocalAuthListHandler& list() { return *cp->local_auth_list_mgmt->local_list_manager; }

  LogCapture core_lines{"OCPP_Core", log::INFO};
  LogCapture list_lines{"OCPP_LocalAuthListManagement", log::INFO};

 private:
  int _ids = 0;
};

Json error(const char* code) {
  return Json{{"CallError", code}};
}

Json status(const char* text) {
  return Json{{"status", text}};
}

// `count` entries "<prefix>000"... with status Accepted.
Json tags(const std::string& prefix, int count) {
  Json entries = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, 3 - std::min<std::size_t>(3, number.size()), '0');
    entries.push_back({{"idTag", prefix + number}, {"idTagInfo", {{"status", "Accepted"}}}});
  }
  return entries;
}

TEST_F(CoreExchange, TheChargePointBuildsItsProfilesAndTheCoreFrame) {
  EXPECT_EQ(stored("SupportedFeatureProfiles"),
            "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,"
            "RemoteTrigger");
  EXPECT_EQ(stored("SupportedFeatureProfilesMaxLength"), "6");
  EXPECT_EQ(calls("set_rfid_read_cb").size(), 1U);
  EXPECT_TRUE(ca.has_rfid_callback());
  EXPECT_NE(cp->core->meter_values_manager, nullptr);
  EXPECT_EQ(cp->ocpp_ch->meter_values_manager(), cp->core->meter_values_manager.get());

  {
    // A Core profile between its construction and its configuration.
    Core probe(*cp);
    EXPECT_NE(probe.connector_status_manager, nullptr);
    EXPECT_EQ(probe.meter_values_manager, nullptr);
    EXPECT_EQ(calls("set_rfid_read_cb").size(), 2U);
  }
  // The adapter keeps the gone profile's callback: a card read reaches nothing.
  EXPECT_TRUE(ca.read_card({{"tag_id", "CARD-1"}, {"registered", true}, {"local", false}}));

  EXPECT_EQ(Core::get_profile_kw(), "Core");
  EXPECT_EQ(LocalAuthListManagement::get_profile_kw(), "LocalAuthListManagement");
  EXPECT_TRUE(Core::is_implemented());
  EXPECT_TRUE(LocalAuthListManagement::is_implemented());
}

TEST_F(CoreExchange, ConfigurationCacheAndDataTransfer) {
  const Json heartbeat = {{"key", "HeartbeatInterval"}, {"readonly", false}, {"value", "60"}};
  const Json accepted = {{"status", "Accepted"}};
  Json many_keys = Json::array();
  for (int i = 0; i < 10000; ++i) {
    many_keys.push_back("K" + std::to_string(i));
  }
  run({
      {.name = "ten thousand unknown keys: all answered, the logged lists cut",
       .action = "GetConfiguration",
       .payload = {{"key", many_keys}},
       .answer = nullptr,
       .check_answer = [&](const Json& answer) { EXPECT_EQ(answer.at("unknownKey"), many_keys); },
       .check =
           [&] {
             int lists = 0;
             for (const std::string& line : core_lines.messages()) {
               if (line.starts_with("on_get_configuration| ")) {
                 ++lists;
                 // Each list by its start and its size; the line's two lists at most.
                 EXPECT_LE(line.size(), 2 * ocpp::QUOTED_TEXT_LIMIT + 100) << line.substr(0, 200);
                 EXPECT_NE(line.find(" bytes)"), std::string::npos) << line.substr(0, 200);
               }
             }
             EXPECT_EQ(lists, 2);
           }},
      {.name = "every key but the write-only ones",
       .action = "GetConfiguration",
       .payload = Json::object(),
       .answer = nullptr,
       .check_answer =
           [&](const Json& answer) {
             const Json& keys = answer.at("configurationKey");
             EXPECT_EQ(static_cast<long long>(keys.size()),
                       _ri.client().command({"HLEN", OCPPConfigHandler::OCPP_KEYS})->integer - 2);
             EXPECT_EQ(answer.at("unknownKey"), Json::array());
             bool found = false;
             for (const Json& key : keys) {
               EXPECT_NE(key.at("key"), "AuthorizationKey");
               EXPECT_NE(key.at("key"), "StopTransactionOnEVSideDisconnect");
               found = found || key == heartbeat;
             }
             EXPECT_TRUE(found);
           },
       .info_lines = {"on_get_configuration| key(s): None"}},
      {.name = "named keys: one stored, one unknown, one write-only",
       .action = "GetConfiguration",
       .payload = {{"key", {"HeartbeatInterval", "NoSuchKey", "AuthorizationKey"}}},
       .answer = {{"configurationKey", {heartbeat}}, {"unknownKey", {"NoSuchKey"}}},
       .info_lines = {"on_get_configuration| key(s): ['HeartbeatInterval', 'NoSuchKey', "
                      "'AuthorizationKey']",
                      "on_get_configuration| configuration_key=[{'key': 'HeartbeatInterval', "
                      "'readonly': False, 'value': '60'}] | unknown_key=['NoSuchKey']"}},
      {.name = "a change the store accepts",
       .action = "ChangeConfiguration",
       .payload = {{"key", "HeartbeatInterval"}, {"value", "30"}},
       .answer = status("Accepted"),
       .info_lines = {"on_change_configuration| key: HeartbeatInterval - value: 30",
                      "on_change_configuration| result: Accepted"},
       .check = [&] { EXPECT_EQ(stored("HeartbeatInterval"), "30"); }},
      {.name = "a change of a read-only key",
       .action = "ChangeConfiguration",
       .payload = {{"key", "NumberOfConnectors"}, {"value", "5"}},
       .answer = status("Rejected"),
       .info_lines = {"on_change_configuration| result: Rejected"},
       .check = [&] { EXPECT_EQ(stored("NumberOfConnectors"), "2"); }},
      {.name = "ClearCache empties the cache and leaves the list",
       .action = "ClearCache",
       .payload = Json::object(),
       .answer = status("Accepted"),
       .info_lines = {"on_clear_cache"},
       .check =
           [&] {
             EXPECT_EQ(cp->auth_cache->auth_list_size(), 0);
             EXPECT_EQ(list().auth_list_size(), 1);
           },
       .arrange =
           [&] {
             cp->auth_cache->update_cache_item("C-1", Json{{"status", "Accepted"}});
             cp->auth_cache->update_cache_item("C-2", Json{{"status", "Blocked"}});
             list().set_local_list(
                 1, {AuthorizationData("L-1", Nested<IdTagInfo>(Json{{"status", "Accepted"}}))},
                 UpdateType::full);
           }},
      {.name = "DataTransfer with data",
       .action = "DataTransfer",
       .payload = {{"vendorId", "Acme"}, {"messageId", "M-1"}, {"data", "x y"}},
       .answer = status("UnknownVendorId"),
       .info_lines = {"on_data_transfer| vendor_id: Acme - message_id: M-1 - data: x y "}},
      {.name = "DataTransfer without data",
       .action = "DataTransfer",
       .payload = {{"vendorId", "Acme"}},
       .answer = status("UnknownVendorId"),
       .info_lines = {"on_data_transfer| vendor_id: Acme - message_id: None - data: None "}},
  });
}

TEST_F(CoreExchange, RequestsFailingTheirSchemaNeverReachAHandler) {
  run({
      {.name = "an unknown reset type",
       .action = "Reset",
       .payload = {{"type", "Medium"}},
       .answer = nullptr,
       .check_answer = [](const Json& answer) { EXPECT_TRUE(answer.contains("CallError")); },
       .check =
           [&] {
             EXPECT_TRUE(core_lines.messages().empty());
             EXPECT_EQ(reboot_request("skip_check"), "none");
           }},
      {.name = "a request of an action that no profile routes",
       .action = "InstallCertificate",
       .payload = {{"certificateType", "CentralSystemRootCertificate"}, {"certificate", "PEM"}},
       .answer = error("NotSupported")},
  });
}

TEST_F(CoreExchange, ResetsMarkTheCachedTransactionsAndRequestARebootThatSkipsTheChecks) {
  const auto cache_transactions = [&] {
    cp->tc->add_transaction(1, 11, "TAG-1", false);
    cp->tc->add_transaction(2, std::nullopt, "TAG-2", false);
    _volatile.delete_(std::string(system::Reboot::_next_reboot_key));
  };
  const auto expect_reboot = [&] {
    EXPECT_EQ(reboot_request("skip_check"), "ocpp_cs");
    // The daily reboot may wait there; the reset's is not among the checked ones.
    EXPECT_NE(reboot_request("no_skip_check"), "ocpp_cs");
  };
  const auto reason = [&](std::int64_t conn_id) {
    const std::optional<TransactionData> record = cp->tc->get_cached_transaction(conn_id);
    return record && record->reason ? std::string(wire_text(*record->reason)) : "none";
  };
  ConnectorStatusManager& statuses = *cp->core->connector_status_manager;
  // Each connector's charge told to stop, its status notifications held until the reboot.
  const auto expect_charges_stopped = [&] {
    EXPECT_EQ(calls("stop_transaction"),
              (std::vector<AdapterCall>{{"stop_transaction", {1, "TAG-1"}},
                                        {"stop_transaction", {2, "TAG-2"}}}));
    EXPECT_FALSE(statuses.status_notification_disabled[0].is_set());
    EXPECT_TRUE(statuses.status_notification_disabled[1].is_set());
    EXPECT_TRUE(statuses.status_notification_disabled[2].is_set());
  };
  run({
      {.name = "Hard",
       .action = "Reset",
       .payload = {{"type", "Hard"}},
       .answer = status("Accepted"),
       .info_lines = {"on_reset| type: Hard"},
       .check =
           [&] {
             expect_reboot();
             EXPECT_EQ(reason(1), "HardReset");
             EXPECT_EQ(reason(2), "HardReset");
             // The charges stop at once, not at the reboot.
             expect_charges_stopped();
             for (std::int64_t conn_id = 1; conn_id <= 2; ++conn_id) {
               statuses.status_notification_disabled[conn_id].clear();
             }
           },
       .arrange = cache_transactions},
      {.name = "Soft",
       .action = "Reset",
       .payload = {{"type", "Soft"}},
       .answer = status("Accepted"),
       .info_lines = {"on_reset| type: Soft"},
       .check =
           [&] {
             expect_reboot();
             EXPECT_EQ(reason(1), "SoftReset");
             EXPECT_EQ(reason(2), "SoftReset");
             expect_charges_stopped();
           },
       .arrange = cache_transactions},
  });
}

TEST_F(CoreExchange, AStoreFailureInsideAHandlerIsACallErrorAndChangesNothingMore) {
  cp->tc->add_transaction(1, 11, "TAG-1", false);
  _ri.client().command({"HSET", TransactionsCacheHandler::TRANSACTIONS, "2", "not a record"});
  ConnectorStatusManager& statuses = *cp->core->connector_status_manager;
  run({{.name = "Soft reset with an unreadable cached transaction",
        .action = "Reset",
        .payload = {{"type", "Soft"}},
        .answer = error("InternalError"),
        .check = [&] {
          EXPECT_FALSE(cp->tc->get_cached_transaction(1)->reason);
          EXPECT_TRUE(calls("stop_transaction").empty());
          EXPECT_FALSE(statuses.status_notification_disabled[1].is_set());
          EXPECT_EQ(reboot_request("skip_check"), "none");
        }}});
}

TEST_F(CoreExchange, ChangeAvailabilityAsksTheAdapterForEachConnector) {
  const auto results = [&](AvailabilityStatus first, AvailabilityStatus second) {
    return [&, first, second] {
      ca.set_availability_result(1, first);
      ca.set_availability_result(2, second);
    };
  };
  const auto asked = [&](std::vector<AdapterCall> expected) {
    return [&, expected] { EXPECT_EQ(calls("change_availability"), expected); };
  };
  const AdapterCall one_inoperative{"change_availability", {1, "Inoperative"}};
  const AdapterCall two_inoperative{"change_availability", {2, "Inoperative"}};
  run({
      {.name = "station: accepted and scheduled",
       .action = "ChangeAvailability",
       .payload = {{"connectorId", 0}, {"type", "Inoperative"}},
       .answer = status("Scheduled"),
       .info_lines = {"on_change_availability| connector_id: 0 - type: Inoperative",
                      "on_change_availability| result: Accepted",
                      "on_change_availability| result: Scheduled"},
       .check = asked({one_inoperative, two_inoperative}),
       .arrange = results(AvailabilityStatus::accepted, AvailabilityStatus::scheduled)},
      {.name = "station: rejected, the second still asked",
       .action = "ChangeAvailability",
       .payload = {{"connectorId", 0}, {"type", "Inoperative"}},
       .answer = status("Rejected"),
       .info_lines = {"on_change_availability| result: Rejected"},
       .check = asked({one_inoperative, two_inoperative}),
       .arrange = results(AvailabilityStatus::rejected, AvailabilityStatus::scheduled)},
      {.name = "station: all accepted",
       .action = "ChangeAvailability",
       .payload = {{"connectorId", 0}, {"type", "Operative"}},
       .answer = status("Accepted"),
       .arrange = results(AvailabilityStatus::accepted, AvailabilityStatus::accepted)},
      {.name = "a connector the station lacks",
       .action = "ChangeAvailability",
       .payload = {{"connectorId", 3}, {"type", "Inoperative"}},
       .answer = status("Rejected"),
       .info_lines = {"on_change_availability| result: Rejected"},
       .check = asked({{"change_availability", {3, "Inoperative"}}})},
      {.name = "Operative when operative",
       .action = "ChangeAvailability",
       .payload = {{"connectorId", 1}, {"type", "Operative"}},
       .answer = status("Accepted"),
       .check = asked({{"change_availability", {1, "Operative"}}})},
  });
}

TEST_F(CoreExchange, LocalListVersionsSizesRemovalsAndRefusals) {
  const auto unchanged = [&](std::int64_t size, std::int64_t version) {
    return [&, size, version] {
      EXPECT_EQ(list().auth_list_size(), size);
      EXPECT_EQ(list().version(), version);
    };
  };
  Json removal =
      Json::array({{{"idTag", "T000"}}, {{"idTag", "X"}, {"idTagInfo", {{"status", "Accepted"}}}}});
  run({
      {.name = "version before any list",
       .action = "GetLocalListVersion",
       .payload = Json::object(),
       .answer = {{"listVersion", 0}},
       .info_lines = {"on_get_local_list_version| version: 0"}},
      {.name = "Full of 200",
       .action = "SendLocalList",
       .payload = {{"listVersion", 1},
                   {"updateType", "Full"},
                   {"localAuthorizationList", tags("T", 200)}},
       .answer = status("Accepted"),
       .info_lines = {"on_send_local_list| list updated with: list_version: 1 - update_type: Full"},
       .check = unchanged(200, 1)},
      {.name = "Full of 201",
       .action = "SendLocalList",
       .payload = {{"listVersion", 2},
                   {"updateType", "Full"},
                   {"localAuthorizationList", tags("U", 201)}},
       .answer = status("Failed"),
       .error_lines = {"on_send_local_list| list contains more items than max_items"},
       .check = unchanged(200, 1)},
      {.name = "Differential of the stored version",
       .action = "SendLocalList",
       .payload = {{"listVersion", 1},
                   {"updateType", "Differential"},
                   {"localAuthorizationList", tags("V", 1)}},
       .answer = status("VersionMismatch"),
       .error_lines = {"on_send_local_list| list version 1 is lower than current version 1."},
       .check = unchanged(200, 1)},
      {.name = "Differential of a stale version",
       .action = "SendLocalList",
       .payload = {{"listVersion", 0},
                   {"updateType", "Differential"},
                   {"localAuthorizationList", tags("V", 1)}},
       .answer = status("VersionMismatch"),
       .check = unchanged(200, 1)},
      {.name = "Differential that would leave 201 tags",
       .action = "SendLocalList",
       .payload = {{"listVersion", 2},
                   {"updateType", "Differential"},
                   {"localAuthorizationList", tags("V", 1)}},
       .answer = status("Failed"),
       .check = unchanged(200, 1)},
      {.name = "Differential removal and addition, the next version",
       .action = "SendLocalList",
       .payload = {{"listVersion", 2},
                   {"updateType", "Differential"},
                   {"localAuthorizationList", removal}},
       .answer = status("Accepted"),
       .info_lines = {"on_send_local_list| list_version: 2 - update_type: Differential - "
                      "local_authorization_list: [{'id_tag': 'T000'}, {'id_tag': 'X', "
                      "'id_tag_info': {'status': 'Accepted'}}]"},
       .check =
           [&] {
             unchanged(200, 2)();
             EXPECT_FALSE(list().authorization_status("T000"));
             EXPECT_TRUE(list().is_authorized("X"));
             EXPECT_TRUE(list().is_authorized("T001"));
           }},
      {.name = "version after it",
       .action = "GetLocalListVersion",
       .payload = Json::object(),
       .answer = {{"listVersion", 2}}},
      {.name = "Differential whose last entry of a tag removes it, and a removal of no tag",
       .action = "SendLocalList",
       .payload = {{"listVersion", 3},
                   {"updateType", "Differential"},
                   {"localAuthorizationList",
                    {{{"idTag", "X"}, {"idTagInfo", {{"status", "Blocked"}}}},
                     {{"idTag", "X"}},
                     {{"idTag", "NOT-STORED"}}}}},
       .answer = status("Accepted"),
       .check =
           [&] {
             unchanged(199, 3)();
             EXPECT_FALSE(list().authorization_status("X"));
           }},
      {.name = "Full of a lower version",
       .action = "SendLocalList",
       .payload = {{"listVersion", 1},
                   {"updateType", "Full"},
                   {"localAuthorizationList", tags("W", 2)}},
       .answer = status("Accepted"),
       .check = unchanged(2, 1)},
      {.name = "Full with an entry without information",
       .action = "SendLocalList",
       .payload = {{"listVersion", 3}, {"updateType", "Full"}, {"localAuthorizationList", removal}},
       .answer = error("InternalError"),
       .check = unchanged(2, 1)},
      {.name = "Full without a list empties it",
       .action = "SendLocalList",
       .payload = {{"listVersion", 4}, {"updateType", "Full"}},
       .answer = status("Accepted"),
       .check = unchanged(0, 4)},
  });
}

}  // namespace
}  // namespace dcf::ocpp16::testing
