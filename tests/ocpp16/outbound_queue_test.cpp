/*
 * Runs the outbound message queue against a real Redis server and checks both what callers get and
 * what is stored. A message goes in through enqueue, which gives it a uid and may replace an older
 * one; next hands out the lowest uid without removing it, and delete_, pop or move_to_dead_letter
 * takes it out. The fixture also reads and writes the hash directly, so tests can compare stored
 * text exactly and plant entries that enqueue would not write. Uids count up from 1 on an emptied
 * server, which is why the data is flushed before each test.
 */
#include "ocpp16/handlers/outbound_msg_handler.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ocpp/v16/datatypes.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using ocpp::v16::ChargePointErrorCode;
using ocpp::v16::ChargePointStatus;
using testing::RedisPair;
using toolbox::Json;

// The connector given here is part of the payload alone. The queue gets its own connector as a
// separate argument of enqueue, and ReplacementRule uses the two apart.
call::StatusNotificationPayload status(std::int64_t connector_id) {
  return call::StatusNotificationPayload(connector_id, ChargePointErrorCode::no_error,
                                         ChargePointStatus::available);
}

// The members, the handler included, are constructed before SetUp flushes the server. The tests
// still expect the first uid to be "1", so the handler may not carry a number over from its
// construction.
class OutboundQueue : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // The queue as stored: uid and text, in the hash's order.
  std::vector<std::pair<std::string, std::string>> stored(
      std::string_view hash = "OCPP:outbound_queue") {
    // A vector keeps the hash's order, which follows neither uid nor time of entry. Tests that
    // compare several entries sort them first. With conversion off, the values stay the stored
    // texts that the exact comparisons need.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [field, value] : _ri.hgetall(hash, {.conversion = false})) {
      out.emplace_back(field.get<std::string>(), value.get<std::string>());
    }
    return out;
  }
  // Writes past the handler: no uid is drawn, no replacement takes place and the text is not
  // checked. That is how unreadable records and chosen uids get into the queue.
  void put(std::string_view uid, std::string_view text) {
    _ri.hset("OCPP:outbound_queue", uid, Json(std::string(text)), {.conversion = false});
  }
  // The payload names of the queue in uid order, as `next` would hand them out.
  std::vector<std::string> types_in_order() {
    // The uid is kept as a number because texts would sort "10" before "9". The connector is
    // dumped as JSON, so a message without one reads "HeartbeatPayload@null" and one for connector
    // 1 reads "MeterValuesPayload@1".
    std::vector<std::pair<std::int64_t, std::string>> entries;
    for (const auto& [uid, text] : stored()) {
      entries.emplace_back(std::stoll(uid), toolbox::parse_json(text)["type"].get<std::string>() +
                                                "@" +
                                                toolbox::parse_json(text)["connector_id"].dump());
    }
    // Pairs sort by their first member. Uids are fields of one hash and so unique, which means the
    // payload name never decides the order.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> out;
    for (auto& entry : entries) {
      out.push_back(std::move(entry.second));
    }
    return out;
  }

  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  OutboundMsgHandler _queue{RedisPair::get().persistent_socket()};
};

TEST_F(OutboundQueue, StoredRecordsAreExactAndSurviveARoundTrip) {
  const std::string heartbeat = _queue.enqueue(call::HeartbeatPayload(), std::nullopt, true);
  EXPECT_EQ(heartbeat, "1");

  // The meter value is passed as plain JSON in its field form. Members without a value stay in it
  // as null, as the stored text below shows for format and phase.
  const Json meter_value =
      ocpp::v16::MeterValue("2024-03-05T07:08:09Z",
                            {ocpp::v16::SampledValue(
                                "1500", ocpp::v16::ReadingContext::transaction_end, std::nullopt,
                                ocpp::v16::Measurand::energy_active_import_register, std::nullopt,
                                ocpp::v16::Location::outlet, ocpp::v16::UnitOfMeasure::wh)})
          .to_field_dict();
  const std::string stop = _queue.enqueue(
      call::StopTransactionPayload(1500, "2024-03-05T07:08:09Z", 17, ocpp::v16::Reason::local,
                                   std::nullopt, Json::array({meter_value})),
      2);
  // A stop whose transaction id is not yet known is stored under the same type name as an ordinary
  // stop. The null transaction_id in the record is what tells them apart when it is read back.
  const std::string offline_stop = _queue.enqueue(
      StopTransactionWithoutId{1600, "2024-03-05T08:00:00Z", ocpp::v16::Reason::power_loss,
                               std::nullopt, std::nullopt},
      1);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", R"({"uid": "1", "type": "HeartbeatPayload", "payload": {}, "connector_id": null, )"
            R"("store_response": true})"},
      {"2", R"({"uid": "2", "type": "StopTransactionPayload", "payload": {"meter_stop": 1500, )"
            R"("timestamp": "2024-03-05T07:08:09Z", "transaction_id": 17, "reason": "Local", )"
            R"("id_tag": null, "transaction_data": [{"timestamp": "2024-03-05T07:08:09Z", )"
            R"("sampled_value": [{"value": "1500", "context": "Transaction.End", "format": null, )"
            R"("measurand": "Energy.Active.Import.Register", "phase": null, "location": "Outlet", )"
            R"("unit": "Wh"}]}]}, "connector_id": 2, "store_response": false})"},
      {"3",
       R"({"uid": "3", "type": "StopTransactionPayload", "payload": {"meter_stop": 1600, )"
       R"("timestamp": "2024-03-05T08:00:00Z", "transaction_id": null, "reason": "PowerLoss", )"
       R"("id_tag": null, "transaction_data": null}, "connector_id": 1, "store_response": false})"},
  };
  auto queued = stored();
  // Sorting by text is enough here, since the three uids have one digit each.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, expected);

  // Read back and written again, each record gives the same text.
  for (const auto& [uid, text] : expected) {
    const OCPPMsg msg = _queue.get_msg(uid);
    EXPECT_EQ(msg.uid, uid);
    // Compares the text and not the parsed value, so a changed member order or a null member left
    // out fails as well.
    EXPECT_EQ(toolbox::dump_json(msg.to_json()), text);
  }
  const OCPPMsg read_heartbeat = _queue.get_msg(heartbeat);
  EXPECT_NE(read_heartbeat.get<call::HeartbeatPayload>(), nullptr);
  EXPECT_EQ(read_heartbeat.connector_id, std::nullopt);
  EXPECT_TRUE(read_heartbeat.store_response);
  const OCPPMsg read_stop = _queue.get_msg(stop);
  // Fatal, because the next line dereferences the pointer. get returns null when the message holds
  // another payload type.
  ASSERT_NE(read_stop.get<call::StopTransactionPayload>(), nullptr);
  EXPECT_EQ(read_stop.get<call::StopTransactionPayload>()->transaction_id, 17);
  EXPECT_EQ(read_stop.connector_id, 2);
  const OCPPMsg read_offline = _queue.get_msg(offline_stop);
  EXPECT_EQ(read_offline.type(), "StopTransactionPayload");
  ASSERT_NE(read_offline.get<StopTransactionWithoutId>(), nullptr);
  // Filling in the id gives the ordinary stop payload with the other fields unchanged: here 42
  // takes the place of the null, and the reason is still PowerLoss.
  EXPECT_EQ(read_offline.get<StopTransactionWithoutId>()->with_transaction_id(42),
            call::StopTransactionPayload(1600, "2024-03-05T08:00:00Z", 42,
                                         ocpp::v16::Reason::power_loss));
  // The printed form uses None and False where the stored JSON has null and false, and it names
  // the ordinary stop payload although the message holds the variant without an id.
  EXPECT_EQ(read_offline.repr(),
            "OCPPMsg(uid='3', type=call.StopTransactionPayload, "
            "payload=StopTransactionPayload(meter_stop=1600, timestamp='2024-03-05T08:00:00Z', "
            "transaction_id=None, reason='PowerLoss', id_tag=None, transaction_data=None), "
            "connector_id=1, store_response=False)");
}

// Each case starts from the same four messages, with uids 1 to 4, and enqueues a fifth. A
// replacement removes the old entry and adds the new one at the end: in the first case uid 1 goes,
// and the order becomes 2, 3, 4, 5.
TEST_F(OutboundQueue, ReplacementRule) {
  struct Case {
    const char* name;
    OutboundPayload payload;
    std::optional<std::int64_t> connector_id;
    std::vector<std::string> after;  // type@connector in uid order
  };
  const std::vector<Case> cases = {
      {"a StatusNotification replaces only its connector's",
       outbound_payload(status(1)),
       1,
       {"StatusNotificationPayload@2", "HeartbeatPayload@null", "MeterValuesPayload@1",
        "StatusNotificationPayload@1"}},
      {"a Heartbeat replaces every Heartbeat without connector",
       outbound_payload(call::HeartbeatPayload()),
       std::nullopt,
       {"StatusNotificationPayload@1", "StatusNotificationPayload@2", "MeterValuesPayload@1",
        "HeartbeatPayload@null"}},
      {"MeterValues replace nothing",
       outbound_payload(call::MeterValuesPayload(1)),
       1,
       {"StatusNotificationPayload@1", "StatusNotificationPayload@2", "HeartbeatPayload@null",
        "MeterValuesPayload@1", "MeterValuesPayload@1"}},
      {"the connector is the message's, not the payload's",
       outbound_payload(status(1)),
       std::nullopt,
       {"StatusNotificationPayload@1", "StatusNotificationPayload@2", "HeartbeatPayload@null",
        "MeterValuesPayload@1", "StatusNotificationPayload@null"}},
  };
  for (const Case& c : cases) {
    // The same handler serves all cases, yet the fifth message has to get uid "5" in each of them.
    // Numbering therefore has to start again once the server is empty.
    RedisPair::get().flush_all();
    _queue.enqueue(status(1), 1);
    _queue.enqueue(status(2), 2);
    _queue.enqueue(call::HeartbeatPayload());
    _queue.enqueue(call::MeterValuesPayload(1), 1);
    const std::string uid = _queue.enqueue(c.payload, c.connector_id);
    EXPECT_EQ(types_in_order(), c.after) << c.name;
    EXPECT_EQ(uid, "5") << c.name;  // a new uid, after every other
  }
}

TEST_F(OutboundQueue, NextGetPopAndDelete) {
  EXPECT_EQ(_queue.next(), std::nullopt);
  EXPECT_TRUE(_queue.uids().empty());
  EXPECT_TRUE(_queue.msgs().empty());
  EXPECT_TRUE(_queue.is_queue_empty());
  _queue.delete_("123");  // absent: no error

  // Uids order as whole numbers, whatever their length.
  for (const std::string uid : {"1000000", "999999"}) {
    // The larger uid is written first, and as text "1000000" would also sort before "999999"
    // because '1' comes before '9'. Only a comparison as numbers makes next hand out 999999.
    put(uid, R"({"uid": ")" + uid +
                 R"(", "type": "HeartbeatPayload", "payload": {}, "connector_id": null, )"
                 R"("store_response": false})");
  }
  EXPECT_FALSE(_queue.is_queue_empty());
  ASSERT_TRUE(_queue.next().has_value());
  // A second call gives the same message: next looks at the queue and leaves removal to the
  // caller, so both entries are still counted below.
  EXPECT_EQ(_queue.next()->uid, "999999");
  EXPECT_EQ(_queue.msgs().size(), 2u);

  const OCPPMsg popped = _queue.pop("999999");
  EXPECT_EQ(popped.uid, "999999");
  EXPECT_EQ(_queue.uids(), std::vector<std::string>{"1000000"});
  // Reading or popping a missing uid throws, while delete_ accepts one, as shown at the top of
  // this test. A caller can thus delete an entry twice but has to know that an entry exists before
  // it pops it.
  EXPECT_THROW(_queue.get_msg("999999"), KeyError);
  EXPECT_THROW(_queue.pop("999999"), KeyError);
  _queue.delete_("1000000");
  EXPECT_TRUE(_queue.is_queue_empty());

  // A payload that would come back as another record is refused.
  EXPECT_THROW(_queue.enqueue(OutboundPayload(std::in_place_index<0>,
                                              call::Payload(call::DataTransferPayload("v")))),
               TypeError);
  // The stored record keeps just the payload's name, and that name has to lead back to the same
  // type. "ResetPayload" resolves to the response family, so a Reset request would be read back as
  // a response; "DataTransferPayload" resolves to no family at all. Both are refused before
  // anything is written, as the empty queue afterwards shows.
  EXPECT_THROW(
      _queue.enqueue(OutboundPayload(
          std::in_place_index<0>, call::Payload(call::ResetPayload(ocpp::v16::ResetType::hard)))),
      TypeError);
  EXPECT_TRUE(_queue.is_queue_empty());
}

TEST_F(OutboundQueue, AnEntryThatCannotBeRebuiltIsDeadLetteredAndTheNextHandedOut) {
  const std::string good =
      R"({"uid": "9", "type": "HeartbeatPayload", "payload": {}, "connector_id": null, )"
      R"("store_response": true})";
  // The uid is the hash field the text is stored under. It is held apart from the text because
  // some texts carry no uid member of their own, and the dead letter has to name the entry all the
  // same.
  struct Case {
    const char* name;
    std::string uid;
    std::string text;
    const char* reason;  // a part of the recorded reason
  };
  // The cases cover text that does not parse, parsed JSON of the wrong shape, and a field name
  // that is no number. Uid 5 is lower than the good entry's 9, so next meets the bad record first.
  const std::vector<Case> cases = {
      {"not JSON", "5", "{not json", "ValueError"},
      {"not an object", "5", "[1, 2]", "not a JSON array"},
      {"no type", "5", R"({"uid": "5", "payload": {}})", "'type'"},
      {"a type outside the outbound path", "5",
       R"({"uid": "5", "type": "DataTransferPayload", "payload": {"vendor_id": "v"}})",
       "DataTransferPayload"},
      {"a payload member the record lacks", "5",
       R"({"uid": "5", "type": "HeartbeatPayload", "payload": {"x": 1}})", "unexpected field"},
      {"a required payload field missing", "5",
       R"({"uid": "5", "type": "StatusNotificationPayload", "payload": {"connector_id": 1}})",
       "missing the required field"},
      {"a connector that is no number", "5",
       R"({"uid": "5", "type": "HeartbeatPayload", "payload": {}, "connector_id": "1"})",
       "connector_id"},
      {"no uid member", "5", R"({"type": "HeartbeatPayload", "payload": {}})", "'uid'"},
      {"a uid that is no number", "abc",
       R"({"uid": "abc", "type": "HeartbeatPayload", "payload": {}})", "no whole number"},
  };
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const Case& c : cases) {
    RedisPair::get().flush_all();
    // Captures this logger at ERROR from before the entries are planted, so that the single line
    // expected at the end covers the enqueue as well as the call to next.
    const testing::LogCapture log("OCPP_OutboundMsgHandler", log::ERROR);
    put(c.uid, c.text);
    put("9", good);
    // As after a restart: the new instance's uids follow those queued.
    OutboundMsgHandler queue(RedisPair::get().persistent_socket());
    // The replacement rule goes past it.
    EXPECT_NO_THROW(queue.enqueue(status(3), 3)) << c.name;

    // One call both sets the bad entry aside and returns the good one; the caller sees neither an
    // error nor an empty result. The StatusNotification queued above was numbered after 9 and so
    // does not come first.
    const std::optional<OCPPMsg> next = queue.next();
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(next->uid, "9") << c.name;
    EXPECT_EQ(stored().size(), 2u) << c.name;  // the good entry and the StatusNotification

    const auto letters = stored("OCPP:outbound_dead_letter");
    ASSERT_EQ(letters.size(), 1u) << c.name;
    EXPECT_EQ(letters[0].first, c.uid);
    const Json letter = toolbox::parse_json(letters[0].second);
    EXPECT_EQ(letter["uid"], c.uid);
    // The record is kept as the exact text that was stored, even when it is not JSON. It is a
    // string member of the letter, so the letter itself still parses.
    EXPECT_EQ(letter["record"], c.text) << c.name;
    // No sending was tried for this entry, so the count is zero. The sender passes its own count
    // in the next test.
    EXPECT_EQ(letter["tries"], 0);
    EXPECT_TRUE(std::regex_match(letter["time"].get<std::string>(), stamp));
    EXPECT_NE(letter["reason"].get<std::string>().find(c.reason), std::string::npos)
        << c.name << ": " << letter["reason"];
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    // rfind with position 0 can match just at the start of the text, so a result of 0 means that
    // the message begins with this prefix.
    EXPECT_EQ(log.lines()[0].message.rfind("next| moved the unreadable msg " + c.uid, 0), 0u);
  }
}

TEST_F(OutboundQueue, TheSenderMovesAMessageToTheDeadLetters) {
  const std::string uid = _queue.enqueue(status(1), 1);
  // Taken before the move, to show afterwards that the dead letter holds the stored text
  // unchanged.
  const std::string text = stored()[0].second;
  EXPECT_TRUE(_queue.move_to_dead_letter(uid, "no answer", 3));
  // The second move finds no such uid in the queue and returns false, so a repeated call cannot
  // overwrite the letter of the first.
  EXPECT_FALSE(_queue.move_to_dead_letter(uid, "no answer", 3));
  EXPECT_TRUE(_queue.is_queue_empty());
  const Json letter = toolbox::parse_json(stored("OCPP:outbound_dead_letter")[0].second);
  EXPECT_EQ(letter["reason"], "no answer");
  EXPECT_EQ(letter["tries"], 3);
  EXPECT_EQ(letter["record"], text);

  // A Heartbeat given up leaves the queue and is not kept: the next one stands in for it.
  const std::string heartbeat = _queue.enqueue(call::HeartbeatPayload());
  // True says that the message left the queue, not that a letter was written: the count below is
  // still 1, from the StatusNotification.
  EXPECT_TRUE(_queue.move_to_dead_letter(heartbeat, "no answer", 3));
  EXPECT_TRUE(_queue.is_queue_empty());
  EXPECT_EQ(stored("OCPP:outbound_dead_letter").size(), 1u);
}

TEST_F(OutboundQueue, TheDeadLettersKeepTheNewestOnly) {
  const std::int64_t limit = OutboundMsgHandler::DEAD_LETTER_LIMIT;
  std::vector<std::string> uids;
  // Five more messages than the limit are moved, so the first five letters have to give way. Each
  // one leaves the queue before the next is enqueued, so the replacement rule has nothing to
  // remove and every uid reaches the dead letters.
  for (std::int64_t i = 0; i < limit + 5; ++i) {
    uids.push_back(_queue.enqueue(status(1 + i % 2), 1 + i % 2));
    ASSERT_TRUE(_queue.move_to_dead_letter(uids.back(), "no answer", 1));
  }
  std::set<std::string> kept;
  for (const auto& [uid, letter] : stored("OCPP:outbound_dead_letter")) {
    kept.insert(uid);
  }
  // Compared as sets because the hash has no useful order. The uids from index 5 on are the last
  // ones moved, exactly as many as the limit, so a letter too many fails as well as one too few.
  EXPECT_EQ(kept, std::set<std::string>(uids.begin() + 5, uids.end()));
}

}  // namespace
}  // namespace dcf::ocpp16
