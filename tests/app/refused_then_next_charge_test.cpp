// Transaction messages that the central system refuses and the charges begun meanwhile, through
// the whole station against the scripted central system: a StartTransaction that waits behind a
// refused message, or for its own next try, has been neither refused nor left unanswered, so its
// charge runs to the car's own end, answered and billed as the car counted. On the wire, every
// sample of a transaction lies within it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace dcf::testing::station {
namespace {

using toolbox::Json;
using namespace std::chrono_literals;

// Only a guard against a hung station: the first charge, the retries of a refused message at
// +10 s and +30 s and the next charge's 40 s.
constexpr auto PATIENCE = 200s;
// The next charge's car: its own card (the first car's would stop the first charge while it is
// still cached) at its authorisation, 40 s of energy, then it leaves.
const char* const NEXT_CAR = "tests/app/cars/card_long_charge";
const char* const NEXT_CARD = "0badcafe";
const std::string WAITS_ITS_TURN = "waits for its turn: the charge goes on until it is answered";

// A station with OCPP on against the central system answering by `script`, sampling every 2 s.
CarStation::Options station_options(const dcf::testing::TempDir& central_dir, const Json& script,
                                    bool two_connectors) {
  CarStation::Options options = ocpp_station_options(central_dir.path().string());
  options.board = !two_connectors;  // the emulator drives both connectors' outputs
  options.two_connectors = two_connectors;
  options.central_system->script =
      central_dir.write("script.json", toolbox::dump_json(script)).string();
  const std::string card = std::string("registered_rfid:") + NEXT_CARD;
  options.stored_fields.push_back({card, "tag_id", NEXT_CARD});
  options.stored_fields.push_back({card, "tag_name", "Next card"});
  options.stored_fields.push_back({card, "reg_timestamp", "2024-05-01 10:20:30"});
  options.stored_fields.push_back({"OCPP:keys", "MeterValueSampleInterval", "2"});
  options.stored_fields.push_back({"OCPP:keys", "ClockAlignedDataInterval", "0"});
  return options;
}

// The transaction event of `state` of OCPP connector `connector`, all of them in order.
std::vector<Json> of_connector(const std::vector<Json>& events, std::int64_t connector) {
  std::vector<Json> found;
  for (const Json& event : events) {
    if (event["connector"] == connector) {
      found.push_back(event);
    }
  }
  return found;
}

struct RefusedAheadCase {
  std::string name;
  std::string action;  // connector 1's transaction message refused on its first two tries
  // The next car, put on the cable at the first refusal.
  std::string next_car = NEXT_CAR;
};

void PrintTo(const RefusedAheadCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedAhead : public ::testing::TestWithParam<RefusedAheadCase> {};

// Two connectors, default TransactionMessageAttempts (3) and RetryInterval (10 s): connector 1's
// message refused at once and at +10 s, taken at +30 s; connector 2's card charge begun a few
// seconds after the first refusal, its StartTransaction queued behind.
TEST_P(RefusedAhead, TheChargeBegunBehindTheRefusedMessageRunsToTheCarsEndAndIsBilledAsCounted) {
  const RefusedAheadCase& c = GetParam();
  dcf::testing::TempDir central_dir{"refused-ahead-csms"};
  const Json script = {
      {c.action,
       {{"error", "InternalError"}, {"description", "The billing service is busy"}, {"times", 2}}}};
  CarStation car(station_options(central_dir, script, true));
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  const auto record = [&] { return station.central_system_record(); };
  const auto until = [&](const std::function<bool()>& done) { return car.until(done, PATIENCE); };
  ASSERT_TRUE(until([&] { return !statuses_reported(record(), 2).empty(); })) << station.output();

  car.devices().control({"model", "comm_module", "car", "scenario", car_scenario("normal")});
  ASSERT_TRUE(until([&] { return !refusals(record(), c.action).empty(); })) << station.output();
  car.load(c.next_car);
  ASSERT_TRUE(until([&] {
    return car.summaries().size() == 1 &&
           of_connector(transaction_events(record(), "stopped"), 2).size() == 1;
  })) << station.output();

  const std::vector<Json> events = record();
  // The first charge: refused twice, then taken; its one transaction closed once.
  EXPECT_EQ(refusals(events, c.action).size(), 2u);
  const std::vector<Json> first = of_connector(transaction_events(events, "stopped"), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["stops"], 1);
  // The next charge: not cut while its start waited, answered, closed by the car's own end.
  const Json next_car = car.summaries().at(0);
  EXPECT_EQ(next_car["ended"], "duration") << next_car.dump();
  const std::vector<Json> started = of_connector(transaction_events(events, "started"), 2);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["status"], "Accepted");
  const Json next = of_connector(transaction_events(events, "stopped"), 2).at(0);
  EXPECT_EQ(next["id"], started[0]["id"]);
  EXPECT_NE(next["reason"], "Other") << next.dump();
  EXPECT_EQ(next["stops"], 1);
  expect_billed_as_counted(events, persistent, next["id"].get<std::int64_t>(), next_car);
  EXPECT_NE(station.output().find(WAITS_ITS_TURN), std::string::npos) << station.output();
  expect_samples_within_transactions(events);

  ASSERT_TRUE(until([&] { return unsettled(persistent, 2).empty(); }))
      << unsettled(persistent, 2) << station.output();
  EXPECT_EQ(redis(persistent, {"HLEN", "OCPP:outbound_dead_letter"}), ":0\r\n");
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAhead,
                         ::testing::Values(RefusedAheadCase{"StopTransaction", "StopTransaction"},
                                           RefusedAheadCase{"MeterValues", "MeterValues"},
                                           // Plugged in at the refusal, its card 3.5 s later.
                                           RefusedAheadCase{"StopTransactionCarWaitingForItsCard",
                                                            "StopTransaction",
                                                            "tests/app/cars/card_after_plug_in"}),
                         [](const auto& info) { return info.param.name; });

// One connector, RetryInterval 20 s: the charge's own StartTransaction refused once goes on
// charging past the 16 s that an unanswered start waits; the retry is taken, one transaction.
TEST(RefusedOwnStart, TheChargeGoesOnUntilTheRetryIsTakenAndMakesOneTransaction) {
  dcf::testing::TempDir central_dir{"refused-start-csms"};
  const Json script = {{"StartTransaction", {{"error", "InternalError"}, {"times", 1}}}};
  CarStation::Options options = station_options(central_dir, script, false);
  options.stored_fields.push_back({"OCPP:keys", "TransactionMessageRetryInterval", "20"});
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  const auto record = [&] { return station.central_system_record(); };
  const auto until = [&](const std::function<bool()>& done) { return car.until(done, PATIENCE); };
  ASSERT_TRUE(until([&] { return !statuses_reported(record(), 1).empty(); })) << station.output();

  car.load(NEXT_CAR);
  ASSERT_TRUE(until([&] {
    return car.summaries().size() == 1 && !transaction_events(record(), "stopped").empty();
  })) << station.output();

  const std::vector<Json> events = record();
  const std::vector<Json> starts = calls_received(events, "StartTransaction");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], starts[0]);
  EXPECT_EQ(refusals(events, "StartTransaction").size(), 1u);
  const Json summary = car.summaries().at(0);
  EXPECT_EQ(summary["ended"], "duration") << summary.dump();
  const std::vector<Json> started = transaction_events(events, "started");
  const std::vector<Json> stopped = transaction_events(events, "stopped");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["id"], started[0]["id"]);
  EXPECT_NE(stopped[0]["reason"], "Other") << stopped[0].dump();
  expect_billed_as_counted(events, persistent, stopped[0]["id"].get<std::int64_t>(), summary);
  EXPECT_NE(station.output().find(WAITS_ITS_TURN), std::string::npos) << station.output();
  expect_samples_within_transactions(events);

  ASSERT_TRUE(until([&] { return unsettled(persistent, 1).empty(); }))
      << unsettled(persistent, 1) << station.output();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
}  // namespace dcf::testing::station
