// Starts and stops of transactions through the real charge point against the scripted central
// system, on the Redis pair with the recording charger adapter and measurer: the frames the
// central system receives, the cached records, the adapter's calls, the authorisation cache and
// the log, for every outcome of a StartTransaction and a StopTransaction.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::AdapterCall;
using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using ocpp::v16::AuthorizationStatus;
using ocpp::v16::Location;
using ocpp::v16::Reason;
using std::chrono::seconds;
namespace asio = boost::asio;

const std::regex TIME_STAMP(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

Json boot(const std::string& status) {
  return {{"result", {{"status", status}, {"interval", 1}, {"currentTime", "${now}"}}}};
}

// A StartTransaction answer with a fixed id and a status.
Json start_answer(std::int64_t id, const std::string& status) {
  return {{"result", {{"transactionId", id}, {"idTagInfo", {{"status", status}}}}}};
}

// One call the charge point sent: its id, payload and the central system's answer, if any.
struct Sent {
  std::string action;
  std::string uid;
  Json payload;
  Json answer;  // the CallResult payload, {"CallError": code}, or null
};

// The transaction calls the charge point sent, in order.
std::vector<Sent> transaction_calls(const std::vector<Json>& record) {
  std::vector<Sent> sent;
  for (const Event& in : events_of(record, "in")) {
    const std::optional<Json> frame = toolbox::try_parse_json(in.line.value("text", ""));
    if (frame && frame->is_array() && frame->size() == 4 && (*frame)[0] == 2 &&
        ((*frame)[2] == "StartTransaction" || (*frame)[2] == "StopTransaction")) {
      sent.push_back(
          {(*frame)[2].get<std::string>(), (*frame)[1].get<std::string>(), (*frame)[3], nullptr});
    }
  }
  for (const Event& out : events_of(record, "out")) {
    const Json frame = toolbox::parse_json(out.line["text"].get<std::string>());
    for (Sent& call : sent) {
      if (frame[1] == call.uid) {
        call.answer = frame[0] == 3 ? frame[2] : Json{{"CallError", frame[2]}};
      }
    }
  }
  return sent;
}

std::vector<std::string> actions(const std::vector<Sent>& sent) {
  std::vector<std::string> names;
  for (const Sent& call : sent) {
    names.push_back(call.action);
  }
  return names;
}

const std::vector<std::string> START = {"StartTransaction"};
const std::vector<std::string> START_STOP = {"StartTransaction", "StopTransaction"};

class TransactionsTest : public LinkTest {
 public:
  // For the checks of the tables.
  using ConfigStoreTest::put;
  using LinkTest::_ma;
  using LinkTest::ca;
  using LinkTest::core_log;
  using LinkTest::cp;

  // The link up (registered unless `registered` is false) with its sender running.
  void go_online(bool registered = true) {
    if (!registered) {
      cs.set_script(Json{{"BootNotification", boot("Pending")}});
    }
    set_keys(cs.url(""), "CP_1");
    build();
    start_link(true);
    if (registered) {
      ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(15)));
    } else {
      ASSERT_TRUE(cs.wait_for_record(
          [](const auto& r) { return !calls_of(r, "BootNotification").empty(); }));
    }
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(loop.io(), std::move(work), asio::use_future);
  }
  template <class T>
  T finish(std::future<T> running, seconds patience = seconds(40)) {
    EXPECT_EQ(running.wait_for(patience), std::future_status::ready);
    return running.get();
  }

  std::optional<TransactionData> record(std::int64_t conn) {
    return cp->tc->get_cached_transaction(conn);
  }
  std::string auth(const std::string& tag) {
    const auto status = cp->auth_cache->authorization_status(tag);
    return status ? std::string(status->text()) : "none";
  }
  bool queue_empty() {
    return OutboundMsgHandler(dcf::testing::RedisPair::get().persistent_socket()).is_queue_empty();
  }
  std::vector<AdapterCall> calls(const std::string& name) const { return ca.calls_of(name); }
  bool core_logged(int level, const std::string& line) const {
    return core_log.contains(level, line);
  }
  // The first line of the Core logger that starts with `prefix`, or "".
  std::string core_line(const std::string& prefix) const {
    for (const std::string& line : core_log.messages()) {
      if (line.starts_with(prefix)) {
        return line;
      }
    }
    return "";
  }
  // Waits until the sender has nothing left, then the central system's view.
  std::vector<Sent> settled_calls() {
    EXPECT_TRUE(wait_until([&] { return queue_empty(); }, seconds(40)));
    return transaction_calls(cs.record());
  }

  ScriptedCentralSystem cs;
};

// ------------------------------------------------------------------------------------ starts

struct StartCase {
  std::string name;
  Json start_answer;  // the script entry of StartTransaction; null: the built-in answer
  std::vector<std::int64_t> charging;
  std::vector<std::int64_t> candidates;
  std::string connection_timeout = "1";
  bool registered = true;
  std::function<void(TransactionsTest&)> arrange = [](TransactionsTest&) {};
  // While the wait runs, from the test's thread.
  std::function<void(TransactionsTest&)> during = [](TransactionsTest&) {};
  std::function<void(TransactionsTest&)> check;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartTest : public TransactionsTest, public ::testing::WithParamInterface<StartCase> {
 public:
  // Ran `check` on the fixture; what the table's checks use.
  double waited_s = 0;
};

TEST_P(StartTest, TheWaitReportsTheStartAndActsOnTheAnswer) {
  const StartCase& c = GetParam();
  if (!c.start_answer.is_null()) {
    cs.set_script(Json{{"StartTransaction", c.start_answer}});
  }
  put("ConnectionTimeOut", c.connection_timeout);
  go_online(c.registered);
  _ma.set_meter_value(1, 1234);
  _ma.set_meter_value(2, 2345);
  c.arrange(*this);
  for (const std::int64_t conn : c.charging) {
    ca.set_state(conn, ConnectorState::charging);
  }
  ca.clear_calls();
  core_log.clear();
  const auto begun = std::chrono::steady_clock::now();
  std::future<void> waiting = spawn(cp->core->_wait_for_transaction_start(c.candidates, "TAG"));
  c.during(*this);
  finish(std::move(waiting));
  waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_TRUE(core_logged(log::INFO, "_wait_for_transaction_start| waiting..."));
  c.check(*this);
}

// What every accepted start on connector `conn` shows: the request's fields, the record with
// the answer's id, the cache, no stop of the charger.
void expect_accepted(TransactionsTest& t, std::int64_t conn, const Sent& start,
                     std::optional<std::int64_t> reservation_id = std::nullopt,
                     const std::string& verdict = "Accepted") {
  EXPECT_EQ(start.payload["connectorId"], conn);
  EXPECT_EQ(start.payload["idTag"], "TAG");
  EXPECT_EQ(start.payload["meterStart"], conn == 1 ? 1234 : 2345);
  EXPECT_TRUE(std::regex_match(start.payload["timestamp"].get<std::string>(), TIME_STAMP));
  EXPECT_EQ(start.payload.contains("reservationId"), reservation_id.has_value());
  if (reservation_id) {
    EXPECT_EQ(start.payload["reservationId"], *reservation_id);
  }
  const auto cached = t.cp->tc->get_cached_transaction(conn);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->transaction_id, start.answer["transactionId"].get<std::int64_t>());
  EXPECT_EQ(cached->id_tag, "TAG");
  EXPECT_TRUE(t.cp->tc->keep_alive_running(conn));
  EXPECT_EQ(t.auth("TAG"), verdict);
  EXPECT_TRUE(t.ca.calls_of("stop_transaction").empty());
}

// The states the adapter was asked for, by connector.
std::vector<std::int64_t> asked(const TransactionsTest& t) {
  std::vector<std::int64_t> connectors;
  for (const AdapterCall& call : t.ca.calls_of("get_connector_status")) {
    connectors.push_back(call.args[0].get<std::int64_t>());
  }
  return connectors;
}

// A transaction of an earlier charge, cached on connector 1.
void earlier_transaction(TransactionsTest& t) {
  t.cp->tc->add_transaction(1, 9, "OTHER");
}

// The StopTransaction of transaction 9 of connector 2, refused on its first `refusals` tries, is
// the transaction message at the head of the queue, waiting for its next try; the central
// system's other answers as `script` gives them.
void stop_refused_ahead(TransactionsTest& t, int refusals, Json script = Json::object()) {
  script["StopTransaction"] = {{"error", "InternalError"}, {"times", refusals}};
  t.cs.set_script(script);
  t.cp->message_broker->msg_out.enqueue(call::StopTransactionPayload(10, utc_now_text(), 9), 2);
  ASSERT_TRUE(
      t.cs.wait_for_record([](const auto& r) { return !calls_of(r, "StopTransaction").empty(); }));
}

const std::string WAITS_ITS_TURN =
    "start_transaction| the StartTransaction of connector 1 waits for its turn: the charge goes on "
    "until it is answered";

// Waits until the start's answer has been acted on.
bool answer_acted_on(TransactionsTest& t) {
  return wait_until([&] { return !t.core_line("start_transaction| transaction_id_ok: ").empty(); },
                    seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTest,
    ::testing::Values(
        StartCase{.name = "Accepted",
                  .charging = {1},
                  .candidates = {1, 2},
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        expect_accepted(t, 1, sent[0]);
                        EXPECT_TRUE(t.core_logged(log::INFO,
                                                  "start_transaction| conn_id: 1 - id_tag: TAG"));
                        EXPECT_TRUE(t.core_line("start_transaction| payload: "
                                                "StartTransactionPayload(connector_id=1, ")
                                        .size());
                        EXPECT_TRUE(t.core_line("start_transaction| transaction_id_ok: True - "
                                                "id_tag_info: IdTagInfo(")
                                        .size());
                        EXPECT_EQ(t.core_line("_wait_for_transaction_start| transaction didn't"),
                                  "");
                      }},
        // One attempt per start: the connector still charges after the refusal (its charge
        // winds down), and no second StartTransaction follows, however long the time-out.
        StartCase{
            .name = "RefusedWithAnIdStopsTheTransactionWhenTheKeySaysSo",
            .start_answer = start_answer(41, "Blocked"),
            .charging = {1},
            .candidates = {1},
            .connection_timeout = "60",
            .arrange = [](TransactionsTest& t) { t.put("StopTransactionOnInvalidId", "true"); },
            .check =
                [](TransactionsTest& t) {
                  EXPECT_LT(static_cast<StartTest&>(t).waited_s, 30.0);
                  const auto sent = t.settled_calls();
                  ASSERT_EQ(actions(sent), START_STOP);
                  EXPECT_EQ(sent[1].payload["transactionId"], 41);
                  EXPECT_EQ(sent[1].payload["reason"], "DeAuthorized");
                  EXPECT_EQ(sent[1].payload["idTag"], "TAG");
                  EXPECT_FALSE(t.record(1));
                  EXPECT_EQ(t.calls("stop_transaction"),
                            (std::vector<AdapterCall>{{"stop_transaction", {1, "TAG"}}}));
                  EXPECT_EQ(t.auth("TAG"), "Blocked");  // refusals reach the cache too
                  const std::string nok = t.core_line(
                      "start_transaction| transaction NOK - transaction_id: 41 - "
                      "transaction_id_ok: True - id_tag_info: IdTagInfo(");
                  EXPECT_TRUE(nok.ends_with(") ")) << nok;
                  EXPECT_TRUE(t.core_logged(log::INFO,
                                            "_cancel_transaction| charger_adapter stop "
                                            "ok: True"));
                  EXPECT_EQ(t.core_line("_wait_for_transaction_start| transaction didn't"), "");
                }},
        StartCase{.name = "RefusedWithAnIdStopsOnlyTheEnergyByDefault",
                  .start_answer = start_answer(41, "Invalid"),
                  .charging = {1},
                  .candidates = {1},
                  .connection_timeout = "60",
                  .check =
                      [](TransactionsTest& t) {
                        EXPECT_LT(static_cast<StartTest&>(t).waited_s, 30.0);
                        EXPECT_EQ(t.calls("stop_transaction"),
                                  (std::vector<AdapterCall>{{"stop_transaction", {1, "TAG"}}}));
                        ASSERT_EQ(actions(t.settled_calls()), START);
                        // Open until the session ends; its stop then says why it ended.
                        ASSERT_TRUE(t.record(1));
                        EXPECT_EQ(t.record(1)->transaction_id, 41);
                        EXPECT_EQ(t.record(1)->reason, Reason::de_authorized);
                        EXPECT_TRUE(t.finish(t.spawn(t.cp->core->stop_transaction(1))));
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START_STOP);
                        EXPECT_EQ(sent[1].payload["transactionId"], 41);
                        EXPECT_EQ(sent[1].payload["reason"], "DeAuthorized");
                      }},
        StartCase{.name = "SilenceOnline",
                  .start_answer = {{"result",
                                    {{"transactionId", "${transaction_id}"},
                                     {"idTagInfo", {{"status", "Accepted"}}}}},
                                   {"delay_s", 19}},
                  .charging = {1},
                  .candidates = {1},
                  .check =
                      [](TransactionsTest& t) {
                        EXPECT_TRUE(t.core_logged(
                            log::WARNING, "start_transaction| Central System Response NOK"));
                        EXPECT_TRUE(t.core_logged(log::INFO, "start_transaction| res: None"));
                        EXPECT_FALSE(t.record(1));
                        EXPECT_EQ(t.calls("stop_transaction").size(), 1U);
                        // The late answer's id reaches the stop that waited behind the start.
                        ASSERT_TRUE(t.cs.wait_for_record(
                            [](const auto& r) { return !calls_of(r, "StopTransaction").empty(); },
                            seconds(20)));
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START_STOP);
                        EXPECT_EQ(sent[1].payload["transactionId"],
                                  sent[0].answer["transactionId"]);
                        EXPECT_EQ(sent[1].payload["reason"], "Other");
                      }},
        StartCase{.name = "SilenceOfflineThenTheLinkBack",
                  .charging = {1},
                  .candidates = {1, 2},
                  .registered = false,
                  .check =
                      [](TransactionsTest& t) {
                        EXPECT_TRUE(
                            t.core_logged(log::WARNING, "start_transaction| Offline Transaction"));
                        const auto offline = t.record(1);
                        ASSERT_TRUE(offline);
                        EXPECT_EQ(offline->transaction_id, std::nullopt);
                        EXPECT_TRUE(t.cp->tc->keep_alive_running(1));
                        EXPECT_TRUE(t.calls("stop_transaction").empty());
                        EXPECT_TRUE(transaction_calls(t.cs.record()).empty());

                        t.cs.set_script(Json{{"BootNotification", boot("Accepted")}});
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        // The record learns the id from the sender, just after the sender has
                        // taken the start off the queue; no one waits for the answer.
                        EXPECT_TRUE(wait_until(
                            [&] {
                              const auto learnt = t.record(1);
                              return learnt && learnt->transaction_id;
                            },
                            seconds(10)));
                        expect_accepted(t, 1, sent[0], std::nullopt, "none");
                      }},
        // The central system refused the start's first try and may still take the next one:
        // the charge goes on meanwhile, well past the 16 s that an unanswered start waits.
        StartCase{
            .name = "RefusedOnceGoesOnAndItsNextTryIsAccepted",
            .start_answer = {{"error", "InternalError"}, {"times", 1}},
            .charging = {1},
            .candidates = {1},
            .arrange = [](TransactionsTest& t) { t.put("TransactionMessageRetryInterval", "20"); },
            .check =
                [](TransactionsTest& t) {
                  EXPECT_TRUE(t.core_logged(log::WARNING, WAITS_ITS_TURN));
                  const auto sent = t.settled_calls();
                  ASSERT_EQ(actions(sent),
                            (std::vector<std::string>{"StartTransaction", "StartTransaction"}));
                  EXPECT_EQ(sent[0].answer, (Json{{"CallError", "InternalError"}}));
                  EXPECT_EQ(sent[1].payload, sent[0].payload);
                  ASSERT_TRUE(answer_acted_on(t));
                  expect_accepted(t, 1, sent[1]);
                }},
        // Behind another transaction's message that waits for its next try, the start has been
        // neither refused nor left unanswered: the charge goes on until its answer decides.
        StartCase{.name = "BehindAnotherTransactionsRetryGoesOnUntilAnswered",
                  .charging = {1},
                  .candidates = {1},
                  .arrange = [](TransactionsTest& t) { stop_refused_ahead(t, 2); },
                  .check =
                      [](TransactionsTest& t) {
                        EXPECT_TRUE(t.core_logged(log::WARNING, WAITS_ITS_TURN));
                        EXPECT_TRUE(t.calls("stop_transaction").empty());
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), (std::vector<std::string>{
                                                     "StopTransaction", "StopTransaction",
                                                     "StopTransaction", "StartTransaction"}));
                        ASSERT_TRUE(answer_acted_on(t));
                        expect_accepted(t, 1, sent[3]);
                      }},
        StartCase{.name = "CallError",
                  .start_answer = {{"error", "InternalError"}},
                  .charging = {1},
                  .candidates = {1},
                  .arrange = [](TransactionsTest& t) { t.put("TransactionMessageAttempts", "1"); },
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        EXPECT_EQ(actions(sent), START);  // nothing to close there
                        EXPECT_FALSE(t.record(1));
                        EXPECT_EQ(t.calls("stop_transaction").size(), 1U);
                        EXPECT_TRUE(t.core_logged(
                            log::WARNING,
                            "start_transaction| Central System Error - transaction not started"));
                      }},
        // What flowed between the charge's start and the report is the transaction's too.
        StartCase{.name = "TheMeterStartIsTheReadingAtTheChargesStart",
                  .charging = {1},
                  .candidates = {1},
                  .arrange = [](TransactionsTest& t) { t._ma.set_meter_start(1, 1200); },
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        EXPECT_EQ(sent[0].payload["meterStart"], 1200);
                      }},
        StartCase{.name = "TwoCandidatesChargingInOnePass",
                  .charging = {1, 2},
                  .candidates = {1, 2},
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        expect_accepted(t, 1, sent[0]);
                        EXPECT_EQ(asked(t), std::vector<std::int64_t>{1});
                        EXPECT_FALSE(t.record(2));
                      }},
        StartCase{.name = "ACandidateChargingForAnotherStartIsLeftAlone",
                  .charging = {1, 2},
                  .candidates = {1, 2},
                  .arrange = earlier_transaction,
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        expect_accepted(t, 2, sent[0]);
                        EXPECT_EQ(t.record(1)->id_tag, "OTHER");
                        EXPECT_EQ(t.record(1)->transaction_id, 9);
                      }},
        StartCase{.name = "ConnectionTimeOutZero",
                  .charging = {1},
                  .candidates = {1, 2},
                  .connection_timeout = "0",
                  .arrange = earlier_transaction,
                  .check =
                      [](TransactionsTest& t) {
                        EXPECT_TRUE(t.core_logged(log::WARNING,
                                                  "_wait_for_transaction_start| transaction didn't "
                                                  "start for id_tag: TAG in connectors: [1, 2]"));
                        EXPECT_TRUE(asked(t).empty());
                        // The starts are taken back; the charger is not asked to stop.
                        EXPECT_EQ(t.calls("withdraw_start"),
                                  (std::vector<AdapterCall>{{"withdraw_start", {1, "TAG"}},
                                                            {"withdraw_start", {2, "TAG"}}}));
                        EXPECT_TRUE(t.calls("stop_transaction").empty());
                        // The deadline closes nothing: the earlier transaction stays.
                        EXPECT_EQ(t.record(1)->transaction_id, 9);
                        EXPECT_TRUE(t.settled_calls().empty());
                      }},
        // A car's session that took the start up before the deadline is watched past it, and
        // its charge is reported once it begins.
        StartCase{
            .name = "ASessionHoldingTheStartAtTheDeadline",
            .candidates = {1},
            .arrange = [](TransactionsTest& t) { t.ca.set_withdraw_result(1, false); },
            .during =
                [](TransactionsTest& t) {
                  ASSERT_TRUE(t.ca.wait_for_calls("withdraw_start", 2));
                  t.ca.set_state(1, ConnectorState::charging);
                },
            .check =
                [](TransactionsTest& t) {
                  const auto sent = t.settled_calls();
                  ASSERT_EQ(actions(sent), START);
                  expect_accepted(t, 1, sent[0]);
                  EXPECT_EQ(t.core_line("_wait_for_transaction_start| transaction didn't"), "");
                }},
        StartCase{.name = "AnEmptyList",
                  .charging = {1},
                  .candidates = {},
                  .check =
                      [](TransactionsTest& t) {
                        auto& self = static_cast<StartTest&>(t);
                        EXPECT_GE(self.waited_s, 1.0);
                        EXPECT_TRUE(t.core_logged(log::WARNING,
                                                  "_wait_for_transaction_start| transaction didn't "
                                                  "start for id_tag: TAG in connectors: []"));
                        EXPECT_TRUE(t.settled_calls().empty());
                      }},
        StartCase{.name = "AReservationUsed",
                  .charging = {1},
                  .candidates = {1},
                  .arrange =
                      [](TransactionsTest& t) {
                        const std::string answer =
                            t.cs.call("ReserveNow", Json{{"connectorId", 1},
                                                         {"expiryDate", "2099-01-01T00:00:00Z"},
                                                         {"idTag", "TAG"},
                                                         {"reservationId", 7}});
                        ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
                      },
                  .check =
                      [](TransactionsTest& t) {
                        const auto sent = t.settled_calls();
                        ASSERT_EQ(actions(sent), START);
                        expect_accepted(t, 1, sent[0], 7);
                        EXPECT_TRUE(t.cp->reservation->store().reservations().empty());
                      }}),
    [](const auto& info) { return info.param.name; });

// A start that waits for its turn may be answered only after its charge has ended and the
// connector's next charge has begun under the same tag: its refusal stops nothing of that next
// charge, and each transaction is stopped under its own id.
TEST_F(TransactionsTest, ALateAnswerConcernsOnlyItsOwnCharge) {
  put("TransactionMessageRetryInterval", "30");
  put("StopTransactionOnInvalidId", "true");
  go_online();
  stop_refused_ahead(
      *this, 1,
      Json{{"StartTransaction",
            {{"result", {{"transactionId", 41}, {"idTagInfo", {{"status", "Invalid"}}}}},
             {"times", 1}}}});
  ca.set_state(1, ConnectorState::charging);
  EXPECT_TRUE(finish(spawn(cp->core->start_transaction(1, "TAG"))));
  std::future<bool> stopping = spawn(cp->core->stop_transaction(1));
  ASSERT_TRUE(wait_until([&] { return !record(1); }));
  std::future<bool> next = spawn(cp->core->start_transaction(1, "TAG"));
  EXPECT_TRUE(finish(std::move(next)));
  EXPECT_TRUE(finish(std::move(stopping)));
  const auto sent = settled_calls();
  ASSERT_EQ(actions(sent),
            (std::vector<std::string>{"StopTransaction", "StopTransaction", "StartTransaction",
                                      "StopTransaction", "StartTransaction"}));
  EXPECT_EQ(sent[3].payload["transactionId"], 41);
  EXPECT_NE(core_line("start_transaction| transaction NOK - transaction_id: 41 "), "");
  EXPECT_TRUE(ca.calls_of("stop_transaction").empty());
  ASSERT_TRUE(record(1));
  EXPECT_EQ(record(1)->transaction_id, sent[4].answer["transactionId"].get<std::int64_t>());
}

// ------------------------------------------------------------------------------------- stops

struct StopCase {
  std::string name;
  Json stop_answer;    // the script entry of StopTransaction; null: {"idTagInfo": Accepted}
  bool cached = true;  // connector 1 holds transaction 55 of "TAG-S"
  std::optional<Reason> reset;  // the reason a reset marked the record with
  std::function<void(TransactionsTest&)> arrange = [](TransactionsTest&) {};
  // The StopTransaction payload the central system got, the Core lines.
  std::function<void(TransactionsTest&, const Json&)> check = [](TransactionsTest&, const Json&) {};
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTest : public TransactionsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, TheStopIsQueuedWithTheRemovalOfTheRecord) {
  const StopCase& c = GetParam();
  cs.set_script(
      Json{{"StopTransaction", c.stop_answer.is_null()
                                   ? Json{{"result", {{"idTagInfo", {{"status", "Accepted"}}}}}}
                                   : c.stop_answer}});
  put("ClockAlignedDataInterval", "0");
  put("StopTxnSampledData", "Energy.Active.Import.Register");
  _ma.set_meter_value(1, 4321);
  _ma.set_readings(Measurand::energy_active_import_register, 1,
                   ReadingMap{{Location::outlet, std::int64_t{4321}}});
  c.arrange(*this);
  go_online();
  cp->auth_cache->update_cache_item("TAG-S", ocpp::v16::IdTagInfo(AuthorizationStatus::blocked));
  if (c.cached) {
    cp->tc->add_transaction(1, 55, "TAG-S");
  }
  if (c.reset) {
    cp->tc->prepare_for_hard_reset(*c.reset);
  }
  core_log.clear();
  const bool stopped = finish(spawn(cp->core->stop_transaction(1)));
  EXPECT_EQ(stopped, c.cached);
  EXPECT_TRUE(core_logged(log::INFO, "stop_transaction| conn_id: 1"));
  EXPECT_FALSE(record(1));
  EXPECT_FALSE(cp->tc->keep_alive_running(1));
  const auto sent = settled_calls();
  if (!c.cached) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(core_log.messages(),
              (std::vector<std::string>{"stop_transaction| conn_id: 1",
                                        "stop_transaction| transaction_data: None"}));
    return;
  }
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  const Json& stop = sent[0].payload;
  EXPECT_EQ(stop["meterStop"], 4321);
  EXPECT_TRUE(std::regex_match(stop["timestamp"].get<std::string>(), TIME_STAMP));
  EXPECT_EQ(stop["transactionId"], 55);
  EXPECT_EQ(stop["idTag"], "TAG-S");
  EXPECT_TRUE(
      core_line("stop_transaction| payload: StopTransactionPayload(meter_stop=4321, ").size());
  EXPECT_TRUE(core_line("stop_transaction| res: CMSResult(").size());
  c.check(*this, stop);
}

// The reading contexts of one transactionData record.
std::vector<std::string> contexts(const Json& meter_value) {
  std::vector<std::string> found;
  for (const Json& sampled : meter_value["sampledValue"]) {
    found.push_back(sampled["context"].get<std::string>());
  }
  return found;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(
        StopCase{.name = "NothingCached", .cached = false},
        StopCase{.name = "AlignedIntervalZero",
                 .check =
                     [](TransactionsTest& t, const Json& stop) {
                       EXPECT_EQ(stop["reason"], "Local");
                       ASSERT_EQ(stop["transactionData"].size(), 1U);
                       EXPECT_EQ(stop["transactionData"][0]["sampledValue"][0]["value"], "4321");
                       EXPECT_EQ(contexts(stop["transactionData"][0]),
                                 std::vector<std::string>{"Transaction.End"});
                       EXPECT_TRUE(
                           t.core_line("stop_transaction| stop_txn_meter: [MeterValue(").size());
                       EXPECT_EQ(t.auth("TAG-S"), "Accepted");
                     }},
        StopCase{.name = "AlignedIntervalSet",
                 .arrange =
                     [](TransactionsTest& t) {
                       t.put("ClockAlignedDataInterval", "900");
                       t.put("StopTxnAlignedData", "Energy.Active.Import.Register");
                     },
                 .check =
                     [](TransactionsTest&, const Json& stop) {
                       // The interval's record first (no sample stored yet), then the reading.
                       ASSERT_EQ(stop["transactionData"].size(), 2U);
                       for (const Json& record : stop["transactionData"]) {
                         for (const std::string& context : contexts(record)) {
                           EXPECT_EQ(context, "Transaction.End");
                         }
                       }
                       EXPECT_EQ(stop["transactionData"][1]["sampledValue"][0]["value"], "4321");
                     }},
        StopCase{.name = "AFailingGetter",
                 .arrange =
                     [](TransactionsTest& t) {
                       t.put("StopTxnSampledData", "SoC");
                       t._ma.set_readings(Measurand::soc, 1, ReadingMap{{Location::ev, 80.5}});
                     },
                 .check =
                     [](TransactionsTest& t, const Json& stop) {
                       EXPECT_FALSE(stop.contains("transactionData"));
                       EXPECT_TRUE(t.core_line("stop_transaction| exception: ").size());
                     }},
        StopCase{.name = "AnswerInvalid",
                 .stop_answer = {{"result", {{"idTagInfo", {{"status", "Invalid"}}}}}},
                 .check = [](TransactionsTest& t,
                             const Json&) { EXPECT_EQ(t.auth("TAG-S"), "Invalid"); }},
        StopCase{.name = "AnswerWithoutIdTagInfo",
                 .stop_answer = {{"result", Json::object()}},
                 .check = [](TransactionsTest& t,
                             const Json&) { EXPECT_EQ(t.auth("TAG-S"), "Blocked"); }},
        // Refused on its one try: given up, its caller sees no answer.
        StopCase{.name = "CallError",
                 .stop_answer = {{"error", "InternalError"}},
                 .arrange = [](TransactionsTest& t) { t.put("TransactionMessageAttempts", "1"); },
                 .check =
                     [](TransactionsTest& t, const Json&) {
                       EXPECT_EQ(t.auth("TAG-S"), "Blocked");
                       EXPECT_TRUE(
                           t.core_line("stop_transaction| res: CMSResult(").find("response=None") !=
                           std::string::npos);
                     }},
        StopCase{.name = "AStoredResetReason",
                 .reset = Reason::soft_reset,
                 .check = [](TransactionsTest&,
                             const Json& stop) { EXPECT_EQ(stop["reason"], "SoftReset"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransactionsTest, AnOfflineStopRemovesTheRecordAtOnceAndLeavesOnceTheLinkIsBack) {
  go_online();
  cp->tc->add_transaction(1, 55, "TAG-S");
  cs.refuse(503);
  cs.drop();
  ASSERT_TRUE(wait_until([&] { return !connection_ok(); }));
  std::future<bool> stopping = spawn(cp->core->stop_transaction(1, Reason::ev_disconnected));
  // Queued and removed in one step: the connector is free for a new start while the stop waits.
  ASSERT_TRUE(wait_until([&] { return !record(1); }));
  // Its keep-alive is stopped right after, and its thread ends in its own time.
  EXPECT_TRUE(wait_until([&] { return !cp->tc->keep_alive_running(1); }));
  EXPECT_EQ(stopping.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(finish(std::move(stopping)));
  EXPECT_TRUE(core_logged(log::INFO, "stop_transaction| res: None"));

  cs.refuse(0);
  ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(20)));
  const auto sent = settled_calls();
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  EXPECT_EQ(sent[0].payload["transactionId"], 55);
  EXPECT_EQ(sent[0].payload["reason"], "EVDisconnected");
}

TEST_F(TransactionsTest, TwoStopsOfOneConnectorQueueOneStopTransaction) {
  go_online();
  cp->tc->add_transaction(1, 55, "TAG-S");
  std::future<bool> first = spawn(cp->core->stop_transaction(1));
  std::future<bool> second = spawn(cp->core->stop_transaction(1));
  const bool a = finish(std::move(first));
  const bool b = finish(std::move(second));
  EXPECT_NE(a, b);
  EXPECT_FALSE(finish(spawn(cp->core->stop_transaction(1))));
  EXPECT_EQ(actions(settled_calls()), std::vector<std::string>{"StopTransaction"});
}

// A stop reads the meter once the charge has ended, so that it carries the whole session's
// energy; a second stop meanwhile sends nothing, and the first one's reason stands.
TEST_F(TransactionsTest, AStopReadsTheMeterOnceTheChargeHasEnded) {
  go_online();
  cp->tc->add_transaction(1, 55, "TAG-S");
  _ma.set_meter_value(1, 100);
  _ma.set_energy_settled(1, false);
  std::future<bool> stopping = spawn(cp->core->stop_transaction(1, Reason::remote));
  ASSERT_TRUE(_ma.wait_for_calls("energy_settled", 3));
  EXPECT_FALSE(finish(spawn(cp->core->stop_transaction(1, Reason::local))));
  EXPECT_TRUE(core_logged(log::INFO, "stop_transaction| a stop of connector 1 is under way"));
  EXPECT_TRUE(record(1));  // nothing queued yet
  _ma.set_meter_value(1, 144);
  _ma.set_energy_settled(1, true);
  EXPECT_TRUE(finish(std::move(stopping)));
  const auto sent = settled_calls();
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  EXPECT_EQ(sent[0].payload["meterStop"], 144);
  EXPECT_EQ(sent[0].payload["reason"], "Remote");
}

// A stop sent after its charge ended (a late status, a store that stalled) is stamped where the
// charge's energy ended; an end from before the transaction, ahead of now or none at all gives
// the time of sending. Its transactionData readings carry the stop's stamp: none lies past it.
TEST_F(TransactionsTest, AStopAndItsReadingsAreStampedWhereItsChargeEnded) {
  put("ClockAlignedDataInterval", "900");
  put("StopTxnAlignedData", "Energy.Active.Import.Register");
  put("StopTxnSampledData", "Energy.Active.Import.Register");
  _ma.set_readings(Measurand::energy_active_import_register, 1,
                   ReadingMap{{Location::outlet, std::int64_t{4321}}});
  go_online();
  const auto now = std::chrono::system_clock::now();
  const auto epoch = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    std::optional<double> end;
    bool stamped_at_end;
  };
  const Case cases[] = {
      {"ended during the transaction", epoch(now - seconds(30)), true},
      {"ended before the transaction began", epoch(now - seconds(90)), false},
      {"an end ahead of now", epoch(now + seconds(3600)), false},
      {"no end known", std::nullopt, false},
  };
  std::int64_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cp->tc->add_transaction(1, ++id, "TAG-S");
    cp->tc->modify_transaction(
        1, [&](TransactionData& r) { r.start = format_time(now - seconds(60)); });
    _ma.set_charge_end(1, c.end);
    const std::string before = utc_now_text();
    EXPECT_TRUE(finish(spawn(cp->core->stop_transaction(1))));
    const std::string after = utc_now_text();
    const auto sent = settled_calls();
    ASSERT_FALSE(sent.empty());
    const std::string stamp = sent.back().payload["timestamp"].get<std::string>();
    if (c.stamped_at_end) {
      EXPECT_EQ(stamp, format_time(now - seconds(30)));
    } else {
      EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
    }
    const Json& readings = sent.back().payload["transactionData"];
    ASSERT_EQ(readings.size(), 2U) << readings.dump();  // the interval's, then the sampled one
    for (const Json& reading : readings) {
      EXPECT_EQ(reading["timestamp"], stamp);
      EXPECT_EQ(reading["sampledValue"].back()["value"], "4321");
    }
  }
}

// The program ends: the transactions of the charges that ended are closed and answered before
// the end, reason Other (Reboot for a reboot, a reset's reason kept); one whose charge goes on
// stays cached for the recovery of the next start.
TEST_F(TransactionsTest, AtTheProgramsEndTheTransactionsOfEndedChargesAreClosed) {
  // The charges' last energy is waited for until a short margin before the end (connector 2's
  // never comes); connector 1's stop goes at once and is answered meanwhile.
  constexpr std::chrono::milliseconds kExitPatience{4500};
  go_online();
  cp->tc->add_transaction(1, 55, "A");
  cp->tc->add_transaction(2, 56, "B");
  _ma.set_meter_value(1, 300);
  _ma.set_energy_settled(2, false);
  finish(spawn(cp->core->close_transactions_at_exit(kExitPatience)));
  EXPECT_TRUE(queue_empty());  // answered before the end
  auto sent = transaction_calls(cs.record());
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  EXPECT_EQ(sent[0].payload["transactionId"], 55);
  EXPECT_EQ(sent[0].payload["reason"], "Other");
  EXPECT_EQ(sent[0].payload["meterStop"], 300);
  EXPECT_TRUE(core_logged(log::WARNING,
                          "close_transactions_at_exit| the charge of connector 2 goes on: its "
                          "transaction stays open"));
  ASSERT_TRUE(record(2));

  _ma.set_energy_settled(2, true);
  cp->tc->add_transaction(1, 57, "C");
  cp->tc->modify_transaction(1, [](TransactionData& r) { r.reason = Reason::soft_reset; });
  _volatile.set(system::Reboot::_reboot_status_key, "ocpp reset");
  finish(spawn(cp->core->close_transactions_at_exit(kExitPatience)));
  sent = transaction_calls(cs.record());
  ASSERT_EQ(sent.size(), 3u);
  std::map<std::int64_t, std::string> reasons;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    reasons[sent[i].payload["transactionId"].get<std::int64_t>()] =
        sent[i].payload["reason"].get<std::string>();
  }
  EXPECT_EQ(reasons, (std::map<std::int64_t, std::string>{{56, "Reboot"}, {57, "SoftReset"}}));
  EXPECT_FALSE(record(1));
  EXPECT_FALSE(record(2));
}

// A charge that ends late into the program's stop (a power stage that took its zero late) still
// has its StopTransaction answered before the link closes: its last energy is waited for until
// the margin the answer needs.
TEST_F(TransactionsTest, AChargeThatEndsLateIntoTheStopIsStillClosedBeforeTheEnd) {
  go_online();
  cp->tc->add_transaction(1, 58, "A");
  _ma.set_energy_settled(1, false);
  std::thread ends([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    _ma.set_meter_value(1, 420);
    _ma.set_energy_settled(1, true);
  });
  finish(spawn(cp->core->close_transactions_at_exit(std::chrono::milliseconds(1500))));
  ends.join();
  EXPECT_TRUE(queue_empty());
  const auto sent = transaction_calls(cs.record());
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  EXPECT_EQ(sent[0].payload["meterStop"], 420);
}

// Offline, the stops wait in the queue for the next connection.
TEST_F(TransactionsTest, AtTheProgramsEndOfflineTheStopsWaitForTheNextConnection) {
  go_online();
  cp->tc->add_transaction(1, 55, "A");
  cs.refuse(503);
  cs.drop();
  ASSERT_TRUE(wait_until([&] { return !connection_ok(); }));
  const auto begun = std::chrono::steady_clock::now();
  finish(spawn(cp->core->close_transactions_at_exit(std::chrono::milliseconds(1500))));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
  EXPECT_FALSE(record(1));
  EXPECT_FALSE(queue_empty());
  cs.refuse(0);
  const auto sent = settled_calls();
  ASSERT_EQ(actions(sent), std::vector<std::string>{"StopTransaction"});
  EXPECT_EQ(sent[0].payload["reason"], "Other");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
