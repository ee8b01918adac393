// The sending of the queued calls against the scripted central system with the Redis pair, the
// real queue and cache: the gate, the order, the transaction ids, bounded retries and dead
// letters, the waiting callers, and a restart of the persistent server while the queue drains.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ocpp/v16/call.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
namespace call = ocpp::v16::call;

const char* const STAMP = "2024-05-01T10:00:00Z";

call::StartTransactionPayload start_request(const std::string& id_tag = "TAG-1") {
  return call::StartTransactionPayload(1, id_tag, 1000, STAMP);
}
StopTransactionWithoutId stop_without_id() {
  return StopTransactionWithoutId{.meter_stop = 2000, .timestamp = STAMP};
}

Json boot(const std::string& status, int interval = 300) {
  return {{"result", {{"status", status}, {"interval", interval}, {"currentTime", "${now}"}}}};
}

// The frames of the calls the charge point sent, in order: (action, payload).
std::vector<std::pair<std::string, Json>> sent_calls(const std::vector<Json>& record) {
  std::vector<std::pair<std::string, Json>> calls;
  for (const Event& in : events_of(record, "in")) {
    const std::optional<Json> frame = toolbox::try_parse_json(in.line.value("text", ""));
    if (frame && frame->is_array() && frame->size() == 4 && (*frame)[0] == 2 &&
        (*frame)[2] != "BootNotification") {
      calls.emplace_back((*frame)[2].get<std::string>(), (*frame)[3]);
    }
  }
  return calls;
}

class OutboundTest : public LinkTest {
 protected:
  OutboundMsgHandler queue{dcf::testing::RedisPair::get().persistent_socket()};

  Json dead_letters() const {
    Json all = Json::array();
    for (const auto& [uid, text] :
         _ri.hgetall(OutboundMsgHandler::DEAD_LETTER,
                     redis_utils::ConversionOptions{.conversion = false})) {
      all.push_back(toolbox::parse_json(text.get<std::string>()));
    }
    return all;
  }
  std::optional<std::string> slot(int connector) const {
    const Json id =
        _ri.hget("OCPP:outbound_transaction_ids", std::to_string(connector), {.conversion = false});
    return id.is_null() ? std::nullopt : std::optional<std::string>(id.get<std::string>());
  }
  bool broker_logged(const std::string& prefix) const {
    for (const std::string& line : broker_log.messages()) {
      if (line.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(OutboundTest, NothingIsReadWhileTheGateIsClosedThenTheOfflineSequenceGoesInOrder) {
  ScriptedCentralSystem cs(Json{{"BootNotification", boot("Pending", 2)}});
  set_keys(cs.url(""), "CP_1");
  queue.enqueue(start_request(), 1);
  queue.enqueue(stop_without_id(), 1);
  build();
  dcf::testing::RedisServer& persistent = dcf::testing::RedisPair::get().persistent_server();
  start_link(true);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "BootNotification").empty(); }));
  persistent.command({"CONFIG", "RESETSTAT"});
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 2; }));
  EXPECT_EQ(persistent.command({"INFO", "commandstats"}).find("cmdstat_hkeys"), std::string::npos);
  EXPECT_TRUE(sent_calls(cs.record()).empty());

  cs.set_script(Json{{"BootNotification", boot("Accepted")}});
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return sent_calls(r).size() == 2; }));
  const std::vector<Json> record = cs.record();
  const std::vector<std::pair<std::string, Json>> calls = sent_calls(record);
  EXPECT_EQ(calls[0].first, "StartTransaction");
  EXPECT_EQ(calls[1].first, "StopTransaction");
  EXPECT_EQ(calls[1].second["transactionId"], 1);  // the central system's first id
  EXPECT_TRUE(broker_logged("outbound_message_loop | retrieved transaction_id: 1"));
  const double accepted_at = events_of(record, "out").back().t;
  const std::vector<Event> starts = calls_of(record, "StartTransaction");
  EXPECT_LT(starts[0].t - accepted_at, 1.6);  // within about a second of the gate opening
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }));
  EXPECT_EQ(slot(1), std::nullopt);  // emptied by the stop that carried its id
}

TEST_F(OutboundTest, TheIdOfAnAnsweredStartOutlivesAKilledClient) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  queue.enqueue(start_request(), 1);
  // The client runs in a child process, killed once its start is answered and the central
  // system has dropped the link, before any stop was sent.
  const std::string sock = dcf::testing::RedisPair::get().persistent_socket();
  const pid_t child = dcf::testing::start_child([&sock] {
    boost::asio::io_context io;
    dcf::testing::RecordingChargerAdapter adapter(2);
    dcf::testing::RecordingMeasurer measurer;
    ChargePoint client(io.get_executor(), sock, adapter, measurer,
                       {"DC-60", "SN-1", "Faxon", "2.4.1", 2});
    for (OcppTask& task : client.get_async_ocpp_tasks()) {
      if (task.name != "heartbeat_loop" && task.name != "status_notification_loop") {
        boost::asio::co_spawn(io, task.make(), boost::asio::detached);
      }
    }
    io.run();
    return 0;
  });
  ASSERT_GT(child, 0);
  const bool answered = wait_until([&] { return slot(1) == "1"; }, seconds(15));
  cs.drop();
  dcf::testing::signal_process(child, SIGKILL);
  EXPECT_EQ(dcf::testing::wait_child(child), 128 + SIGKILL);
  ASSERT_TRUE(answered);

  queue.enqueue(stop_without_id(), 1);
  build();
  start_link(true);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "StopTransaction").empty(); }));
  const std::vector<std::pair<std::string, Json>> calls = sent_calls(cs.record());
  EXPECT_EQ(calls.back().second["transactionId"], 1);
}

// The samples of a transaction's MeterValues, as the meter-value manager queues them.
Json samples() {
  return toolbox::parse_json(std::string(R"([{"timestamp": ")") + STAMP +
                             R"(", "sampled_value": [{"value": "1520"}]}])");
}

struct FailureCase {
  std::string name;
  std::string action;  // the transaction message queued first
  Json answer;         // the script entry of that action
  std::string id_tag;  // of a StartTransaction
  std::string attempts;
  double response_timeout;
  std::size_t tries;  // frames of the action that the central system sees
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class OutboundFailureTest : public OutboundTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// A transaction message that fails is tried again, one interval after its first failed try and
// two after its second, with the transaction messages behind it waiting: refused every time, it
// is dead-lettered after TransactionMessageAttempts tries with an error line naming its
// transaction; refused once ("times"), its next try carries the same data and settles it.
TEST_P(OutboundFailureTest, AFailingTransactionMessageIsTriedWithGrowingPausesThenDeadLettered) {
  const FailureCase& c = GetParam();
  ScriptedCentralSystem cs(Json{{c.action, c.answer}});
  set_keys(cs.url(""), "CP_1");
  put("TransactionMessageAttempts", c.attempts);
  put("TransactionMessageRetryInterval", "1");
  // An id of an older transaction: a stop behind the failed start must not take it.
  _ri.hset("OCPP:outbound_transaction_ids", std::string_view("1"), Json("77"),
           redis_utils::ConversionOptions{.conversion = false});
  // Behind the failing message, a transaction message of another action, which goes only after
  // it: the stop of the transaction whose samples fail, the samples of a later transaction.
  std::string behind;
  if (c.action == "StartTransaction") {
    queue.enqueue(start_request(c.id_tag), 1);
  } else if (c.action == "StopTransaction") {
    queue.enqueue(call::StopTransactionPayload(2000, STAMP, 17), 1);
    queue.enqueue(call::MeterValuesPayload(1, samples(), 18), 1);
    behind = "MeterValues";
  } else {
    queue.enqueue(call::MeterValuesPayload(1, samples(), 17), 1);
    queue.enqueue(call::StopTransactionPayload(2000, STAMP, 17), 1);
    behind = "StopTransaction";
  }
  queue.enqueue(call::HeartbeatPayload(), std::nullopt);
  build().set_response_timeout(c.response_timeout);
  start_link(true);
  const bool refused_once = c.answer.contains("times");
  const std::string named = c.action == "StartTransaction"
                                ? "the StartTransaction of connector 1 (id tag " + c.id_tag + ")"
                                : "the " + c.action + " of transaction 17";
  const auto logged_error = [&](const std::string& start) {
    for (const auto& line : broker_log.lines()) {
      if (line.level == log::ERROR && line.message.starts_with(start)) {
        return true;
      }
    }
    return false;
  };
  if (refused_once) {
    ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
    EXPECT_EQ(dead_letters().size(), 0u);
    EXPECT_TRUE(logged_error("outbound_message_loop| " + named + " was answered with a CallError"));
  } else {
    ASSERT_TRUE(wait_until([&] { return dead_letters().size() == 1; }, seconds(20)));
    const Json dead = dead_letters()[0];
    EXPECT_EQ(dead["tries"], std::max(1, std::stoi(c.attempts)));
    EXPECT_EQ(toolbox::parse_json(dead["record"].get<std::string>())["type"], c.action + "Payload");
    const std::string given_up = "outbound_message_loop| gave up msg " +
                                 dead["uid"].get<std::string>() + ", " + named + ", after " +
                                 dead["tries"].dump() + " tries (";
    // The line follows the dead letter's write.
    EXPECT_TRUE(wait_until([&] { return logged_error(given_up); }, seconds(5))) << given_up;
  }
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return !calls_of(r, "Heartbeat").empty(); }));
  if (!behind.empty()) {
    ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return !calls_of(r, behind).empty(); }));
  }
  const std::vector<Event> tries = calls_of(cs.record(), c.action);
  EXPECT_EQ(tries.size(), c.tries);
  if (c.tries >= 2) {
    // One interval after the first failed try, two after the second (plus the time-outs).
    const double waited = c.answer.contains("unanswered") ? c.response_timeout : 0;
    EXPECT_NEAR(tries[1].t - tries[0].t, 1.0 + waited, 0.7);
    if (c.tries == 3) {
      EXPECT_NEAR(tries[2].t - tries[1].t, 2.0 + waited, 0.7);
    }
  }
  // Every try carries the data of the first (the same transaction, meterStop and samples), and
  // the transaction message behind it goes after its last.
  std::vector<Json> sent;
  std::vector<std::string> order;
  for (const auto& [action, payload] : sent_calls(cs.record())) {
    if (action == c.action) {
      sent.push_back(payload);
    }
    if (action != "Heartbeat") {
      order.push_back(action);
    }
  }
  for (const Json& payload : sent) {
    EXPECT_EQ(payload, sent.front());
  }
  if (c.action != "StartTransaction") {
    std::vector<std::string> expected(c.tries, c.action);
    expected.push_back(behind);
    EXPECT_EQ(order, expected);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["transactionId"], 17);
    if (c.action == "StopTransaction") {
      EXPECT_EQ(sent.front()["meterStop"], 2000);
    } else {
      EXPECT_EQ(sent.front()["meterValue"][0]["sampledValue"][0]["value"], "1520");
    }
  }
  if (c.action != "StartTransaction" || refused_once) {
    EXPECT_EQ(dcf::testing::record_failures(cs), "");
    return;
  }
  EXPECT_EQ(slot(1), std::nullopt);

  // A stop of that connector without id is given up too, not sent with the old id.
  queue.enqueue(stop_without_id(), 1);
  ASSERT_TRUE(wait_until([&] { return dead_letters().size() == 2; }, seconds(20)));
  EXPECT_TRUE(calls_of(cs.record(), "StopTransaction").empty());
}

const Json REFUSED = Json{{"error", "InternalError"}};
const Json REFUSED_ONCE = Json{{"error", "InternalError"}, {"times", 1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundFailureTest,
    ::testing::Values(
        FailureCase{"CallError", "StartTransaction", REFUSED, "TAG-1", "3", 30, 3},
        FailureCase{"RequestRefused", "StartTransaction", REFUSED, "TAG-0123456789-ABCDEF", "3", 30,
                    0},
        FailureCase{"AnswerRefused", "StartTransaction", Json{{"result", {{"transactionId", "x"}}}},
                    "TAG-1", "3", 30, 3},
        FailureCase{"AttemptsZeroMeansOneTry", "StartTransaction", REFUSED, "TAG-1", "0", 30, 1},
        FailureCase{"StartCallErrorOnce", "StartTransaction", REFUSED_ONCE, "TAG-1", "3", 30, 2},
        FailureCase{"StopCallError", "StopTransaction", REFUSED, "", "3", 30, 3},
        FailureCase{"StopCallErrorOnce", "StopTransaction", REFUSED_ONCE, "", "3", 30, 2},
        FailureCase{"MeterValuesCallError", "MeterValues", REFUSED, "", "3", 30, 3},
        FailureCase{"MeterValuesCallErrorOnce", "MeterValues", REFUSED_ONCE, "", "3", 30, 2}),
    [](const auto& info) { return info.param.name; });

// A call that is no transaction message is tried once, whatever TransactionMessageAttempts says.
TEST_F(OutboundTest, AGivenUpHeartbeatIsDroppedAndOtherCallsAreDeadLettered) {
  ScriptedCentralSystem cs(
      Json{{"Heartbeat", {{"unanswered", true}}}, {"StatusNotification", {{"unanswered", true}}}});
  set_keys(cs.url(""), "CP_1");
  put("TransactionMessageAttempts", "5");
  queue.enqueue(call::HeartbeatPayload(), std::nullopt);
  queue.enqueue(call::StatusNotificationPayload(1, ocpp::v16::ChargePointErrorCode::no_error,
                                                ocpp::v16::ChargePointStatus::available),
                1);
  build().set_response_timeout(0.5);
  start_link(true);
  ASSERT_TRUE(wait_until([&] { return dead_letters().size() == 1 && queue.is_queue_empty(); },
                         seconds(20)));
  EXPECT_EQ(toolbox::parse_json(dead_letters()[0]["record"].get<std::string>())["type"],
            "StatusNotificationPayload");
  EXPECT_TRUE(broker_logged("outbound_message_loop| gave up msg "));
  bool dropped = false;
  for (const std::string& line : broker_log.messages()) {
    dropped = dropped || (line.find("), dropped: ") != std::string::npos &&
                          line.find("HeartbeatPayload") != std::string::npos);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(calls_of(cs.record(), "Heartbeat").size(), 1u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// A Heartbeat the central system never answers, with a StatusNotification, the MeterValues of a
// transaction and a StartTransaction queued behind it: the Heartbeat is tried once, and each of
// the others goes out within that one call's time-out.
TEST_F(OutboundTest, AnUnansweredHeartbeatHoldsBackTheCallsBehindItForItsTimeOutOnly) {
  ScriptedCentralSystem cs(Json{{"Heartbeat", {{"unanswered", true}}}});
  set_keys(cs.url(""), "CP_1");
  const double timeout = 1.0;
  queue.enqueue(call::HeartbeatPayload(), std::nullopt);
  queue.enqueue(call::StatusNotificationPayload(1, ocpp::v16::ChargePointErrorCode::no_error,
                                                ocpp::v16::ChargePointStatus::preparing),
                1);
  queue.enqueue(call::MeterValuesPayload(1, Json::array(), 77), 1);
  queue.enqueue(start_request(), 1);
  build().set_response_timeout(timeout);
  start_link(true);
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
  const std::vector<Json> record = cs.record();
  ASSERT_EQ(calls_of(record, "Heartbeat").size(), 1u);
  // Each call after the one before it: the Heartbeat's time-out, then the sender's pause after
  // each answered call (0.5 s).
  double before = calls_of(record, "Heartbeat")[0].t;
  double held = timeout;
  for (const char* action : {"StatusNotification", "MeterValues", "StartTransaction"}) {
    const std::vector<Event> sent = calls_of(record, action);
    ASSERT_EQ(sent.size(), 1u) << action;
    EXPECT_LT(sent[0].t - before, held + 0.5 + 0.4) << action;
    before = sent[0].t;
    held = 0;
  }
  EXPECT_EQ(dead_letters().size(), 0u);  // a given-up Heartbeat is dropped
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// A transaction message waiting for its next try holds back the transaction messages after it,
// in order, and no other call.
TEST_F(OutboundTest, AStartWaitingForItsNextTryHoldsBackOnlyTheTransactionMessagesAfterIt) {
  ScriptedCentralSystem cs(Json{{"StartTransaction", {{"error", "InternalError"}}}});
  set_keys(cs.url(""), "CP_1");
  put("TransactionMessageRetryInterval", "3");
  queue.enqueue(start_request(), 1);
  queue.enqueue(call::MeterValuesPayload(1, Json::array(), 0), 1);
  queue.enqueue(call::StatusNotificationPayload(1, ocpp::v16::ChargePointErrorCode::no_error,
                                                ocpp::v16::ChargePointStatus::charging),
                1);
  build().set_response_timeout(1.0);
  start_link(true);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "StatusNotification").empty(); }));
  cs.set_script(Json::object());
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
  const std::vector<std::pair<std::string, Json>> calls = sent_calls(cs.record());
  std::vector<std::string> order;
  for (const auto& [action, payload] : calls) {
    order.push_back(action);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"StartTransaction", "StatusNotification",
                                             "StartTransaction", "MeterValues"}));
  const std::vector<Event> starts = calls_of(cs.record(), "StartTransaction");
  const std::vector<Event> statuses = calls_of(cs.record(), "StatusNotification");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_LT(statuses[0].t - starts[0].t, 1.5);
  EXPECT_NEAR(starts[1].t - starts[0].t, 3.0, 0.7);
  // The samples taken before the start's answer carry its id.
  EXPECT_EQ(calls.back().second["transactionId"], 1);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// A StartTransaction that the central system never answers stays tied to its StopTransaction:
// unanswered tries count against no attempts, the stop waits behind it, and once the start is
// answered (after the link came back) the stop goes once, with that id and its meterStop.
TEST_F(OutboundTest, AStartNeverAnsweredIsNotGivenUpAndItsStopGoesWithItsIdOnceItIsAnswered) {
  ScriptedCentralSystem cs(Json{{"StartTransaction", {{"unanswered", true}}}});
  set_keys(cs.url(""), "CP_1");
  put("TransactionMessageAttempts", "1");
  put("TransactionMessageRetryInterval", "1");
  queue.enqueue(start_request(), 1);
  queue.enqueue(stop_without_id(), 1);
  build().set_response_timeout(0.5);
  start_link(true);
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "StartTransaction").size() >= 3; }));
  EXPECT_TRUE(calls_of(cs.record(), "StopTransaction").empty());
  EXPECT_EQ(dead_letters().size(), 0u);
  // The link goes and comes back; the central system answers from now on.
  cs.set_script(Json::object());
  cs.drop();
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
  const std::vector<Json> record = cs.record();
  const std::vector<Event> stops = calls_of(record, "StopTransaction");
  ASSERT_EQ(stops.size(), 1u);
  const std::optional<Json> stop = toolbox::try_parse_json(stops[0].line.value("text", ""));
  ASSERT_TRUE(stop.has_value());
  std::vector<Json> started;
  for (const Event& event : events_of(record, "transaction")) {
    if (event.line.value("state", "") == "started") {
      started.push_back(event.line);
    }
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ((*stop)[3]["transactionId"], started[0]["id"]);
  EXPECT_EQ((*stop)[3]["meterStop"], 2000);
  EXPECT_EQ(dead_letters().size(), 0u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// How the connection ends while the StartTransaction waits for its answer.
struct CutCase {
  std::string name;
  bool close_on_the_call;  // the central system closes instead of answering; else it drops the
                           // TCP link once the call came
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class OutboundCutTest : public OutboundTest, public ::testing::WithParamInterface<CutCase> {};

// The call fails when its connection ends, without a try counted (one attempt only) and long
// before its time-out (an hour): the same StartTransaction goes first on the next connection,
// and the stop behind it gets the id of that answer.
TEST_P(OutboundCutTest, ATryCutByTheLossOfTheConnectionIsSentAgainAtOnceNotCounted) {
  const CutCase& c = GetParam();
  ScriptedCentralSystem cs(
      c.close_on_the_call ? Json(nullptr) : Json{{"StartTransaction", {{"unanswered", true}}}});
  if (c.close_on_the_call) {
    cs.control({"close-on", "StartTransaction"});
  }
  set_keys(cs.url(""), "CP_1");
  put("TransactionMessageAttempts", "1");
  queue.enqueue(start_request(), 1);
  queue.enqueue(stop_without_id(), 1);
  build().set_response_timeout(3600);
  start_link(true);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "StartTransaction").empty(); }));
  if (!c.close_on_the_call) {
    cs.set_script(Json::object());
    cs.drop();
  }
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
  EXPECT_EQ(dead_letters().size(), 0u);
  const std::vector<Json> record = cs.record();
  const std::vector<Event> starts = calls_of(record, "StartTransaction");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].conn, starts[1].conn);  // sent again on the new connection
  const std::vector<std::pair<std::string, Json>> calls = sent_calls(record);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], calls[1]);  // the same request again
  EXPECT_EQ(calls[2].second["transactionId"], 1);
  EXPECT_TRUE(
      broker_logged("outbound_message_loop| unknown exception: The connection ended "
                    "before the response on [2,"));
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundCutTest,
                         ::testing::Values(CutCase{"ClosedOnTheCall", true},
                                           CutCase{"LinkDropped", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OutboundTest, WaitingCallersGetTheFinalOutcomeOnly) {
  ScriptedCentralSystem cs(Json{{"Heartbeat", {{"error", "InternalError"}}}});
  set_keys(cs.url(""), "CP_1");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(15)));

  // A CallError to a Heartbeat deletes it; the caller gets a result without response.
  std::optional<CMSResult> result =
      loop.run(cp->message_broker->process_call(call::HeartbeatPayload()));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->response);
  EXPECT_TRUE(queue.is_queue_empty());

  // Without waiting: the answer is discarded.
  broker_log.clear();
  const std::optional<CMSResult> none = loop.run(
      cp->message_broker->process_call(call::AuthorizePayload("TAG-1"), std::nullopt, true));
  EXPECT_FALSE(none);
  cp->message_broker->process_call_oneshot(outbound_payload(call::AuthorizePayload("TAG-2")), 1);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return calls_of(r, "Authorize").size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }));
  // The sender removes a message before it logs what became of its answer.
  const auto discarded = [&] {
    int count = 0;
    for (const std::string& line : broker_log.messages()) {
      count += line.starts_with("outbound_message_loop| response discarded for msg:") ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return discarded() >= 2; }));
  EXPECT_EQ(discarded(), 2);
}

TEST_F(OutboundTest, ACallerThatGaveUpNeverGetsItsLateAnswerKept) {
  ScriptedCentralSystem cs(Json{{"BootNotification", boot("Pending", 20)}});
  set_keys(cs.url(""), "CP_1");
  build();
  start_link(true);
  // The gate stays closed for longer than the caller waits.
  const std::optional<CMSResult> result =
      loop.run(cp->message_broker->process_call(call::AuthorizePayload("TAG-1")), seconds(30));
  EXPECT_FALSE(result);
  EXPECT_TRUE(broker_logged("process_call| adding uid: "));
  cs.set_script(Json::object());
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return !calls_of(r, "Authorize").empty(); },
                                 seconds(30)));
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }));
  EXPECT_TRUE(on_loop([this] { return cp->message_broker->_call_results.empty(); }));
  EXPECT_TRUE(broker_logged("outbound_message_loop| response discarded for msg:"));
}

TEST_F(OutboundTest, AnOfflineStartsRecordLearnsItsIdFromTheAnswer) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(15)));
  // Queued with its record by a start whose caller does not wait for the answer.
  cp->tc->queue_start_transaction(1, start_request("TAG-9"), false);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [connector, record] : cp->tc->get_cached_transactions()) {
          if (connector == "1" && record.transaction_id == 1) {
            return true;
          }
        }
        return false;
      },
      seconds(15)));
}

TEST_F(OutboundTest, ARestartOfThePersistentServerLosesNothing) {
  ScriptedCentralSystem cs(Json{
      {"Authorize", {{"result", {{"idTagInfo", {{"status", "Accepted"}}}}}, {"delay_s", 0.2}}}});
  set_keys(cs.url(""), "CP_1");
  for (int i = 0; i < 6; ++i) {
    queue.enqueue(call::AuthorizePayload("TAG-" + std::to_string(i)));
  }
  build();
  start_link(true);
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return calls_of(r, "Authorize").size() >= 2; },
                                 seconds(15)));
  dcf::testing::RedisServer& persistent = dcf::testing::RedisPair::get().persistent_server();
  persistent.stop();
  ASSERT_TRUE(wait_until([&] { return broker_logged("outbound_message_loop| pass failed"); }));
  persistent.start();
  ASSERT_TRUE(wait_until([&] { return queue.is_queue_empty(); }, seconds(20)));
  std::set<std::string> tags;
  for (const auto& [action, payload] : sent_calls(cs.record())) {
    tags.insert(payload["idTag"].get<std::string>());
  }
  EXPECT_EQ(tags.size(), 6u);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
