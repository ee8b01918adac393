// Sampled MeterValues: one MeterValue from the measurer's readings, the loop that queues them
// for the connectors in a transaction, and the meter data of StopTransaction.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "meter_values_fixture.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "platform/clock.hpp"

namespace dcf::ocpp16::testing {
namespace {

using M = Measurand;
using L = Location;
using ocpp::v16::MeterValue;
using ocpp::v16::ReadingContext;
using ocpp::v16::SampledValue;

// The method is called directly on the test's thread. quiet_keys() ends the workers at once, so
// none of them should read the measurer or log an error while a case is checked.
TEST_F(MeterValuesTest, BuildsOneSampledValuePerNumberInOrder) {
  quiet_keys();
  MeterValuesManager& manager = build();
  struct Case {
    const char* name;
    std::vector<M> measurands;
    std::vector<std::pair<M, ReadingMap>> readings;
    std::vector<std::string> expected;
    std::vector<std::string> errors;
  };
  const std::string E = "Energy.Active.Import.Register";
  // A lone number has no phase, while a phase list is numbered by position: {230.1, 229.8, 231.0}
  // gives rows for L1, L2 and L3. With {1, 2.0, 3, 4.5} the first three still become rows, and 4.5
  // is dropped with one error line. The number's type shows in the text, so integer 12 gives "12"
  // and real 12.0 gives "12.0". A measurand without a getter costs an error line but not the
  // measurands after it.
  const std::vector<Case> cases = {
      {"one number",
       {M::energy_active_import_register},
       {{M::energy_active_import_register, {{L::outlet, std::int64_t{12}}}}},
       {"12|" + E + "|Outlet|-|Wh|Sample.Periodic|-"},
       {}},
      {"a real stays real",
       {M::energy_active_import_register},
       {{M::energy_active_import_register, {{L::outlet, 12.0}}}},
       {"12.0|" + E + "|Outlet|-|Wh|Sample.Periodic|-"},
       {}},
      {"three phases",
       {M::voltage},
       {{M::voltage, {{L::outlet, PhaseValues{230.1, 229.8, 231.0}}}}},
       {"230.1|Voltage|Outlet|L1|V|Sample.Periodic|-",
        "229.8|Voltage|Outlet|L2|V|Sample.Periodic|-",
        "231.0|Voltage|Outlet|L3|V|Sample.Periodic|-"},
       {}},
      {"two locations in the reading's order",
       {M::current_import},
       {{M::current_import, {{L::inlet, std::int64_t{3}}, {L::outlet, 2.5}}}},
       {"3|Current.Import|Inlet|-|A|Sample.Periodic|-",
        "2.5|Current.Import|Outlet|-|A|Sample.Periodic|-"},
       {}},
      {"measurands in the list's order, one without getter",
       {M::soc, M::temperature, M::power_active_import},
       {{M::soc, {{L::ev, std::int64_t{80}}}}, {M::power_active_import, {{L::outlet, 1e-05}}}},
       {"80|SoC|EV|-|Percent|Sample.Periodic|-",
        "1e-05|Power.Active.Import|Outlet|-|W|Sample.Periodic|-"},
       {"get_meter_values| function not defined for Temperature"}},
      {"an empty list", {}, {}, {}, {}},
      {"an empty phase list", {M::voltage}, {{M::voltage, {{L::outlet, PhaseValues{}}}}}, {}, {}},
      {"four numbers",
       {M::voltage},
       {{M::voltage, {{L::outlet, PhaseValues{std::int64_t{1}, 2.0, std::int64_t{3}, 4.5}}}}},
       {"1|Voltage|Outlet|L1|V|Sample.Periodic|-", "2.0|Voltage|Outlet|L2|V|Sample.Periodic|-",
        "3|Voltage|Outlet|L3|V|Sample.Periodic|-"},
       {"get_meter_values| more numbers than phases for Voltage - Outlet, left out beyond L3: "
        "[1, 2.0, 3, 4.5]"}},
  };
  for (const Case& c : cases) {
    // Readings go to connector 1, the one sampled below. Temperature gets none on purpose: its
    // case expects the message about the missing function, not a row.
    for (const auto& [measurand, readings] : c.readings) {
      _ma.set_readings(measurand, 1, readings);
    }
    // Cleared right before the call, so that error_lines() below holds the errors of this case
    // alone.
    log.clear();
    // The clock's text can change while the value is built, so it is taken on both sides of the
    // call and the stamp may equal either one.
    const std::string before = utc_now_text();
    const MeterValue value =
        manager._get_meter_value_sampled(1, ReadingContext::sample_periodic, c.measurands);
    const std::string after = utc_now_text();
    EXPECT_EQ(rows(value), c.expected) << c.name;
    EXPECT_TRUE(value.timestamp == before || value.timestamp == after) << value.timestamp;
    EXPECT_EQ(error_lines(), c.errors) << c.name;
  }
}

// The sample interval is 0 here, yet the stop data are still built: they depend on
// StopTxnSampledData and not on whether the periodic loop runs. ClockAlignedDataInterval is not
// stored, so its default of 0 applies to the aligned check further down.
TEST_F(MeterValuesTest, StopTransactionDataFollowTheStopLists) {
  put("StopTxnSampledData", "Voltage,SoC");
  put("MeterValueSampleInterval", "0");
  MeterValuesManager& manager = build();
  _ma.set_readings(M::voltage, 2, ReadingMap{{L::outlet, 400.0}});
  _ma.set_readings(M::soc, 2, IntegerMap{{L::ev, 55}});
  // Stamped at the stop's instant, which the readings taken since stand for.
  const auto stop_instant = platform::clock().system_now() - std::chrono::seconds(30);
  const MeterValue stop_data = manager.get_meter_values_stop_txn_sampled(2, stop_instant);
  // The instant lies 30 seconds back, so a stamp taken from the clock during the call would not
  // match.
  EXPECT_EQ(stop_data.timestamp, format_time(stop_instant));
  // Rows follow the order of the stored list, "Voltage,SoC", and carry Transaction.End instead of
  // the Sample.Periodic of the loop's values.
  EXPECT_EQ(rows(stop_data), (std::vector<std::string>{"400.0|Voltage|Outlet|-|V|Transaction.End|-",
                                                       "55|SoC|EV|-|Percent|Transaction.End|-"}));
  // No clock-aligned record while its interval is 0.
  EXPECT_EQ(manager.get_meter_values_stop_txn_aligned(2, platform::clock().system_now()),
            std::nullopt);
  // An empty stop list still gives a MeterValue.
  put("StopTxnSampledData", "none");
  // The manager works on the configuration it read last, so the keys are read again before the new
  // list is expected to count.
  manager.refresh();
  EXPECT_TRUE(manager.get_meter_values_stop_txn_sampled(2, platform::clock().system_now())
                  .sampled_value.empty());
}

// The queued MeterValues requests, oldest first.
std::vector<OCPPMsg> queued_meter_values() {
  // A handler of its own on the same persistent server reads what the workers have queued. Each
  // call is a fresh snapshot, which is what lets the tests poll it through eventually().
  OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
  std::vector<OCPPMsg> found;
  for (auto& [uid, msg] : queue.msgs()) {
    // get() gives null for a message of another type, so other requests in the same queue, such as
    // a transaction's start, are passed over.
    if (msg.get<call::MeterValuesPayload>() != nullptr) {
      found.push_back(std::move(msg));
    }
  }
  // The uids are compared as numbers because text would put "10" before "9". The order matters to
  // callers that take back() as the newest request. A uid that does not begin with a number would
  // make stoll throw.
  std::sort(found.begin(), found.end(), [](const OCPPMsg& a, const OCPPMsg& b) {
    return std::stoll(a.uid) < std::stoll(b.uid);
  });
  return found;
}

// Reads the whole queue again on each call, so a count can grow between two calls while the
// sampling worker runs.
std::size_t queued_for(std::int64_t connector_id) {
  std::size_t count = 0;
  for (const OCPPMsg& msg : queued_meter_values()) {
    count += msg.connector_id == connector_id ? 1 : 0;
  }
  return count;
}

// Connector 2 has a transaction and connector 1 has none, so the same cycles show both outcomes.
// The reading is set before build() because the worker starts there, and the transaction is added
// afterwards, so the running loop has to notice it by itself.
TEST_F(MeterValuesTest, QueuesOneRequestPerCycleForEachConnectorInATransaction) {
  put("MeterValueSampleInterval", "1");
  put("MeterValuesSampledData", "Energy.Active.Import.Register");
  _ma.set_readings(M::energy_active_import_register, 2, ReadingMap{{L::outlet, std::int64_t{7}}});
  build();
  cp->tc->add_transaction(2, 4711, "TAG-2", false);
  // Two requests are awaited because a single one would not show that the loop repeats.
  ASSERT_TRUE(eventually([] { return queued_for(2) >= 2; }));
  for (const OCPPMsg& msg : queued_meter_values()) {
    const auto& request = *msg.get<call::MeterValuesPayload>();
    EXPECT_EQ(msg.connector_id, 2);
    EXPECT_FALSE(msg.store_response);
    EXPECT_EQ(request.connector_id, 2);
    EXPECT_EQ(request.transaction_id, 4711);
    ASSERT_EQ(request.meter_value.size(), 1u);
    // The request carries its meter value as a field dict, which is turned back into a MeterValue
    // so that rows() can read it.
    const MeterValue value = MeterValue::from_field_dict(request.meter_value[0]);
    EXPECT_EQ(rows(value), std::vector<std::string>{
                               "7|Energy.Active.Import.Register|Outlet|-|Wh|Sample.Periodic|-"});
  }
  // Every cycle reports both connectors, the one without transaction as None.
  EXPECT_FALSE(lines_with("_sampled_loop| meters: None").empty());

  // A transaction whose id is not known yet: queued with 0, which the sender replaces with the
  // id its start's answer gives.
  cp->tc->add_transaction(2, std::nullopt, "TAG-2", false);
  // A cycle under way may still queue a request with the old id 4711, so the wait also looks at
  // the newest request. With 3 queued before, it needs at least 5 and a last one with id 0. The
  // size test comes first, which also keeps back() from being called on an empty vector.
  const std::size_t before = queued_meter_values().size();
  ASSERT_TRUE(eventually([&] {
    const std::vector<OCPPMsg> all = queued_meter_values();
    return all.size() > before + 1 &&
           all.back().get<call::MeterValuesPayload>()->transaction_id == 0;
  }));
  EXPECT_EQ(queued_for(1), 0u);
}

// The transaction is written to the cache before build(), so the charge point finds it at its
// start. The reading is set as well, so that an empty queue for connector 2 cannot be put down to
// a missing value.
TEST_F(MeterValuesTest, ATransactionCutBeforeTheStartIsClosedBeforeAnyCycleSamplesIt) {
  put("MeterValueSampleInterval", "1");
  _ma.set_readings(M::energy_active_import_register, 2, ReadingMap{{L::outlet, std::int64_t{7}}});
  // Left by a program killed during its charge: no keep-alive runs it here.
  TransactionsCacheHandler(dcf::testing::RedisPair::get().persistent_socket(), _ma)
      .update_transaction(2, {.id_tag = "TAG-2",
                              .start = "2024-05-01T10:00:00Z",
                              .last_alive = "2024-05-01T10:30:00Z",
                              .transaction_id = 4711});
  // A connector without a transaction is logged as None once per cycle, so two connectors over two
  // cycles give the 4 lines awaited below.
  build();
  // Two whole cycles, each looking at both connectors.
  ASSERT_TRUE(eventually([&] { return lines_with("_sampled_loop| meters: None").size() >= 4; }));
  EXPECT_EQ(queued_for(2), 0u);
  std::vector<std::int64_t> stopped;
  for (const QueuedStop& stop :
       OutboundMsgHandler(dcf::testing::RedisPair::get().persistent_socket())
           .queued_stop_transactions()) {
    // A queued stop without an id becomes -1 and fails the comparison below, which accepts exactly
    // one stop, the one for 4711.
    stopped.push_back(stop.transaction_id.value_or(-1));
  }
  EXPECT_EQ(stopped, std::vector<std::int64_t>{4711});
}

// MeterValuesSampledData is not stored, so its default, Energy.Active.Import.Register, makes the
// loop call the getter that is set to throw.
TEST_F(MeterValuesTest, AFailingReadingCostsOnlyThatConnectorItsCycle) {
  put("MeterValueSampleInterval", "1");
  build();
  // Set to fail before the transactions exist. In the other order a cycle could read connector 1
  // successfully in between and queue a request, breaking the final check for 0.
  _ma.throw_on("get_energy_active_import", 1);
  cp->tc->add_transaction(1, 11, "TAG-1", false);
  cp->tc->add_transaction(2, 22, "TAG-2", false);
  const std::string skipped = "_sampled_loop| connector 1 skipped for this cycle:";
  // Two skips and two requests are awaited: the loop has to outlive the exception and go on
  // serving connector 2 in later cycles.
  ASSERT_TRUE(eventually([&] { return queued_for(2) >= 2 && lines_with(skipped).size() >= 2; }));
  // lines_with() returns message text alone, so the captured lines are walked here to check the
  // level too.
  for (const auto& line : log.lines()) {
    if (line.message.rfind(skipped, 0) == 0) {
      EXPECT_EQ(line.level, log::ERROR);
      EXPECT_NE(line.message.find("get_energy_active_import failed"), std::string::npos);
    }
  }
  EXPECT_EQ(queued_for(1), 0u);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
