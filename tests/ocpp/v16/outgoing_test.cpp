// The station's own requests on the in-memory connection: one call at a time, its frame, its
// wait for the answer and what it makes of the answer. Time-outs are short; the tests assert
// outcomes, never durations.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "platform/clock.hpp"
#include "schema_files.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

namespace asio = boost::asio;
using dcf::testing::ConnectionPair;
using dcf::testing::LogCapture;
using dcf::testing::run_task;
using dcf::testing::run_until;
using toolbox::Json;
using namespace std::chrono_literals;

constexpr double TIMEOUT = 0.3;  // seconds

class Station : public ChargePoint {
 public:
  Station(asio::any_io_executor loop, std::shared_ptr<Connection> connection)
      : ChargePoint(std::move(loop), "CP-1", std::move(connection), TIMEOUT) {}
  bool call_locked() const { return _call_lock.locked(); }
  std::size_t calls_waiting() const { return _call_lock.waiting(); }
  // A time-out no test waits out.
  void wait_an_hour() { _response_timeout = 3600; }
};

// A connection whose first `failures` sends fail; everything else goes through the pair.
class FailingSends : public Connection {
 public:
  explicit FailingSends(std::shared_ptr<Connection> through) : _through(std::move(through)) {}
  asio::awaitable<std::string> recv() override { return _through->recv(); }
  asio::awaitable<void> send(std::string text) override {
    if (failures > 0) {
      --failures;
      throw dcf::ConnectionError("the link broke");
    }
    return _through->send(std::move(text));
  }

  int failures = 0;

 private:
  std::shared_ptr<Connection> _through;
};

// The end of one call: "None", the answer record's text form, or "<error type>: <text>".
struct Outcome {
  bool ended = false;
  std::string text;
};

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OCPPError& e) {
    return e.what();
  } catch (const UnknownCallErrorCodeError& e) {
    return std::string("UnknownCallErrorCodeError: ") + e.what();
  } catch (const dcf::TimeoutError& e) {
    return std::string("TimeoutError: ") + e.what();
  } catch (const dcf::ConnectionError& e) {
    return std::string("ConnectionError: ") + e.what();
  } catch (const boost::system::system_error& e) {
    return "system_error: " + e.code().message();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

asio::awaitable<void> keep(asio::awaitable<std::optional<call_result::Payload>> calling,
                           std::shared_ptr<Outcome> outcome) {
  std::optional<call_result::Payload> answer = co_await std::move(calling);
  outcome->text = answer ? repr(*answer) : "None";
}

std::string with_id(std::string text, const std::string& id) {
  for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + 1)) {
    text.replace(at, 4, id);
  }
  return text;
}

class OutgoingTest : public testing::BuiltSchemas {
 protected:
  void SetUp() override {
    BuiltSchemas::SetUp();
    station = std::make_unique<Station>(loop.get_executor(), connection);
    asio::co_spawn(loop, station->start(), [this](std::exception_ptr) { receiving_ended = true; });
  }

  void TearDown() override {
    pair.station()->close();
    run_until(loop, [&] { return receiving_ended; });
    BuiltSchemas::TearDown();
  }

  std::shared_ptr<Outcome> start(call::Payload request, bool suppress = true,
                                 std::optional<std::string> unique_id = std::nullopt,
                                 asio::cancellation_signal* cancel = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto done = [outcome](std::exception_ptr failure) {
      outcome->ended = true;
      if (failure) {
        outcome->text = describe(failure);
      }
    };
    auto task = keep(station->call(std::move(request), suppress, std::move(unique_id)), outcome);
    if (cancel != nullptr) {
      asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      asio::co_spawn(loop, std::move(task), done);
    }
    return outcome;
  }

  // Runs the loop until the peer has received `count` frames in all; the frames so far.
  std::vector<std::string> frames_sent(std::size_t count) {
    run_until(loop, [&] {
      for (std::string& frame : pair.peer()->take_pending()) {
        sent.push_back(std::move(frame));
      }
      return sent.size() >= count;
    });
    return sent;
  }

  void answer(const std::string& text) { run_task(loop, pair.peer()->send(text)); }

  void finish(const std::shared_ptr<Outcome>& outcome) {
    ASSERT_TRUE(run_until(loop, [&] { return outcome->ended; })) << "the call did not end";
  }

  static std::string id_of(const std::string& frame) {
    return toolbox::parse_json(frame).at(1).get<std::string>();
  }

  asio::io_context loop;
  ConnectionPair pair;
  std::shared_ptr<FailingSends> connection = std::make_shared<FailingSends>(pair.station());
  std::unique_ptr<Station> station;
  bool receiving_ended = false;
  std::vector<std::string> sent;  // what the peer received, in order
};

call::Payload heartbeat() {
  return call::HeartbeatPayload();
}
call::Payload boot(std::string vendor = "Faxon") {
  return call::BootNotificationPayload("DC-60", std::move(vendor));
}

struct Case {
  const char* name;
  call::Payload request;
  bool suppress;
  std::optional<std::string> unique_id;
  std::vector<std::string> replies;  // sent by the peer once the frame is out
  std::string frame;                 // the frame sent; empty: nothing may be sent
  std::string outcome;
  std::vector<std::string> log;  // the lines from warning up on "ocpp"
};

const std::string NOW = R"("currentTime":"2024-05-01T12:00:00Z")";
const std::string HEARTBEAT_FRAME = R"([2,"{id}","Heartbeat",{}])";
const std::string HEARTBEAT_ANSWER = R"([3,"{id}",{)" + NOW + "}]";
const std::string HEARTBEAT_RECORD = "HeartbeatPayload(current_time='2024-05-01T12:00:00Z')";
const std::string CALL_ERROR = R"([4,"{id}","NotSupported","not here",{"why":"x"}])";
const std::string CALL_ERROR_LINE =
    "Received a CALLError: <CallError - unique_id={id}, error_code=NotSupported, "
    "error_description=not here, error_details={'why': 'x'}>'";

TEST_F(OutgoingTest, EdgeCasesOfOneCall) {
  const std::vector<Case> cases = {
      {"an empty request",
       heartbeat(),
       true,
       std::nullopt,
       {HEARTBEAT_ANSWER},
       HEARTBEAT_FRAME,
       HEARTBEAT_RECORD,
       {}},
      {"absent values left out at every depth",
       call::StopTransactionPayload(
           10, "2024-05-01T12:00:00Z", 3, std::nullopt, std::nullopt,
           Json::array({MeterValue("2024-05-01T11:59:00Z",
                                   {SampledValue("12.5", ReadingContext::transaction_end)})
                            .to_field_dict()})),
       true,
       std::nullopt,
       {R"([3,"{id}",{}])"},
       R"([2,"{id}","StopTransaction",{"meterStop":10,"timestamp":"2024-05-01T12:00:00Z",)"
       R"("transactionId":3,"transactionData":[{"timestamp":"2024-05-01T11:59:00Z",)"
       R"("sampledValue":[{"value":"12.5","context":"Transaction.End"}]}]}])",
       "StopTransactionPayload(id_tag_info=None)",
       {}},
      {"a given id",
       heartbeat(),
       true,
       "given-7",
       {HEARTBEAT_ANSWER},
       HEARTBEAT_FRAME,
       HEARTBEAT_RECORD,
       {}},
      {"the empty id",
       heartbeat(),
       true,
       "",
       {HEARTBEAT_ANSWER},
       HEARTBEAT_FRAME,
       HEARTBEAT_RECORD,
       {}},
      {"a request that fails its schema",
       boot(std::string(21, 'v')),
       true,
       std::nullopt,
       {},
       "",
       "TypeConstraintViolationError: ",
       {}},
      {"a foreign answer is logged and dropped",
       heartbeat(),
       true,
       std::nullopt,
       {R"([3,"stale",{"status":"Accepted"}])", HEARTBEAT_ANSWER},
       HEARTBEAT_FRAME,
       HEARTBEAT_RECORD,
       {"Ignoring response with unknown unique id: <CallResult - unique_id=stale, action=None, "
        "payload={'status': 'Accepted'}>"}},
      {"no answer",
       heartbeat(),
       true,
       std::nullopt,
       {},
       HEARTBEAT_FRAME,
       R"(TimeoutError: Waited 0.3s for response on [2,"{id}","Heartbeat",{}].)",
       {}},
      {"a time-out names the request with its secrets masked",
       call::DataTransferPayload("Faxon", std::nullopt, "ftp://diag:hunter2@example.com/up"),
       true,
       std::nullopt,
       {},
       R"([2,"{id}","DataTransfer",{"vendorId":"Faxon","data":"ftp://diag:hunter2@example.com/up"}])",
       R"(TimeoutError: Waited 0.3s for response on [2,"{id}","DataTransfer",)"
       R"({"vendorId":"Faxon","data":"ftp://diag:***@example.com/up"}].)",
       {}},
      {"a CallError, suppressed",
       heartbeat(),
       true,
       std::nullopt,
       {CALL_ERROR},
       HEARTBEAT_FRAME,
       "None",
       {CALL_ERROR_LINE}},
      {"a CallError, raised",
       heartbeat(),
       false,
       std::nullopt,
       {CALL_ERROR},
       HEARTBEAT_FRAME,
       "NotSupportedError: not here, {'why': 'x'}",
       {CALL_ERROR_LINE}},
      {"a CallError of no known code",
       heartbeat(),
       false,
       std::nullopt,
       {R"([4,"{id}","Bogus","odd",{}])"},
       HEARTBEAT_FRAME,
       "UnknownCallErrorCodeError: Error code 'Bogus' is not defined by the OCPP specification",
       {"Received a CALLError: <CallError - unique_id={id}, error_code=Bogus, "
        "error_description=odd, error_details={}>'"}},
      {"a CallError quoting a secret",
       heartbeat(),
       true,
       std::nullopt,
       {R"([4,"{id}","FormationViolation","bad",{"key":"AuthorizationKey","value":"s3cr3t"}])"},
       HEARTBEAT_FRAME,
       "None",
       {"Received a CALLError: <CallError - unique_id={id}, error_code=FormationViolation, "
        "error_description=bad, error_details={'key': 'AuthorizationKey', 'value': '***'}>'"}},
      {"a BootNotification answer",
       boot(),
       true,
       std::nullopt,
       {R"([3,"{id}",{)" + NOW + R"(,"interval":300,"status":"Accepted"}])"},
       R"([2,"{id}","BootNotification",{"chargePointModel":"DC-60","chargePointVendor":"Faxon"}])",
       "BootNotificationPayload(current_time='2024-05-01T12:00:00Z', interval=300, "
       "status='Accepted')",
       {}},
      {"an answer that fails its schema",
       boot(),
       true,
       std::nullopt,
       {R"([3,"{id}",{)" + NOW + R"(,"interval":"300","status":"Accepted"}])"},
       R"([2,"{id}","BootNotification",{"chargePointModel":"DC-60","chargePointVendor":"Faxon"}])",
       "TypeConstraintViolationError: ",
       {}},
  };
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("ocpp", log::WARNING);
    sent.clear();
    auto outcome = start(c.request, c.suppress, c.unique_id);
    const std::vector<std::string> frames = frames_sent(c.frame.empty() ? 0 : 1);
    std::string id;
    if (!c.frame.empty()) {
      ASSERT_EQ(frames.size(), 1u);
      id = id_of(frames[0]);
      if (c.unique_id) {
        EXPECT_EQ(id, *c.unique_id);
      } else {
        EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
      }
      EXPECT_EQ(frames[0], with_id(c.frame, id));
    }
    for (const std::string& reply : c.replies) {
      answer(with_id(reply, id));
    }
    finish(outcome);
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(outcome->text.starts_with(c.outcome)) << outcome->text;  // validation texts
    } else {
      EXPECT_EQ(outcome->text, with_id(c.outcome, id));
    }
    EXPECT_FALSE(station->call_locked());
    EXPECT_TRUE(frames_sent(0).size() == (c.frame.empty() ? 0u : 1u)) << "a frame sent twice";
    std::vector<std::string> expected_log;
    for (const std::string& line : c.log) {
      expected_log.push_back(with_id(line, id));
    }
    EXPECT_EQ(log.messages(), expected_log);
  }
}

// An answer whose type and id can be read settles its call at once, however malformed the rest:
// the time-out is an hour, which no row waits out. A CallError is a refusal, a CallResult that
// cannot be read or fails its schema a failed answer.
TEST_F(OutgoingTest, MalformedAnswersSettleTheirCallsAtOnce) {
  station->wait_an_hour();
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string formation =
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': ";
  const std::string too_many = formation + "'Message has too many elements.'}";
  const std::string too_deep = formation + "'Message is nested deeper than 512 levels at ";
  const std::string unreadable_line =
      "Received a CALLError that cannot be read, for [2,\"{id}\",\"Heartbeat\",{}]";
  const struct {
    const char* name;
    bool suppress;
    std::vector<std::string> replies;
    std::string outcome;  // one ending in a blank is the start of a longer text
    std::string warning;  // a warning line the call logs, or none
  } rows[] = {
      {"a CallError with a sixth element, suppressed",
       true,
       {R"([4,"{id}","NotSupported","not here",{},"extra"])"},
       "None",
       unreadable_line},
      {"a CallError with a sixth element, raised",
       false,
       {R"([4,"{id}","NotSupported","not here",{},"extra"])"},
       too_many,
       unreadable_line},
      {"a CallError whose details are nested too deep",
       true,
       {R"([4,"{id}","GenericError","deep",)" + deep + "]"},
       "None",
       unreadable_line},
      {"a CallError cut short",
       false,
       {R"([4,"{id}","GenericError",)"},
       formation + "'Message is not valid JSON'}",
       unreadable_line},
      {"a CallResult nested too deep, also when CallErrors are suppressed",
       true,
       {R"([3,"{id}",{"currentTime":)" + deep + "}]"},
       // The cause alone: the text that failed is not quoted again.
       too_deep + "line 1 column 568 (char 567)'}",
       ""},
      {"a CallResult with too many elements",
       true,
       {R"([3,"{id}",{},"Heartbeat",1])"},
       too_many,
       ""},
      {"a current time that is no date and time",
       true,
       {R"([3,"{id}",{"currentTime":"yesterday"}])"},
       "PropertyConstraintViolationError: Payload is syntactically correct but at least one field "
       "contains an invalid value, {'cause': \"Field 'currentTime': 'yesterday' is not a "
       "'date-time'\", ",
       ""},
      {"a current time in lower-case letters",
       true,
       {R"([3,"{id}",{"currentTime":"2024-05-01t12:00:00z"}])"},
       "HeartbeatPayload(current_time='2024-05-01t12:00:00z')",
       ""},
      {"a current time at a leap second",
       true,
       {R"([3,"{id}",{"currentTime":"2016-12-31T23:59:60Z"}])"},
       "HeartbeatPayload(current_time='2016-12-31T23:59:60Z')",
       ""},
      {"an unreadable answer to another call is dropped",
       true,
       {R"([4,"other","GenericError",)", HEARTBEAT_ANSWER},
       HEARTBEAT_RECORD,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log("ocpp", log::WARNING);
    sent.clear();
    auto outcome = start(heartbeat(), row.suppress);
    const std::string id = id_of(frames_sent(1).at(0));
    for (const std::string& reply : row.replies) {
      answer(with_id(reply, id));
    }
    finish(outcome);
    if (row.outcome.ends_with(' ')) {
      EXPECT_TRUE(outcome->text.starts_with(row.outcome)) << outcome->text;
    } else {
      EXPECT_EQ(outcome->text, row.outcome);
    }
    EXPECT_FALSE(station->call_locked());
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      if (line.level == log::WARNING) {
        warnings.push_back(line.message);
      }
    }
    EXPECT_EQ(warnings, row.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{with_id(row.warning, id)});
  }
}

// The typed form gives the response record of the request's type.
TEST_F(OutgoingTest, TypedCallGivesTheResponseRecordOfItsRequest) {
  auto outcome = std::make_shared<std::optional<call_result::StartTransactionPayload>>();
  auto calling = [](Station& station, decltype(outcome) out) -> asio::awaitable<void> {
    auto call = station.call(call::StartTransactionPayload(1, "TAG-1", 0, "2024-05-01T12:00:00Z"));
    *out = co_await std::move(call);
  };
  bool done = false;
  asio::co_spawn(loop, calling(*station, outcome), [&](std::exception_ptr) { done = true; });
  const std::string id = id_of(frames_sent(1).at(0));
  answer(R"([3,")" + id + R"(",{"transactionId":4,"idTagInfo":{"status":"Accepted"}}])");
  ASSERT_TRUE(run_until(loop, [&] { return done; }));
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->transaction_id, 4);
  EXPECT_EQ((*outcome)->id_tag_info, Json({{"status", "Accepted"}}));  // nested maps stay JSON
}

TEST_F(OutgoingTest, ASecondCallIsSentOnlyOnceTheFirstHasEnded) {
  enum class End { answer, time_out, send_failure, cancellation };
  struct Row {
    const char* name;
    End end;
    std::string first_outcome;
  };
  const std::vector<Row> rows = {
      {"answered", End::answer, HEARTBEAT_RECORD},
      {"timed out", End::time_out,
       R"(TimeoutError: Waited 0.3s for response on [2,"{id}","Heartbeat",{}].)"},
      {"send failed", End::send_failure, "ConnectionError: the link broke"},
      {"cancelled", End::cancellation, "system_error: Operation canceled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    connection->failures = row.end == End::send_failure ? 1 : 0;
    asio::cancellation_signal cancel;
    auto first = start(heartbeat(), true, std::nullopt, &cancel);
    auto second = start(boot());
    ASSERT_TRUE(run_until(loop, [&] { return first->ended || station->calls_waiting() == 1; }));
    std::string first_id;
    if (row.end != End::send_failure) {
      const std::vector<std::string> frames = frames_sent(1);
      ASSERT_EQ(frames.size(), 1u);
      first_id = id_of(frames[0]);
      EXPECT_EQ(frames[0], with_id(HEARTBEAT_FRAME, first_id));
      EXPECT_EQ(station->calls_waiting(), 1u);  // the second still waits for the lock
      if (row.end == End::answer) {
        answer(with_id(HEARTBEAT_ANSWER, first_id));
      } else if (row.end == End::cancellation) {
        cancel.emit(asio::cancellation_type::terminal);
      }
    }
    finish(first);
    EXPECT_EQ(first->text, with_id(row.first_outcome, first_id));
    const std::vector<std::string> frames = frames_sent(sent.size() + 1);
    ASSERT_FALSE(frames.empty());
    const std::string second_id = id_of(frames.back());
    EXPECT_NE(frames.back().find("BootNotification"), std::string::npos) << frames.back();
    answer(R"([3,")" + second_id + R"(",{)" + NOW + R"(,"interval":300,"status":"Accepted"}])");
    finish(second);
    EXPECT_TRUE(second->text.starts_with("BootNotificationPayload(")) << second->text;
    EXPECT_FALSE(station->call_locked());
  }
}

TEST_F(OutgoingTest, ForeignAnswersNeitherStretchNorRestartTheWait) {
  auto outcome = start(heartbeat());
  const std::string id = id_of(frames_sent(1).at(0));
  // A foreign answer every third of the time-out: a wait that began again after each would
  // never end while they come.
  constexpr int MOST = 30;
  int fed = 0;
  while (!outcome->ended && fed < MOST) {
    answer(R"([3,"stale-)" + std::to_string(fed++) + R"(",{}])");
    run_until(
        loop, [&] { return outcome->ended; }, std::chrono::milliseconds(100));
  }
  finish(outcome);
  EXPECT_EQ(outcome->text,
            with_id(R"(TimeoutError: Waited 0.3s for response on )" + HEARTBEAT_FRAME + ".", id));
  EXPECT_LT(fed, MOST) << "the wait went on while foreign answers came";
}

TEST_F(OutgoingTest, SettingTheWallClockDuringAWaitChangesNothing) {
  platform::ManualClock clock;
  const platform::ScopedClock scoped(clock);
  struct Row {
    const char* name;
    double step;    // seconds the wall clock is set by, during the wait
    bool answered;  // whether the call's own answer follows the foreign one
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"an hour forward", 3600, true, HEARTBEAT_RECORD},
      {"an hour back", -3600, false,
       R"(TimeoutError: Waited 0.3s for response on [2,"{id}","Heartbeat",{}].)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    auto outcome = start(heartbeat());
    const std::string id = id_of(frames_sent(1).at(0));
    clock.set_time(clock.time() + row.step);
    answer(R"([3,"foreign",{}])");
    if (row.answered) {
      answer(with_id(HEARTBEAT_ANSWER, id));
    }
    finish(outcome);
    EXPECT_EQ(outcome->text, with_id(row.outcome, id));
  }
}

TEST_F(OutgoingTest, TheLateAnswerOfATimedOutCallIsDroppedByTheNextCall) {
  LogCapture log("ocpp", log::WARNING);
  auto first = start(heartbeat());
  const std::string first_id = id_of(frames_sent(1).at(0));
  finish(first);
  EXPECT_TRUE(first->text.starts_with("TimeoutError: ")) << first->text;
  answer(with_id(HEARTBEAT_ANSWER, first_id));  // late: no call waits, it stays queued

  auto second = start(heartbeat());
  const std::string second_id = id_of(frames_sent(2).at(1));
  answer(with_id(HEARTBEAT_ANSWER, second_id));
  finish(second);
  EXPECT_EQ(second->text, HEARTBEAT_RECORD);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Ignoring response with unknown unique id: <CallResult - "
                                     "unique_id=" +
                                     first_id +
                                     ", action=None, payload={'currentTime': "
                                     "'2024-05-01T12:00:00Z'}>"});
}

TEST_F(OutgoingTest, ACallWhoseConnectionEndsFailsAtOnce) {
  station->wait_an_hour();
  auto outcome = start(heartbeat());
  const std::string id = id_of(frames_sent(1).at(0));
  // The end of another connection leaves it waiting.
  station->connection_ended(std::make_shared<FailingSends>(pair.station()));
  EXPECT_FALSE(run_until(
      loop, [&] { return outcome->ended; }, 200ms));
  // Its own, as the reader finds it: no answer can come, the call ends long before its time-out.
  pair.station()->close();
  finish(outcome);
  EXPECT_EQ(outcome->text, with_id("ConnectionError: The connection ended before the response on " +
                                       HEARTBEAT_FRAME + ".",
                                   id));
  EXPECT_FALSE(station->call_locked());
}

}  // namespace
}  // namespace dcf::ocpp::v16
