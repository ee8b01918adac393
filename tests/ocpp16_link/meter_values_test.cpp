// MeterValues through the real sender to the scripted central system, on the Redis pair: the
// sampled values of a transaction while "MeterValueSampleInterval" is set and their end when it
// goes to 0 (also when the central system changes the key), the meter data of the
// StopTransaction, the clock-aligned values on the real clock, and the MeterValues that a
// TriggerMessage asks for.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/messages.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/managers/meter_values_manager.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "ocpp16/ocpp16_profiles/remote_trigger.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using std::chrono::seconds;
using M = Measurand;
using L = Location;

// The payloads of the Calls of `action` that the central system received, in order.
std::vector<Json> payloads(const std::vector<Json>& record, const std::string& action) {
  std::vector<Json> found;
  for (const Event& in : calls_of(record, action)) {
    found.push_back(toolbox::parse_json(in.line["text"].get<std::string>())[3]);
  }
  return found;
}

// The MeterValues payloads of one connector that carry at least one sampled value.
std::vector<Json> with_values(const std::vector<Json>& record, std::int64_t connector_id) {
  std::vector<Json> found;
  for (const Json& payload : payloads(record, "MeterValues")) {
    if (payload["connectorId"] == connector_id &&
        !payload["meterValue"][0]["sampledValue"].empty()) {
      found.push_back(payload);
    }
  }
  return found;
}

// The sampled values that the keys below give for connector `c`, as on the wire.
std::string sampled_on_wire(std::int64_t c, const std::string& context) {
  return R"([{"value":")" + std::to_string(1000 * c + 7) + R"(","context":")" + context +
         R"(","measurand":"Energy.Active.Import.Register","location":"Outlet","unit":"Wh"},
            {"value":"230.0","context":")" +
         context + R"(","measurand":"Voltage","location":"Outlet","unit":"V"}])";
}

// The object compared without regard to the order of its keys.
nlohmann::json unordered(const Json& value) {
  return nlohmann::json::parse(value.dump());
}
nlohmann::json unordered_text(const std::string& text) {
  return nlohmann::json::parse(text);
}

// Every received MeterValues passes our schema as it arrived.
void expect_valid(const std::vector<Json>& record) {
  for (const Json& payload : payloads(record, "MeterValues")) {
    ocpp::Call frame{"1", "MeterValues", payload};
    EXPECT_NO_THROW(ocpp::validate_payload(frame, "1.6")) << payload.dump();
  }
}

class MeterValuesLinkTest : public LinkTest {
 protected:
  // The link with its sender on the keys stored so far; true once the link is open.
  bool linked() {
    build();
    start_link(true);
    return dcf::testing::wait_until([&] { return connection_ok(); }, seconds(20));
  }
  MeterValuesManager& manager() { return *cp->core->meter_values_manager; }

  // A key written through the key store on the OCPP loop, where the central system's changes run.
  ocpp::v16::ConfigurationStatus change(const std::string& key, const std::string& value) {
    return on_loop([&] { return store().change_configuration(key, Json(value)); });
  }

  int meter_lines_starting(const std::string& prefix) const {
    int count = 0;
    for (const std::string& message : meter_log.messages()) {
      count += message.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }

  // The keys of the sampled values of both connectors and their readings; the workers idle
  // unless `sample_interval` is set.
  void sampled_keys(const std::string& sample_interval = "0") {
    put("MeterValueSampleInterval", sample_interval);
    put("ClockAlignedDataInterval", "0");
    put("MeterValuesSampledData", "Energy.Active.Import.Register,Voltage");
    for (const std::int64_t c : {1, 2}) {
      _ma.set_readings(M::energy_active_import_register, c,
                       ReadingMap{{L::outlet, std::int64_t{1000 * c + 7}}});
      _ma.set_readings(M::voltage, c, ReadingMap{{L::outlet, 230.0}});
    }
  }

  dcf::testing::LogCapture meter_log{"MeterValuesManager"};
};

// A transaction whose charging process announced the charge's end waits for its stop until the
// session closes: it is sampled no more, for no sample of it may be later than its stop, stamped
// at that end.
TEST_F(MeterValuesLinkTest, ATransactionWhoseChargeEndedIsSampledNoMore) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  sampled_keys();
  ASSERT_TRUE(linked());
  cp->tc->add_transaction(1, 4710, "TAG-1", false);
  cp->tc->add_transaction(2, 4711, "TAG-2", false);
  ASSERT_TRUE(cp->tc->modify_transaction(2, [](TransactionData& r) { r.end = utc_now_text(); }));
  ASSERT_EQ(change("MeterValueSampleInterval", "1"), ocpp::v16::ConfigurationStatus::accepted);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return with_values(r, 1).size() >= 3; }, seconds(30)));
  EXPECT_TRUE(with_values(cs.record(), 2).empty());
  EXPECT_TRUE(cp->tc->has_active_transaction(2));
}

// The charging process tells a charge's end a moment after its energy ended: a reading taken
// in that moment is held long enough to be left out, and so is one whose transaction's stop is
// queued meanwhile (it would follow the stop).
TEST_F(MeterValuesLinkTest, AReadingThatTheChargesEndOvertakesIsLeftOut) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  sampled_keys();
  ASSERT_TRUE(linked());
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while the reading is held
  };
  const Case cases[] = {
      {"the end told, before the reading",
       [&] {
         cp->tc->modify_transaction(2, [](TransactionData& r) {
           r.end = format_time(platform::clock().system_now() - seconds(5));
         });
       }},
      {"the stop queued", [&] { cp->tc->remove_transaction(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(change("MeterValueSampleInterval", "0"), ocpp::v16::ConfigurationStatus::accepted);
    cp->tc->add_transaction(2, 4711, "TAG-2", false);
    const std::size_t readings = _ma.calls_of("get_voltage").size();
    const int left_out = meter_lines_starting("_sampled_loop| connector 2: the sample of ");
    ASSERT_EQ(change("MeterValueSampleInterval", "60"), ocpp::v16::ConfigurationStatus::accepted);
    ASSERT_TRUE(_ma.wait_for_calls("get_voltage", readings + 1));
    c.meanwhile();
    EXPECT_TRUE(dcf::testing::wait_until([&] {
      return meter_lines_starting("_sampled_loop| connector 2: the sample of ") == left_out + 1;
    }));
    cp->tc->remove_transaction(2);
  }
  EXPECT_TRUE(with_values(cs.record(), 2).empty());
}

TEST_F(MeterValuesLinkTest, SampledValuesOfATransactionArriveWhileTheIntervalIsSetAndEndAtZero) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  sampled_keys();
  put("StopTxnSampledData", "Energy.Active.Import.Register");
  const std::string stopping = "_sampled_loop| meter_values_sample_interval == 0, stopping";
  ASSERT_TRUE(linked());
  ASSERT_TRUE(dcf::testing::wait_until([&] { return meter_lines_starting(stopping) == 1; }));
  cp->tc->add_transaction(2, 4711, "TAG-2", false);

  ASSERT_EQ(change("MeterValueSampleInterval", "1"), ocpp::v16::ConfigurationStatus::accepted);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return with_values(r, 2).size() >= 3; }, seconds(30)));
  const std::vector<Json> sent = payloads(cs.record(), "MeterValues");
  std::string previous;
  for (const Json& payload : sent) {
    EXPECT_EQ(payload["connectorId"], 2) << payload.dump();  // connector 1 has no transaction
    EXPECT_EQ(payload["transactionId"], 4711);
    ASSERT_EQ(payload["meterValue"].size(), 1U);
    EXPECT_EQ(unordered(payload["meterValue"][0]["sampledValue"]),
              unordered_text(R"([{"value":"2007","context":"Sample.Periodic",
                  "measurand":"Energy.Active.Import.Register","location":"Outlet","unit":"Wh"},
                 {"value":"230.0","context":"Sample.Periodic","measurand":"Voltage",
                  "location":"Outlet","unit":"V"}])"));
    // One reading a cycle: the stamps move on.
    const std::string stamp = payload["meterValue"][0]["timestamp"].get<std::string>();
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  expect_valid(cs.record());

  // 0 is inside the key's range: the sampled thread ends, the charge point goes on as it is.
  ASSERT_EQ(change("MeterValueSampleInterval", "0"), ocpp::v16::ConfigurationStatus::accepted);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return meter_lines_starting(stopping) == 2; }));
  const int queued = meter_lines_starting("_sampled_loop| request: ");
  // The transaction goes on for a while, told by the status loop's passes (100 ms apart at
  // least): nothing more is queued, and what was queued has all arrived.
  on_loop([this] {
    cp->core->connector_status_manager->pass_pause = std::chrono::milliseconds(100);
    return true;
  });
  start_task("status_notification_loop");
  ASSERT_TRUE(dcf::testing::wait_until([&] { return status_passes() >= 30; }, seconds(30)));
  EXPECT_EQ(meter_lines_starting("_sampled_loop| request: "), queued);
  EXPECT_EQ(payloads(cs.record(), "MeterValues").size(), static_cast<std::size_t>(queued));
  EXPECT_EQ(reboot_reason(), std::nullopt);
  // Started at the start, for "1", and for "0", where the new thread ended at once.
  EXPECT_EQ(meter_lines_starting("_sampled_loop| starting"), 3);
  // No aligned record while "ClockAlignedDataInterval" is 0.
  EXPECT_EQ(manager().get_meter_values_stop_txn_aligned(2, platform::clock().system_now()),
            std::nullopt);
  const ocpp::v16::MeterValue stop_data =
      manager().get_meter_values_stop_txn_sampled(2, platform::clock().system_now());
  cp->tc->queue_stop_transaction(
      2,
      outbound_payload(call::StopTransactionPayload(
          {.meter_stop = 2007,
           .timestamp = stop_data.timestamp,
           .transaction_id = 4711,
           .reason = ocpp::v16::Reason::local,
           .id_tag = "TAG-2",
           .transaction_data = Json::array({stop_data.to_field_dict()})})),
      false);
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return !calls_of(r, "StopTransaction").empty(); }, seconds(20)));
  const std::vector<Json> record = cs.record();
  const Json stop = payloads(record, "StopTransaction")[0];
  EXPECT_EQ(unordered(stop["transactionData"]),
            unordered_text(R"([{"timestamp":")" + stop_data.timestamp + R"(","sampledValue":[
                {"value":"2007","context":"Transaction.End",
                 "measurand":"Energy.Active.Import.Register","location":"Outlet","unit":"Wh"}]}])"));
  EXPECT_EQ(meter_lines_starting("_sampled_loop| starting"), 3);
}

TEST_F(MeterValuesLinkTest, ClockAlignedValuesArriveAtEachIntervalEndAsRawClockSamples) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  put("MeterValueSampleInterval", "0");
  put("ClockAlignedDataInterval", "1");
  put("MeterValuesAlignedData", "Energy.Active.Import.Register,Voltage");
  for (const std::int64_t c : {1, 2}) {
    _ma.set_readings(M::energy_active_import_register, c,
                     ReadingMap{{L::outlet, std::int64_t{1000 * c}}});
    _ma.set_readings(M::voltage, c, ReadingMap{{L::outlet, 230.0}});
  }
  ASSERT_TRUE(linked());
  cp->tc->add_transaction(2, 4711, "TAG-2", false);

  // Each interval's end takes the readings of its instant.
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return !with_values(r, 1).empty() && !with_values(r, 2).empty(); },
      seconds(45)));
  const std::vector<Json> record = cs.record();
  for (const std::int64_t c : {1, 2}) {
    const Json payload = with_values(record, c)[0];
    // The clock-aligned request goes without transaction id, also for the charging connector.
    EXPECT_FALSE(payload.contains("transactionId")) << payload.dump();
    // The register's reading and the voltage of the aligned instant.
    EXPECT_EQ(unordered(payload["meterValue"][0]["sampledValue"]),
              unordered_text(R"([{"value":")" + std::to_string(1000 * c) +
                             R"(","context":"Sample.Clock","format":"Raw",
                  "measurand":"Energy.Active.Import.Register","location":"Outlet","unit":"Wh"},
                 {"value":"230.0","context":"Sample.Clock","format":"Raw","measurand":"Voltage",
                  "location":"Outlet","unit":"V"}])"))
        << c;
  }
  // Each interval's end brings one request per connector, 1 then 2.
  std::vector<std::int64_t> connectors;
  for (const Json& payload : payloads(record, "MeterValues")) {
    connectors.push_back(payload["connectorId"].get<std::int64_t>());
  }
  ASSERT_GE(connectors.size(), 2U);
  for (std::size_t i = 0; i + 1 < connectors.size(); i += 2) {
    EXPECT_EQ((std::vector<std::int64_t>{connectors[i], connectors[i + 1]}),
              (std::vector<std::int64_t>{1, 2}));
  }
  expect_valid(record);
}

// The measurands of the sampled values, in order.
std::vector<std::string> measurands_of(const Json& meter_value) {
  std::vector<std::string> names;
  for (const Json& sampled : meter_value["sampledValue"]) {
    names.push_back(sampled.value("measurand", "Energy.Active.Import.Register"));
  }
  return names;
}

// Clock-aligned MeterValues carry MeterValuesAlignedData's measurands, the StopTransaction's
// aligned data StopTxnAlignedData's: the keys, set by the central system, each keep their own.
TEST_F(MeterValuesLinkTest, EachClockAlignedListKeepsItsOwnMeasurands) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  put("MeterValueSampleInterval", "0");
  _ma.set_readings(M::energy_active_import_register, 2,
                   ReadingMap{{L::outlet, std::int64_t{2000}}});
  _ma.set_readings(M::voltage, 2, ReadingMap{{L::outlet, 230.0}});
  _ma.set_readings(M::current_import, 2, ReadingMap{{L::outlet, 31.5}});
  ASSERT_TRUE(linked());
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"MeterValuesAlignedData", "Energy.Active.Import.Register,Voltage"},
           {"StopTxnAlignedData", "Current.Import"},
           {"StopTxnSampledData", "Energy.Active.Import.Register"},
           {"ClockAlignedDataInterval", "1"}}) {
    EXPECT_NE(cs.call("ChangeConfiguration", {{"key", key}, {"value", value}})
                  .find(R"({"status":"Accepted"})"),
              std::string::npos)
        << key;
  }
  cp->tc->add_transaction(2, 4711, "TAG-2", false);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return with_values(r, 2).size() >= 2; }, seconds(45)));
  for (const Json& payload : with_values(cs.record(), 2)) {
    EXPECT_EQ(measurands_of(payload["meterValue"][0]),
              (std::vector<std::string>{"Energy.Active.Import.Register", "Voltage"}))
        << payload.dump();
  }

  std::future<bool> stopping = boost::asio::co_spawn(
      loop.io(), cp->core->stop_transaction(2, ocpp::v16::Reason::local), boost::asio::use_future);
  ASSERT_EQ(stopping.wait_for(seconds(40)), std::future_status::ready);
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return !calls_of(r, "StopTransaction").empty(); }, seconds(20)));
  const Json stop = payloads(cs.record(), "StopTransaction")[0];
  ASSERT_EQ(stop["transactionData"].size(), 2u) << stop.dump();
  // The aligned reading of the stop's instant first, then the sampled one.
  EXPECT_EQ(measurands_of(stop["transactionData"][0]), std::vector<std::string>{"Current.Import"});
  EXPECT_EQ(measurands_of(stop["transactionData"][1]),
            std::vector<std::string>{"Energy.Active.Import.Register"});
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(MeterValuesLinkTest, TriggeredMeterValuesCarryTheSampledValuesOfEachConnectorAfterTheDelay) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  sampled_keys();
  ASSERT_TRUE(linked());
  cp->tc->add_transaction(2, 4711, "TAG-2", false);

  struct Case {
    std::string name;
    Json payload;
    std::vector<std::int64_t> connectors;  // of the requests that arrive, in order
  };
  const std::vector<Case> cases = {
      {"one connector, in a transaction",
       {{"requestedMessage", "MeterValues"}, {"connectorId", 2}},
       {2}},
      {"one connector, idle", {{"requestedMessage", "MeterValues"}, {"connectorId", 1}}, {1}},
      {"no connector: each one", {{"requestedMessage", "MeterValues"}}, {1, 2}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "trigger-" + std::to_string(seen);
    const std::string answer = cs.call("TriggerMessage", c.payload, {.unique_id = uid});
    EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
    const std::size_t expected = seen + c.connectors.size();
    ASSERT_TRUE(cs.wait_for_record(
        [&](const auto& r) { return calls_of(r, "MeterValues").size() >= expected; }, seconds(20)));
    const std::vector<Json> record = cs.record();
    const std::vector<Event> frames = calls_of(record, "MeterValues");
    const std::optional<double> asked = call_sent_at(record, uid);
    ASSERT_TRUE(asked);
    for (std::size_t i = 0; i < c.connectors.size(); ++i) {
      const std::int64_t k = c.connectors[i];
      const Json payload = toolbox::parse_json(frames[seen + i].line["text"].get<std::string>())[3];
      EXPECT_EQ(payload["connectorId"], k) << payload.dump();
      // The cached transaction's id where there is one.
      EXPECT_EQ(payload.contains("transactionId"), k == 2) << payload.dump();
      EXPECT_EQ(payload.value("transactionId", Json()), k == 2 ? Json(4711) : Json());
      ASSERT_EQ(payload["meterValue"].size(), 1U);
      EXPECT_EQ(unordered(payload["meterValue"][0]["sampledValue"]),
                unordered_text(sampled_on_wire(k, "Trigger")));
      // Sent no earlier than the delay after the central system's call went out.
      EXPECT_GE(frames[seen + i].t - *asked, static_cast<double>(TRIGGER_DELAY));
    }
    seen = expected;
  }
  expect_valid(cs.record());
  // Nothing but the asked requests: the sampled worker idles at 0.
  EXPECT_EQ(calls_of(cs.record(), "MeterValues").size(), seen);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(MeterValuesLinkTest, SampleIntervalChangedByTheCentralSystemTakesEffect) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  sampled_keys("60");
  ASSERT_TRUE(linked());
  // The first cycle at 60 s ran at the start, with no transaction: nothing sent.
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return meter_lines_starting("_sampled_loop| meters: None") >= 2; }));
  cp->tc->add_transaction(2, 4711, "TAG-2", false);
  const auto change = [&](const std::string& value) {
    return cs.call("ChangeConfiguration",
                   Json{{"key", "MeterValueSampleInterval"}, {"value", value}});
  };

  // Outside the key's range: refused, the worker keeps its 60 s.
  EXPECT_NE(change("86401").find(R"({"status":"Rejected"})"), std::string::npos);
  EXPECT_EQ(stored("MeterValueSampleInterval"), "60");
  EXPECT_EQ(meter_lines_starting("_sampled_loop| starting"), 1);

  // 1 s: a request of connector 2 each second, its stamps moving on.
  EXPECT_NE(change("1").find(R"({"status":"Accepted"})"), std::string::npos);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return with_values(r, 2).size() >= 3; }, seconds(20)));
  std::string previous;
  for (const Json& payload : payloads(cs.record(), "MeterValues")) {
    EXPECT_EQ(payload["connectorId"], 2) << payload.dump();
    EXPECT_EQ(payload["transactionId"], 4711);
    EXPECT_EQ(unordered(payload["meterValue"][0]["sampledValue"]),
              unordered_text(sampled_on_wire(2, "Sample.Periodic")));
    const std::string stamp = payload["meterValue"][0]["timestamp"].get<std::string>();
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }

  // 0: the worker restarted for it ends at once, and what was queued is all that arrives.
  EXPECT_NE(change("0").find(R"({"status":"Accepted"})"), std::string::npos);
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return meter_lines_starting("_sampled_loop| meter_values_sample_interval == 0, stopping") == 1;
  }));
  EXPECT_EQ(meter_lines_starting("_sampled_loop| starting"), 3);
  const std::size_t queued = meter_lines_starting("_sampled_loop| request: ");
  ASSERT_TRUE(cs.wait_for_record(
      [&](const auto& r) { return payloads(r, "MeterValues").size() >= queued; }, seconds(20)));
  EXPECT_EQ(payloads(cs.record(), "MeterValues").size(), queued);
  expect_valid(cs.record());
}

Json registration(const std::string& status, int interval) {
  return {{"BootNotification",
           {{"result", {{"status", status}, {"interval", interval}, {"currentTime", "${now}"}}}}}};
}
Json start_answered_after(int delay) {
  const Json answer = {{"transactionId", "${transaction_id}"},
                       {"idTagInfo", {{"status", "Accepted"}}}};
  return {{"StartTransaction", {{"result", answer}, {"delay_s", delay}}}};
}

// How the samples come to wait for their transaction's id.
struct UnansweredStartCase {
  std::string name;
  Json script;         // the central system's answers while the samples are taken
  bool open_the_gate;  // accepts the registration once the samples wait
};

void PrintTo(const UnansweredStartCase& c, std::ostream* os) {
  *os << c.name;
}

class MeterValuesOfAnUnansweredStart : public MeterValuesLinkTest,
                                       public ::testing::WithParamInterface<UnansweredStartCase> {};

// Sampled while the transaction's start waits for its answer, the values leave with the id that
// answer gives, and the central system's check (periodic values of a running transaction name
// it) passes.
TEST_P(MeterValuesOfAnUnansweredStart, SampledValuesLeaveWithTheIdTheStartGets) {
  const UnansweredStartCase& c = GetParam();
  ScriptedCentralSystem cs(c.script);
  set_keys(cs.url(""), "CP_1");
  sampled_keys("1");
  build();
  start_link(true);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !calls_of(r, "BootNotification").empty(); }));
  cp->tc->queue_start_transaction(
      1, call::StartTransactionPayload(1, "TAG-1", 1007, utc_now_text()), false);
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return meter_lines_starting("_sampled_loop| request: ") >= 2; }, seconds(20)));
  // Those two were sampled before the start was answered.
  ASSERT_EQ(cp->tc->get_transaction_id(1), std::nullopt);
  if (c.open_the_gate) {
    cs.set_script(registration("Accepted", 300));
  }
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return with_values(r, 1).size() >= 3; }, seconds(30)));
  const std::vector<Json> record = cs.record();
  // Each one names the transaction, those sampled before the answer too.
  for (const Json& payload : payloads(record, "MeterValues")) {
    EXPECT_EQ(payload.value("transactionId", Json()), 1) << payload.dump();
  }
  EXPECT_EQ(calls_of(record, "StartTransaction").size(), 1u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MeterValuesOfAnUnansweredStart,
                         ::testing::Values(UnansweredStartCase{"OfflineUntilTheRegistration",
                                                               registration("Pending", 1), true},
                                           UnansweredStartCase{"OnlineStartAnsweredLate",
                                                               start_answered_after(5), false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dcf::ocpp16::testing
