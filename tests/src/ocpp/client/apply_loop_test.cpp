// This charger's OCPP thread in the test world of the real configuration store, on the station's
// socket paths: the real charge point registers with the scripted central system, whose
// SetChargingProfile and ClearChargingProfile reach the profile store, and the smart-charging task
// turns the limits into each connector's DYNAMIC OCPP max_power.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/handler.hpp"
#include "ocpp/messages.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "redis_utils/pubsub.hpp"
#include "src/authorization/authorization.hpp"
#include "src/ocpp/morlan_ocpp_thread.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "tests/src/ocpp/client/station_paths.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using toolbox::Json;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 30s;

// A profile of one period from 2024 on, limit in `unit`.
Json profile(std::int64_t id, const char* purpose, const char* unit, double limit,
             std::optional<int> phases = std::nullopt) {
  Json period = {{"startPeriod", 0}, {"limit", limit}};
  if (phases) {
    period["numberPhases"] = *phases;
  }
  return {{"chargingProfileId", id},
          {"stackLevel", 0},
          {"chargingProfilePurpose", purpose},
          {"chargingProfileKind", "Absolute"},
          {"chargingSchedule",
           {{"chargingRateUnit", unit},
            {"startSchedule", "2024-01-01T00:00:00Z"},
            {"chargingSchedulePeriod", Json::array({period})}}}};
}

// The notices of DYNAMIC OCPP max_power on the volatile server, by connector.
class MaxPowerNotices {
 public:
  MaxPowerNotices()
      : _sub(config::testing::World::get().volatile_ri.subscribe_to_channel("cfg_change")) {
    _sub.get_message(1.0);  // the confirmation: the subscription is in force from here on
  }

  // Takes what has come; the count of notices of connector `conn_id` so far.
  int count(int conn_id) {
    while (auto message = _sub.get_message(0.5)) {
      if (message->type != "message") {
        continue;
      }
      const Json notice = toolbox::parse_json(message->data);
      if (notice.value("section", std::string()) == "OCPP" &&
          notice.value("pty", std::string()) == "max_power") {
        ++_counts[notice["conn_id"].get<int>()];
      }
    }
    return _counts[conn_id];
  }

 private:
  redis_utils::PubSub _sub;
  int _counts[2] = {0, 0};
};

class ApplyLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config::testing::World::get();
    lay_out_station_paths();
    authorization::Authorization::configure(dcf::testing::RedisPair::get().volatile_socket(),
                                            dcf::testing::RedisPair::get().persistent_socket());
    dcf::ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
  }

  void SetUp() override {
    if (!station_paths()) {
      GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    config::testing::World::get().reset();
    authorization::Authorization::instance();
    // Both charging processes idle, so that the status loop never waits for an answer.
    for (int conn_id = 0; conn_id < 2; ++conn_id) {
      _processes.push_back(std::make_unique<evse::api::testing::ScriptedProcess>(
          conn_id, evse::api::testing::answering(nullptr, "TIdle")));
    }
    const redis_utils::RedisInterface& persistent = config::testing::World::get().persistent_ri;
    persistent.hset("OCPP:keys", std::string_view("URL"), Json(cs.url("")), {.conversion = false});
    persistent.hset("OCPP:keys", std::string_view("ID"), Json("CP_7"), {.conversion = false});
    ch().set_config("BASIC", "ocpp", 1);
    // The charger's fallback differs from the property's start value (40000).
    config::testing::World::get().volatile_ri.set("static_cfg:INTERNAL.max_power_fb", Json("30000"),
                                                  {});
    config::testing::World::get().volatile_ri.set("static_cfg:IOT0.device_id", Json("0042"), {});
    config::testing::World::get().volatile_ri.set("static_cfg:IOT1.device_id", Json("dev-b"), {});
  }

  void TearDown() override {
    if (thread) {
      thread->stop();
      thread->join();
    }
    thread.reset();
    _processes.clear();
    dcf::ocpp16::OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
  }

  static config::ConfigHandler& ch() { return config::ConfigHandler::instance(); }

  // The stored text of connector `conn_id`'s max_power.
  static std::string stored(int conn_id) {
    const Json text = config::testing::World::get().volatile_ri.get(
        "dynamic_cfg:OCPP" + std::to_string(conn_id) + ".max_power", {.conversion = false});
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  bool both_stored(const std::string& first, const std::string& second) {
    return wait_until([&] { return stored(0) == first && stored(1) == second; }, PATIENCE);
  }

  void start() {
    thread = std::make_unique<OcppThreadMorlan>(OcppThreadMorlan::Options{0.2s, 0.3s});
    // After the construction, which gives the loggers their configured levels.
    log.emplace("OcppThreadMorlan");
    gateway.emplace("OCPPAdapter");
    thread->start();
  }

  // Waits until `n` more passes have asked the charge point for its limits.
  void passes(int n) {
    const std::size_t from = gateway->messages().size();
    ASSERT_TRUE(wait_until(
        [&] {
          int seen = 0;
          const auto lines = gateway->messages();
          for (std::size_t i = from; i < lines.size(); ++i) {
            seen += lines[i].starts_with("get_smart_charging_limits| Smart charging limits: ");
          }
          return seen >= n;
        },
        PATIENCE));
  }

  std::string ask(const std::string& action, const Json& payload) {
    return cs.call(action, payload);
  }

  int setting_lines(int conn_id) {
    int n = 0;
    for (const std::string& line : log->messages()) {
      n += line.starts_with("apply_smart_charge_limits| Setting power limit to ") &&
           line.ends_with(" for conn_id " + std::to_string(conn_id));
    }
    return n;
  }

  dcf::testing::ScriptedCentralSystem cs;
  // Made at the start, after the world's reset has set the loggers' levels.
  std::optional<LogCapture> log;
  std::optional<LogCapture> gateway;
  std::unique_ptr<OcppThreadMorlan> thread;

 private:
  std::vector<std::unique_ptr<evse::api::testing::ScriptedProcess>> _processes;
};

TEST_F(ApplyLoopTest, LimitsOfTheCentralSystemBecomeEachConnectorsMaxPower) {
  MaxPowerNotices notices;
  start();
  // No charge point yet or no limit anywhere: the fallback, written once per connector.
  ASSERT_TRUE(both_stored("30000", "30000"));
  // This charger's identity: the connectors' stored device ids, the reported firmware version.
  Json boot;
  ASSERT_TRUE(cs.wait_for_record(
      [&](const std::vector<Json>& record) {
        for (const Json& line : record) {
          if (line["event"] == "in") {
            const Json frame = toolbox::parse_json(line["text"].get<std::string>());
            if (frame.at(2) == "BootNotification") {
              boot = frame.at(3);
              return true;
            }
          }
        }
        return false;
      },
      PATIENCE));
  EXPECT_EQ(boot, toolbox::parse_json(R"({"chargePointModel": "Morlan",
      "chargePointVendor": "Kastel", "chargePointSerialNumber": "0042 - dev-b",
      "firmwareVersion": "16.1.0.0"})"));
  passes(3);
  EXPECT_EQ(notices.count(0), 1);
  EXPECT_EQ(notices.count(1), 1);
  EXPECT_TRUE(log->contains(log::DEBUG, "apply_smart_charge_limits| Starting"));

  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Json>> calls;
    std::string conn0, conn1;
  };
  const std::vector<Row> rows = {
      {"station 11 kW, connector 1 7.4 kW",
       {{"SetChargingProfile",
         {{"connectorId", 0},
          {"csChargingProfiles", profile(1, "ChargePointMaxProfile", "W", 11000)}}},
        {"SetChargingProfile",
         {{"connectorId", 1}, {"csChargingProfiles", profile(2, "TxDefaultProfile", "W", 7400)}}}},
       "7400.0",
       "11000.0"},
      {"connector 1 alone: connector 2 back to the fallback",
       {{"ClearChargingProfile", {{"id", 1}}}},
       "7400.0",
       "30000"},
      {"0 W is a limit",
       {{"SetChargingProfile",
         {{"connectorId", 2}, {"csChargingProfiles", profile(3, "TxDefaultProfile", "W", 0)}}}},
       "7400.0",
       "0.0"},
      {"16 A on 3 phases at the station",
       {{"ClearChargingProfile", {{"id", 2}}},
        {"ClearChargingProfile", {{"id", 3}}},
        {"SetChargingProfile",
         {{"connectorId", 0},
          {"csChargingProfiles", profile(4, "ChargePointMaxProfile", "A", 16, 3)}}}},
       "11040.0",
       "11040.0"},
      {"no limit left", {{"ClearChargingProfile", Json::object()}}, "30000", "30000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [action, payload] : row.calls) {
      const std::string answer = ask(action, payload);
      EXPECT_NE(answer.find("Accepted"), std::string::npos) << answer;
    }
    EXPECT_TRUE(both_stored(row.conn0, row.conn1)) << stored(0) << " " << stored(1);
  }

  // The same value stored as an integer by another writer: equal, so neither written nor logged.
  ASSERT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 1}, {"csChargingProfiles", profile(5, "TxDefaultProfile", "W", 7400)}})
              .find("Accepted") != std::string::npos,
      true);
  ASSERT_TRUE(both_stored("7400.0", "30000"));
  ch().set_dynamic_pty("OCPP", "max_power", 7400, 0);
  ASSERT_TRUE(wait_until([&] { return stored(0) == "7400"; }));
  passes(1);  // the mirror follows the notice ...
  const int lines_before = setting_lines(0);
  const int notices_before = notices.count(0);
  passes(3);  // ... and the later passes leave it
  EXPECT_EQ(stored(0), "7400");
  EXPECT_EQ(setting_lines(0), lines_before);
  EXPECT_EQ(notices.count(0), notices_before);
}

TEST_F(ApplyLoopTest, AFailingPassIsLoggedAndTheNextOnesGoOn) {
  start();
  ASSERT_TRUE(both_stored("30000", "30000"));
  ASSERT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 1}, {"csChargingProfiles", profile(6, "TxDefaultProfile", "W", 5000)}})
              .find("Accepted") != std::string::npos,
      true);
  ASSERT_TRUE(both_stored("5000.0", "30000"));
  // The profile store's server away for a while: passes fail, the limits stay as they stand.
  auto& persistent = dcf::testing::RedisPair::get().persistent_server();
  persistent.stop();
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& line : log->messages()) {
          if (line.starts_with("apply_smart_charge_limits| Unexpected exception. ")) {
            return true;
          }
        }
        return false;
      },
      PATIENCE));
  EXPECT_EQ(stored(0), "5000.0");
  persistent.start();
  ASSERT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 2}, {"csChargingProfiles", profile(7, "TxDefaultProfile", "W", 6000)}})
              .find("Accepted") != std::string::npos,
      true);
  EXPECT_TRUE(both_stored("5000.0", "6000.0"));
  EXPECT_TRUE(thread->is_alive());
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
