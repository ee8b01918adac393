// The broker's routing table and its listener, and the steps after acceptance, against the
// scripted central system on loopback with the real key store and transactions cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;

// Two profiles that route one action each and share a third.
struct FirstProfile {
  // The handlers' answers do not matter to the test below, which looks at the table entries and
  // calls no handler.
  call_result::ResetPayload reset(const call::ResetPayload&) { return {"Accepted"}; }
  call_result::ClearCachePayload clear(const call::ClearCachePayload&) { return {"Accepted"}; }
  static ocpp::RouteTable<FirstProfile> routes() {
    ocpp::RouteTable<FirstProfile> table;
    table.on("Reset", &FirstProfile::reset);
    table.on("ClearCache", &FirstProfile::clear);
    return table;
  }
};
// Shares "ClearCache" with FirstProfile but registers an after-handler alone, which leaves the
// entry's on_action empty.
struct SecondProfile {
  void after_clear(const call::ClearCachePayload&) {}
  static ocpp::RouteTable<SecondProfile> routes() {
    ocpp::RouteTable<SecondProfile> table;
    table.after("ClearCache", &SecondProfile::after_clear);
    return table;
  }
};

// Adds two small profiles to the configured table one after the other, then rebuilds the table
// from empty and configures it twice.
TEST_F(LinkTest, ALaterProfileReplacesAWholeEntryAndConfiguringAgainChangesNothing) {
  set_keys("", "CP_1");
  build();
  // A copy, taken before the test's own profiles change the table, to compare sizes with at the
  // end.
  const ocpp::RouteMap profiles_routes = cp->route_map;
  FirstProfile first;
  SecondProfile second;
  cp->message_broker->_create_profile_route_map(first);
  cp->message_broker->_create_profile_route_map(second);
  ASSERT_TRUE(cp->route_map.contains("Reset"));
  EXPECT_TRUE(cp->route_map.at("Reset").on_action);
  EXPECT_FALSE(cp->route_map.at("ClearCache").on_action);  // lost with the whole entry
  EXPECT_TRUE(cp->route_map.at("ClearCache").after_action);

  // Emptied first, so that the routes counted below come from configure() and not from the test's
  // profiles.
  cp->route_map = {};
  cp->message_broker->configure();
  const ocpp::RouteMap once = cp->route_map;
  cp->message_broker->configure();
  // A second run that added entries would make this size larger than the first; the sizes are
  // compared, not the handlers.
  EXPECT_EQ(cp->route_map.size(), once.size());
  EXPECT_EQ(once.size(), profiles_routes.size());
}

// Takes one listener through an unrouted call, two unreadable frames and a dropped connection, and
// checks after each that a new call still gets its answer.
TEST_F(LinkTest, TheListenerAnswersReadsOnAfterBadTextAndFollowsTheNewConnection) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  build();
  start_link();
  ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(15)));
  EXPECT_TRUE(broker_log.contains(log::WARNING, "listener_loop| start"));

  // Unrouted: the routing layer answers; the loop reads on.
  const std::string unrouted = cs.call("CertificateSigned", Json{{"certificateChain", "x"}});
  // An error answer is [4, uid, code, description, details], so [2] is the code.
  EXPECT_EQ(toolbox::parse_json(unrouted)[2], "NotSupported");
  // Two kinds of bad text: one is not JSON at all, the other is valid JSON but a Call of three
  // elements instead of four.
  cs.send("this is not OCPP-J");
  cs.send("[2, \"only three\"]");
  const std::string after_bad = cs.call("CertificateSigned", Json{{"certificateChain", "y"}});
  // Getting an error frame for this later call shows that the loop outlived both bad frames.
  EXPECT_EQ(toolbox::parse_json(after_bad)[0], 4);

  // Closed during a receive: one info line, then reading on the reopened connection.
  const std::string closed = "listener_loop| WebSocket connection closed. Exiting listener loop.";
  cs.drop();
  // The first "open" came from the start, so the second one is the reconnection.
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return events_of(r, "open").size() == 2; }));
  // The central system can record the opening before the charge point counts itself connected, so
  // both are awaited before the next call.
  ASSERT_TRUE(wait_until([&] { return connection_ok(); }));
  const std::string on_new = cs.call("CertificateSigned", Json{{"certificateChain", "z"}});
  EXPECT_EQ(toolbox::parse_json(on_new)[2], "NotSupported");
  int closed_lines = 0;
  for (const auto& line : broker_log.lines()) {
    closed_lines += line.message == closed && line.level == log::INFO ? 1 : 0;
  }
  // Exactly one line: the listener must not repeat it while it waits for the new connection.
  EXPECT_EQ(closed_lines, 1);
  for (const auto& line : broker_log.lines()) {
    // Neither the bad text nor the drop may be logged as an error; warnings are allowed.
    EXPECT_LT(line.level, log::ERROR) << line.message;
  }
}

// Puts unfinished transactions straight into the cache and reads the resulting stops back from the
// queue. The tests start the link without its sender, so the stops stay there to be read.
class AcceptanceTest : public LinkTest {
 protected:
  // A transaction cut off with its id on each connector.
  void cut_off_two_transactions() {
    // Connector 1 gets transaction 101 and connector 2 gets 102, so a stop that mixes up the two
    // shows in the compared pairs.
    for (int connector : {1, 2}) {
      const TransactionData data{.id_tag = "TAG-" + std::to_string(connector),
                                 .start = "2024-05-01T10:00:00Z",
                                 .last_alive = "2024-05-01T10:30:00Z",
                                 .transaction_id = 100 + connector};
      const std::string field = std::to_string(connector);
      _ri.hset("OCPP:transactions", std::string_view(field), Json(data.to_text()),
               redis_utils::ConversionOptions{.conversion = false});
    }
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> queued_stops() {
    OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
    std::vector<std::pair<std::int64_t, std::int64_t>> stops;
    for (const QueuedStop& stop : queue.queued_stop_transactions()) {
      // A missing connector or transaction id becomes -1, which fails the comparison instead of
      // throwing.
      stops.emplace_back(stop.connector_id.value_or(-1), stop.transaction_id.value_or(-1));
    }
    // Sorted so that the result does not depend on the order in which the queue lists its entries;
    // stops_in_queue_order checks the order.
    std::sort(stops.begin(), stops.end());
    return stops;
  }
  // The connectors of the queued stops, smallest uid first.
  std::vector<std::int64_t> stops_in_queue_order() {
    OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
    std::vector<std::pair<std::int64_t, std::int64_t>> by_uid;
    for (const QueuedStop& stop : queue.queued_stop_transactions()) {
      // Compared as numbers: as text, uid "10" would come before "9". A uid that does not start
      // with a number makes stoll throw.
      by_uid.emplace_back(std::stoll(stop.uid), stop.connector_id.value_or(-1));
    }
    std::sort(by_uid.begin(), by_uid.end());
    std::vector<std::int64_t> connectors;
    for (const auto& [uid, connector] : by_uid) {
      connectors.push_back(connector);
    }
    return connectors;
  }
  // Redis drops a hash with its last field, so a removed key and an emptied one look the same
  // here.
  bool cache_empty() const { return _ri.hgetall("OCPP:transactions").empty(); }
};

TEST_F(AcceptanceTest, EachCutOffTransactionIsStoppedInOrderAndItsRecordRemoved) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  // Stored before build(), so the records are already there when the charge point is constructed.
  cut_off_two_transactions();
  build();
  start_link();
  // The queue is read as soon as the cache is empty, so this relies on each stop being queued
  // before its record is removed.
  ASSERT_TRUE(wait_until([&] { return cache_empty(); }, seconds(15)));
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{1, 101}, {2, 102}};
  EXPECT_EQ(queued_stops(), expected);
  EXPECT_EQ(stops_in_queue_order(), (std::vector<std::int64_t>{1, 2}));
}

// Takes the persistent Redis server away between the BootNotification and its answer, so that the
// steps after acceptance first fail and then succeed on a later try.
TEST_F(AcceptanceTest, TheStepsAfterAcceptanceSurviveARestartOfThePersistentServer) {
  ScriptedCentralSystem cs(
      Json{{"BootNotification",
            {{"result", {{"status", "Accepted"}, {"interval", 30}, {"currentTime", "${now}"}}},
             {"delay_s", 1.5}}}});
  set_keys(cs.url(""), "CP_1");
  build();
  // Left after the charge point was made, as when its closing at the start failed: the steps
  // after the acceptance close them.
  cut_off_two_transactions();
  start_link();
  // The answer is held back for 1.5 s, which leaves time to stop the server once the call has been
  // seen.
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "BootNotification").empty(); }));
  dcf::testing::RedisServer& persistent = dcf::testing::RedisPair::get().persistent_server();
  persistent.stop();
  // Waits for the logged failure before the server returns; otherwise the steps might succeed at
  // the first try and the retry would go untested.
  ASSERT_TRUE(wait_until(
      [&] {
        return manager_logged(
            "handle_boot_notification| the steps after acceptance failed, tried again in 1 s");
      },
      seconds(10)));
  persistent.start();
  ASSERT_TRUE(wait_until([&] { return cache_empty(); }, seconds(15)));
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{1, 101}, {2, 102}};
  // One stop per transaction: a retry that queued a stop twice would make the list longer than
  // two.
  EXPECT_EQ(queued_stops(), expected);
  // The interval of 30 from the BootNotification answer, stored as text, shows that this step was
  // completed too.
  EXPECT_EQ(stored("HeartbeatInterval"), "30");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
