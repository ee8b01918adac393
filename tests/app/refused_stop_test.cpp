// A card charge through the whole station whose StopTransaction the central system answers once
// with a CallError: the stop is tried again after the retry interval with the same data, and the
// central system's record closes the transaction with the energy the car counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Only a guard against a hung station: a start, a charge and the stop's second try.
constexpr auto PATIENCE = 150s;

TEST(RefusedStop, AStopAnsweredWithACallErrorOnceIsSentAgainAndClosesTheTransactionAsCounted) {
  dcf::testing::TempDir central_dir{"refused-stop-csms"};
  CarStation::Options options = ocpp_station_options(central_dir.path().string());
  options.central_system->script = central_system_script("tests/app/cs_scripts/stop_refused_once");
  options.stored_fields.push_back({"OCPP:keys", "TransactionMessageRetryInterval", "2"});
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string persistent = station.inside(PERSISTENT_SOCK);
  const auto record = [&] { return station.central_system_record(); };
  const auto until = [&](const std::function<bool()>& done) { return car.until(done, PATIENCE); };
  ASSERT_TRUE(until([&] { return !statuses_reported(record(), 1).empty(); })) << station.output();

  car.load("normal");  // shows its card, ends at its target charge
  ASSERT_TRUE(until([&] {
    return !transaction_events(record(), "stopped").empty() && car.summaries().size() == 1;
  })) << station.output();

  // Refused once, then taken: one transaction, closed once, with the meterStop of the refused
  // stop, which was sent again unchanged.
  const std::vector<Json> refused = transaction_events(record(), "refused");
  const std::vector<Json> stopped = transaction_events(record(), "stopped");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(refused[0]["error_code"], "InternalError");
  EXPECT_EQ(stopped[0]["id"], refused[0]["id"]);
  EXPECT_EQ(stopped[0]["given"], true);
  EXPECT_EQ(stopped[0]["meter_stop"], refused[0]["meter_stop"]);
  EXPECT_EQ(stopped[0]["stops"], 1);
  const std::vector<Json> stops = calls_received(record(), "StopTransaction");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1], stops[0]);
  EXPECT_EQ(transaction_events(record(), "started").size(), 1u);

  const Json summary = car.summaries().at(0);
  expect_billed_as_counted(record(), persistent, stopped[0]["id"].get<std::int64_t>(), summary);
  ASSERT_TRUE(until([&] { return unsettled(persistent, 1).empty(); }))
      << unsettled(persistent, 1) << station.output();
  EXPECT_EQ(redis(persistent, {"HLEN", "OCPP:outbound_dead_letter"}), ":0\r\n");
  EXPECT_NE(station.output().find("the StopTransaction of transaction " + stopped[0]["id"].dump() +
                                  " was answered with a CallError"),
            std::string::npos);

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
