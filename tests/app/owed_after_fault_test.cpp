// What the station owes after a fault reaches its peers, through the whole station as scripts/run
// starts it (OCPP on against the scripted central system, the cloud link to the hub simulator)
// in the development environment, where the real power-stage link drives the board model. Judged
// by the outside witnesses only: the board model's set-points, the car's own count, the central
// system's record, the saved records and the hub's messages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

// A namespace of its own: the unity build puts this file beside other tests of the folder.
namespace dcf::testing::owed_after_fault {
namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a guard against a hung station.
constexpr auto PATIENCE = 120s;
// The station's stop bound.
constexpr double STOP_WITHIN_S = 2.0;

// A car without a card (the connector charges in free mode) that ends its charge itself
// `charge_s` into energy transfer.
std::string car_scenario(double charge_s) {
  Json car = parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  car["stop"] = {{"at", "duration"}, {"seconds", charge_s}};
  return dcf::toolbox::dump_json(car);
}

// The OCPP keys of a station whose connectors charge in free mode, each with its own tag.
std::vector<StoredField> free_mode_keys() {
  return {{"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
          {"OCPP:keys", "ID", "CP_1"},
          {"OCPP:keys", "OcppFreeMode", "true"},
          {"OCPP:keys", "OcppFreeModeConnector1", "FREE1"},
          {"OCPP:keys", "OcppFreeModeConnector2", "FREE2"}};
}

// The unique ids of the station's calls `action` that the central system answered on a
// connection that took the answer whole.
std::vector<std::string> answered_calls(const std::vector<Json>& record,
                                        const std::string& action) {
  std::vector<std::string> asked;
  std::vector<std::string> answered;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const Json& event = record[i];
    const std::string kind = event.value("event", "");
    if ((kind != "in" && kind != "out") || !event.contains("text")) {
      continue;
    }
    const auto frame = dcf::toolbox::try_parse_json(event["text"].get<std::string>());
    if (!frame || !frame->is_array() || frame->size() < 3 || !frame->at(1).is_string()) {
      continue;
    }
    const std::string id = frame->at(1).get<std::string>();
    if (kind == "in" && frame->at(0) == 2 && frame->at(2) == action) {
      asked.push_back(id);
    } else if (kind == "out" && frame->at(0) == 3 &&
               std::find(asked.begin(), asked.end(), id) != asked.end()) {
      const bool undelivered =
          i + 1 < record.size() && record[i + 1].value("event", "") == "undelivered";
      if (!undelivered) {
        answered.push_back(id);
      }
    }
  }
  return answered;
}

// SIGTERM while both connectors are in current demand, each in a transaction: every process of
// the station is gone within the stop bound, and both StopTransactions were answered while the
// link was up.
TEST(OwedAtTheStop, BothConnectorsInCurrentDemandStopWithinTheBoundAndBothStopsAreAnswered) {
  dcf::testing::TempDir central_dir{"owed-stop-csms"};
  dcf::testing::TempDir scenarios{"owed-stop-cars"};
  CarStation::Options options;
  options.two_connectors = true;
  options.stored = {{"cfg:BASIC.ocpp", "1"}};
  options.stored_fields = free_mode_keys();
  options.central_system = StationCentralSystem{central_dir.path().string()};
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string scenario = scenarios.write("car.json", car_scenario(120)).string();
  for (const char* module : {"comm_module", "comm_module#1"}) {
    car.devices().control({"model", module, "car", "scenario", scenario});
  }
  const std::string volatile_sock = station.inside(VOLATILE_SOCK);
  const auto current_flows = [&](int conn) {
    const std::string amperes =
        bulk_text(redis(volatile_sock, {"HGET", "meter-" + std::to_string(conn), "amperage"}));
    return !amperes.empty() && std::stod(amperes) > 10;
  };
  ASSERT_TRUE(car.until(
      [&] {
        return current_flows(0) && current_flows(1) &&
               transaction_events(station.central_system_record(), "started").size() == 2;
      },
      PATIENCE))
      << station.output();

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  ::testing::Test::RecordProperty("sigterm_to_exit_s", std::to_string(took));
  std::printf("SIGTERM to exit: %.3f s\n", took);
  // The program waits for every process of its own before it ends.
  EXPECT_LE(took, STOP_WITHIN_S) << station.output();
  const std::vector<Json> record = station.central_system_record();
  EXPECT_EQ(transaction_events(record, "stopped").size(), 2u) << station.output();
  EXPECT_EQ(answered_calls(record, "StopTransaction").size(), 2u) << station.output();
}

}  // namespace
}  // namespace dcf::testing::owed_after_fault
