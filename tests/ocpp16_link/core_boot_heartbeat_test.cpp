// BootNotification and Heartbeat of the Core profile against the scripted central system: the
// fields sent, the clock set from every answer, the failures that leave the station registered
// or not, the order against the queue, and the heartbeat's wait on HeartbeatInterval.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocpp/json_equality.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
namespace call = ocpp::v16::call;

// The entry the script plays back for a BootNotification: a "result" object holding the three
// fields of the answer. Tests that need quick retries or a short heartbeat pass their own
// interval, the others keep 300 seconds.
Json boot(const std::string& current_time, int interval = 300,
          const std::string& status = "Accepted") {
  return {{"result", {{"currentTime", current_time}, {"interval", interval}, {"status", status}}}};
}

// The recorded line keeps the frame as text, so it is parsed again. A CALL frame is [type, id,
// action, payload], which puts the payload at index 3; an answer frame has no action and would not
// fit here.
Json payload_of(const Event& call) {
  return toolbox::parse_json(call.line["text"].get<std::string>())[3];
}

// The tests subtract this from the times of recorded events and from each other, so it has to read
// the steady clock: a step of the wall clock would spoil the differences.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The times the charge point gave the charger's clock, as written.
std::vector<std::string> set_times(const dcf::testing::RecordingChargerAdapter& ca) {
  std::vector<std::string> times;
  for (const dcf::testing::AdapterCall& call : ca.calls_of("set_time")) {
    times.push_back(call.args[0].get<std::string>());
  }
  return times;
}

// Shared ground of the tests below: counting the Core profile's log lines, changing a key while
// the station runs, and restoring the sleep slice.
class CoreLinkTest : public LinkTest {
 protected:
  void TearDown() override {
    LinkTest::TearDown();
    // The slice is set on the class, not on one charge point, so a shortened value would carry
    // over into the next test of the same process.
    Core::set_sleep_slice(seconds(10));
  }

  // Matches the start only, because many lines end in text that varies, such as the answer or an
  // exception's message.
  int core_lines_starting(const std::string& prefix) const {
    int count = 0;
    for (const std::string& line : core_log.messages()) {
      count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }
  // Goes through the charge point's own change_configuration, on its loop thread, so that a
  // running wait meets the change as it would in service. The keys written with put before build()
  // are just the starting values.
  void change_key(const std::string& key, const std::string& value) {
    on_loop([&] { return cp->ocpp_ch->change_configuration(key, value); });
  }
};

// ----------------------------------------------------------------------- the request's fields

struct FieldsRow {
  std::string name;
  ChargerData data;
  Json sent;  // the payload the central system received
  // Without a value the Core profile must log no warning at all; with one, exactly this text and
  // no second warning.
  std::optional<std::string> warning;
};

class BootFields : public CoreLinkTest, public ::testing::WithParamInterface<FieldsRow> {};

TEST_P(BootFields, TheFourFieldsAreSentAndTheStationRegisters) {
  const FieldsRow& row = GetParam();
  ScriptedCentralSystem cs;
  // The address and the identity have to be stored before build() and start_link(), which bring up
  // the charge point that uses them.
  set_keys(cs.url(""), "CP_1");
  build(row.data);
  start_link();
  ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  // Registered: the frame passed the request schema and was answered.
  const std::vector<Event> boots = calls_of(cs.record(), "BootNotification");
  // Exactly one: an accepted station has no reason to repeat its BootNotification.
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(ocpp::json_equal(payload_of(boots[0]), row.sent)) << payload_of(boots[0]).dump();
  std::vector<std::string> warnings;
  // Only the warning level is collected; lines of other levels that the boot writes do not matter
  // here.
  for (const auto& line : core_log.lines()) {
    if (line.level == log::WARNING) {
      warnings.push_back(line.message);
    }
  }
  if (row.warning) {
    EXPECT_EQ(warnings, std::vector<std::string>{*row.warning});
  } else {
    EXPECT_TRUE(warnings.empty());
  }
}

ChargerData with_serial(const std::string& serial) {
  return {"DC-60", serial, "Faxon", "2.4.1", 2};
}

Json sent(const std::string& serial, const std::string& firmware = "16.1.0.0") {
  return {{"chargePointModel", "DC-60"},
          {"chargePointVendor", "Faxon"},
          {"chargePointSerialNumber", serial},
          {"firmwareVersion", firmware}};
}

// 12 characters, 3 for the separator and 10 more make 25, the longest serial number that is sent
// whole.
const std::string SERIAL_25 = "0123456789AB - 0123456789";
// One character over the limit; cutting the final "C" gives SERIAL_25 again, which is what its row
// expects.
const std::string SERIAL_26 = "0123456789AB - 0123456789C";
// 24 letters and two characters of two bytes each: 26 characters in 28 bytes. The first 25
// characters take 26 bytes, so a cut at 25 bytes would split the first "é" and leave invalid
// UTF-8.
const std::string WIDE_26 = std::string(24, 'A') + "\xc3\xa9\xc3\xa9";  // two of them "é"

INSTANTIATE_TEST_SUITE_P(
    Rows, BootFields,
    ::testing::Values(
        FieldsRow{"FixedFirmwareVersion", with_serial("SN-1"), sent("SN-1"), std::nullopt},
        FieldsRow{"EmptyFixedFirmwareVersion",
                  {"DC-60", "SN-1", "Faxon", "2.4.1", 2, std::string()},
                  sent("SN-1", "2.4.1"),
                  std::nullopt},
        FieldsRow{"NoFixedFirmwareVersion",
                  {"DC-60", "SN-1", "Faxon", "2.4.1", 2, std::nullopt},
                  sent("SN-1", "2.4.1"),
                  std::nullopt},
        FieldsRow{"SerialOf25Characters", with_serial(SERIAL_25), sent(SERIAL_25), std::nullopt},
        FieldsRow{"SerialOf26CharactersIsCut", with_serial(SERIAL_26), sent(SERIAL_25),
                  "_send_boot_notification| the serial number '" + SERIAL_26 +
                      "' is longer than 25 characters: its first 25 are sent"},
        FieldsRow{"CutCountsCharactersNotBytes", with_serial(WIDE_26),
                  sent(std::string(24, 'A') + "\xc3\xa9"),
                  "_send_boot_notification| the serial number '" + WIDE_26 +
                      "' is longer than 25 characters: its first 25 are sent"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------- the answer and the clock

struct AnswerRow {
  std::string name;
  Json answer;              // the script's BootNotification entry
  // The row without an answer sets 1 second so that the timeout comes well inside the test's own
  // 15-second wait.
  double response_timeout;  // seconds the charge point waits for the answer
  bool set_time_fails;
  // Compared with the first calls only, since a station that is not registered tries again and may
  // set the clock again.
  std::vector<std::string> set_times;  // the times given to the charger's clock
  bool registered;
  // Also what the test waits for, as it is the one sign that rows with and without a registration
  // have in common.
  std::string line;  // the start of the Core profile's line that tells the outcome
};

class BootAnswers : public CoreLinkTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(BootAnswers, TheClockFollowsTheAnswerAndOnlyTheAnswerDecidesTheRegistration) {
  const AnswerRow& row = GetParam();
  ScriptedCentralSystem cs(Json{{"BootNotification", row.answer}});
  set_keys(cs.url(""), "CP_1");
  // Set before the link starts, so that already the first answer meets the failing clock. The
  // failed call is still recorded, which is why that row lists a time.
  if (row.set_time_fails) {
    ca.throw_on("set_time");
  }
  build().set_response_timeout(row.response_timeout);
  start_link();
  // For a row that does not register there is no state change to wait for, so the log line marks
  // the point where the answer, or its absence, has been dealt with.
  ASSERT_TRUE(wait_until([&] { return core_lines_starting(row.line) >= 1; }, seconds(15)));
  if (row.registered) {
    // The line may be written before the registration shows, so that is waited for separately.
    ASSERT_TRUE(wait_until([this] { return connection_ok(); }));
  }
  // Ends the retries before anything is compared; otherwise another BootNotification could change
  // the record and the clock calls between the checks. The registration is expected to keep its
  // value when the link stops.
  stop_link();
  EXPECT_EQ(connection_ok(), row.registered);
  // One try when the answer counted; the others are tried again.
  if (row.registered) {
    EXPECT_EQ(calls_of(cs.record(), "BootNotification").size(), 1u);
  }
  const std::vector<std::string> times = set_times(ca);
  // The shorter length bounds the range: with one expected time and no call, an empty list is
  // compared with one entry and the check fails without reading past the end.
  EXPECT_EQ(std::vector<std::string>(times.begin(),
                                     times.begin() + std::min(times.size(), row.set_times.size())),
            row.set_times);
  // An empty expectation matches the start of any list, so the rows that must leave the clock
  // alone need this check of the whole list.
  if (row.set_times.empty()) {
    EXPECT_TRUE(times.empty());
  }
}

// The form the charger's clock receives: the offset written as +00:00 even where the answer had
// "Z", and no fraction when it is zero.
const char* const NOON_UTC = "2024-05-01T12:00:00+00:00";

// The expected times show the conversion: 14:00 at +02:00 is 12:00 UTC, and a fraction of .250 is
// passed on with six digits. "Pending" sets the clock yet does not register, while a failing
// set_time does not prevent the registration. An error, an unreadable time and silence do neither.
INSTANTIATE_TEST_SUITE_P(
    Rows, BootAnswers,
    ::testing::Values(
        AnswerRow{"Utc",
                  boot("2024-05-01T12:00:00Z"),
                  30,
                  false,
                  {NOON_UTC},
                  true,
                  "_send_boot_notification| response: "},
        AnswerRow{"OffsetMovedToUtc",
                  boot("2024-05-01T14:00:00+02:00"),
                  30,
                  false,
                  {NOON_UTC},
                  true,
                  "_send_boot_notification| response: "},
        AnswerRow{"PendingSetsTheClockToo",
                  boot("2024-05-01T12:00:00.250Z", 300, "Pending"),
                  30,
                  false,
                  {"2024-05-01T12:00:00.250000+00:00"},
                  false,
                  "_send_boot_notification| response: "},
        // A time that is no date-time fails the answer's schema: the station is not registered.
        AnswerRow{"UnreadableTime",
                  boot("yesterday"),
                  30,
                  false,
                  {},
                  false,
                  "_send_boot_notification| Exception: PropertyConstraintViolationError: "},
        AnswerRow{"FailingSetTime",
                  boot("2024-05-01T12:00:00Z"),
                  30,
                  true,
                  {NOON_UTC},
                  true,
                  "_send_boot_notification| the clock was not set: set_time failed"},
        AnswerRow{"CallError",
                  Json{{"error", "InternalError"}},
                  30,
                  false,
                  {},
                  false,
                  "_send_boot_notification| Exception: "},
        AnswerRow{"Silence",
                  Json{{"unanswered", true}},
                  1.0,
                  false,
                  {},
                  false,
                  "Request BootNotificationPayload(charge_point_model='DC-60', "
                  "charge_point_vendor='Faxon', charge_box_serial_number=None, "
                  "charge_point_serial_number='SN-1', firmware_version='16.1.0.0', iccid=None, "
                  "imsi=None, meter_serial_number=None, meter_type=None) timed out"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- beside the queue, triggered

TEST_F(CoreLinkTest, BootNotificationGoesPastOlderQueuedMessagesWithoutEnteringTheQueue) {
  // "Pending" keeps the station unregistered, and the interval of 1 second makes it repeat its
  // BootNotification soon enough to see three of them.
  ScriptedCentralSystem cs(Json{{"BootNotification", boot("${now}", 1, "Pending")}});
  set_keys(cs.url(""), "CP_1");
  // A second handler on the same Redis socket, filled before the station is built, so both
  // messages are older than its first BootNotification.
  OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
  const std::string first = queue.enqueue(call::HeartbeatPayload());
  queue.enqueue(call::AuthorizePayload("TAG-1"));
  build();
  start_link(true);
  // Three rounds give the queued messages repeated chances to slip out between the attempts.
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 3; }));
  const std::vector<Json> record = cs.record();
  EXPECT_TRUE(calls_of(record, "Heartbeat").empty());
  EXPECT_TRUE(calls_of(record, "Authorize").empty());
  // Still the two messages from above: neither was taken out, and no BootNotification was added.
  EXPECT_EQ(_ri.hgetall(OutboundMsgHandler::QUEUE, {.conversion = false}).size(), 2u);
  // The oldest message is still at the head, so the attempts did not disturb the order either.
  EXPECT_EQ(queue.next()->uid, first);
}

// The answer of a triggered BootNotification is the registration's too: Pending and Rejected
// take it back (see the pending trigger tests), Accepted keeps it.
TEST_F(CoreLinkTest, TriggeredBootNotificationAndHeartbeatSetTheClock) {
  ScriptedCentralSystem cs(
      Json{{"BootNotification", boot("2024-05-01T12:00:00Z")},
           {"Heartbeat", {{"result", {{"currentTime", "2024-05-01T13:00:00Z"}}}}}});
  set_keys(cs.url(""), "CP_1");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  // The new script answers with 12:30 instead of 12:00, so the clock entry of the triggered
  // BootNotification can be told from that of the first.
  cs.set_script(Json{{"BootNotification", boot("2024-05-01T12:30:00Z", 300, "Accepted")},
                     {"Heartbeat", {{"result", {{"currentTime", "2024-05-01T13:00:00Z"}}}}}});
  EXPECT_NE(
      cs.call("TriggerMessage", {{"requestedMessage", "BootNotification"}}).find("\"Accepted\""),
      std::string::npos);
  // Waits for the second clock call before triggering the Heartbeat; otherwise the two answers
  // could overlap and the exact order checked below would not be certain.
  ASSERT_TRUE(ca.wait_for_calls("set_time", 2));
  EXPECT_NE(cs.call("TriggerMessage", {{"requestedMessage", "Heartbeat"}}).find("\"Accepted\""),
            std::string::npos);
  ASSERT_TRUE(ca.wait_for_calls("set_time", 3));
  EXPECT_EQ(set_times(ca), (std::vector<std::string>{NOON_UTC, "2024-05-01T12:30:00+00:00",
                                                     "2024-05-01T13:00:00+00:00"}));
  EXPECT_TRUE(connection_ok());
  // The one at the start and the triggered one: the trigger must not set off a further
  // registration.
  EXPECT_EQ(calls_of(cs.record(), "BootNotification").size(), 2u);
}

// -------------------------------------------------------------------------------- heartbeats

TEST_F(CoreLinkTest, TheFirstHeartbeatComesAFullIntervalAfterTheStartAndEachAnswerSetsTheClock) {
  ScriptedCentralSystem cs(
      Json{{"BootNotification", boot("2024-05-01T12:00:00Z", 2)},
           {"Heartbeat", {{"result", {{"currentTime", "2024-05-01T15:30:00+01:00"}}}}}});
  set_keys(cs.url(""), "CP_1");
  // The same 2 seconds as in the boot answer, so the expected wait does not depend on which of the
  // two sets it.
  put("HeartbeatInterval", "2");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  // Read before the task starts, so the measured time can only be longer than the real wait and
  // the lower bound of 2 seconds holds.
  const double started = steady_seconds();
  start_task("heartbeat_loop");
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return calls_of(r, "Heartbeat").size() >= 2; },
                                 seconds(15)));
  const std::vector<Event> beats = calls_of(cs.record(), "Heartbeat");
  EXPECT_GE(beats[0].t - started, 2.0);
  EXPECT_LE(beats[0].t - started, 3.5);  // the wait and the sender's half-second pause
  // The next wait starts once the first answer came back to the caller.
  EXPECT_GE(beats[1].t - beats[0].t, 2.0);
  // One call from the boot answer and two from the heartbeats; the record of the central system
  // can show a heartbeat before the charger's clock has been given its answer.
  ASSERT_TRUE(ca.wait_for_calls("set_time", 3));
  const std::vector<std::string> times = set_times(ca);
  EXPECT_EQ(times[0], NOON_UTC);
  // Starts at 1 because entry 0 belongs to the boot. More than two heartbeats may have come by
  // now, and each must give 15:30 at +01:00 as 14:30 UTC.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_EQ(times[i], "2024-05-01T14:30:00+00:00");
  }
}

TEST_F(CoreLinkTest, AChangedIntervalEndsTheWaitWithinASliceTheSameValueDoesNot) {
  // Has to come before the heartbeat task starts its wait: the wait notices a changed key only
  // between slices, and the usual 10 seconds would outlast the bounds below.
  Core::set_sleep_slice(std::chrono::milliseconds(200));
  ScriptedCentralSystem cs(Json{{"BootNotification", boot("${now}", 30)}});
  set_keys(cs.url(""), "CP_1");
  put("HeartbeatInterval", "30");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  start_task("heartbeat_loop");
  change_key("HeartbeatInterval", "30");
  // Long enough for several slices: a wait ended by the same value would have sent by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(calls_of(cs.record(), "Heartbeat").empty());
  // Taken before the change, so the time the change itself needs counts against the limit and is
  // not hidden.
  const double changed = steady_seconds();
  change_key("HeartbeatInterval", "2");
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return calls_of(r, "Heartbeat").size() >= 2; },
                                 seconds(15)));
  const std::vector<Event> beats = calls_of(cs.record(), "Heartbeat");
  // About 0.2 seconds for the slice and 0.5 for the sender's pause, 0.7 together; the rest is
  // slack for a busy machine.
  EXPECT_LE(beats[0].t - changed, 2.0);     // one slice and the sender's pause, far below 30 s
  EXPECT_GE(beats[1].t - beats[0].t, 2.0);  // the new value from then on
  EXPECT_LE(beats[1].t - beats[0].t, 4.5);
}

// No link is started here, so nothing connects to the address; the test runs the wait by itself on
// the loop, without the heartbeat around it.
TEST_F(CoreLinkTest, AnIntervalThatIsNoPositiveNumberWaitsTheDefault) {
  Core::set_sleep_slice(std::chrono::milliseconds(50));
  set_keys("ws://127.0.0.1:1/", "CP_1");
  build();
  // Zero, a negative number and two texts that are no numbers must neither end the wait at once
  // nor throw. The "1" comes last and proves that a short wait does end, so the timeouts before it
  // mean something.
  for (const std::string value : {"0", "-5", "abc", "null", "1"}) {
    SCOPED_TRACE(value);
    put("HeartbeatInterval", value);
    // The future becomes ready when the wait ends, which lets the test look at it from outside the
    // loop thread with a time limit.
    std::future<void> waiting = loop.start(cp->core->_sleep_configured("HeartbeatInterval"));
    if (value == "1") {  // the contrast: a positive value is waited as it stands
      EXPECT_EQ(waiting.wait_for(seconds(3)), std::future_status::ready);
      continue;
    }
    // Ten slices and more: a wait of no time would have ended.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    put("HeartbeatInterval", "60");  // a change ends it
    // Also makes sure that this wait is over before the next value is stored, which would
    // otherwise count as a change for it.
    EXPECT_EQ(waiting.wait_for(seconds(3)), std::future_status::ready);
  }
}

TEST_F(CoreLinkTest, TheHeartbeatLoopOutlivesABadAnswerAndAFailingClock) {
  ScriptedCentralSystem cs(Json{{"BootNotification", boot("${now}", 1)},
                                {"Heartbeat", {{"result", {{"currentTime", "not a time"}}}}}});
  set_keys(cs.url(""), "CP_1");
  put("HeartbeatInterval", "1");
  build();
  start_link(true);
  ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  // Drops the clock call of the boot answer, so that the list can be expected empty while the
  // heartbeats fail.
  ca.clear_calls();
  start_task("heartbeat_loop");
  // An answer whose time is no date-time fails its schema: given up, the clock left alone.
  const auto bad_answers = [&] {
    int count = 0;
    for (const std::string& line : broker_log.messages()) {
      count += line.starts_with("outbound_message_loop| gave up msg ") &&
                       line.find("'not a time' is not a 'date-time'") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return bad_answers() >= 1; }, seconds(20)));
  EXPECT_TRUE(set_times(ca).empty());

  // From here on the answers are good and only the clock fails. The entry for BootNotification can
  // be left out because the station is registered already.
  cs.set_script(Json{{"Heartbeat", {{"result", {{"currentTime", "2024-05-01T12:00:00Z"}}}}}});
  ca.throw_on("set_time");
  const std::string failed_clock = "heartbeat_loop| Exception: set_time failed";
  // Two failures, not one: the second can only be logged if the loop went on after the first.
  ASSERT_TRUE(wait_until([&] { return core_lines_starting(failed_clock) >= 2; }, seconds(20)));

  // The throw is lifted before the calls are cleared, so the call awaited next is one made with a
  // working clock and not a leftover from the failing phase.
  ca.clear_throws();
  ca.clear_calls();
  ASSERT_TRUE(ca.wait_for_calls("set_time", 1, seconds(20)));
  EXPECT_EQ(set_times(ca)[0], NOON_UTC);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
