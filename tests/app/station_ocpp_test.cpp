// The station's OCPP client through the whole program, with the scripted central system inside
// the station's namespace: registration with this charger's identity, the central system's
// limits as each connector's max_power, the switch, the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// The first pass of the smart-charging task comes 30 s after the start.
constexpr auto PATIENCE = 90s;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Two connectors with their device ids and a fallback maximum of 30 kW.
std::string static_cfg() {
  std::string text = dcf::testing::read_file(std::string(DCF_SOURCE_DIR) +
                                             "/resources/config_static_two_connectors.cfg");
  text = replaced(text, "max_power_fb = 40000", "max_power_fb = 30000");
  text = replaced(text, "[IOT0]\ndevice_id =", "[IOT0]\ndevice_id = 0042");
  return replaced(text, "[IOT1]\ndevice_id =", "[IOT1]\ndevice_id = station-b");
}

// The station with the central system in its namespace and BASIC ocpp stored as `ocpp`.
struct OcppStation {
  explicit OcppStation(const std::string& ocpp) {
    StationSetup setup;
    setup.static_cfg = static_cfg();
    setup.sim_dir = devices.dir();
    setup.stored = {{"cfg:BASIC.ocpp", ocpp}};
    setup.stored_fields = {
        {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
        {"OCPP:keys", "ID", "CP_1"}};
    setup.central_system = StationCentralSystem{central_dir.path().string()};
    station = std::make_unique<Station>(setup);
  }

  // The payload of the first call `action` the station sent; null while there is none.
  Json first_call(const std::string& action) const {
    for (const Json& line : station->central_system_record()) {
      if (line["event"] == "in") {
        const Json frame = dcf::toolbox::parse_json(line["text"].get<std::string>());
        if (frame.at(0) == 2 && frame.at(2) == action) {
          return frame.at(3);
        }
      }
    }
    return nullptr;
  }

  std::string max_power(int conn_id) const {
    return redis(station->inside(VOLATILE_SOCK),
                 {"GET", "dynamic_cfg:OCPP" + std::to_string(conn_id) + ".max_power"});
  }

  bool max_power_is(const std::string& first, const std::string& second) const {
    const auto bulk = [](const std::string& text) {
      return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    };
    return dcf::testing::wait_until(
        [&] {
          station->read_some();  // keeps the output for the failure's message
          return max_power(0) == bulk(first) && max_power(1) == bulk(second);
        },
        PATIENCE);
  }

  std::string call(const std::string& action, const Json& payload) const {
    return station->central_system_control(
        {"call", "--", action, dcf::toolbox::dump_json_compact(payload)});
  }

  dcf::testing::TempDir central_dir{"station-csms"};
  dcf::testing::DeviceSimulator devices{two_connector_models()};
  std::unique_ptr<Station> station;
};

Json station_max_profile() {
  return dcf::toolbox::parse_json(R"({"connectorId": 0, "csChargingProfiles": {
      "chargingProfileId": 1, "stackLevel": 0, "chargingProfilePurpose": "ChargePointMaxProfile",
      "chargingProfileKind": "Absolute", "chargingSchedule": {"chargingRateUnit": "A",
      "startSchedule": "2024-01-01T00:00:00Z",
      "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 16, "numberPhases": 3}]}}})");
}

TEST(StationOcpp, RegistersAsThisChargerAndAppliesTheCentralSystemsLimits) {
  OcppStation ocpp("1");
  Station& station = *ocpp.station;
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return !ocpp.first_call("BootNotification").is_null(); }, PATIENCE))
      << station.output();
  EXPECT_EQ(ocpp.first_call("BootNotification"),
            dcf::toolbox::parse_json(R"({"chargePointModel": "Morlan",
                "chargePointVendor": "Kastel", "chargePointSerialNumber": "0042 - station-b",
                "firmwareVersion": "16.1.0.0"})"));

  // No profile: the fallback maximum, written once per connector.
  ASSERT_TRUE(ocpp.max_power_is("30000", "30000")) << station.output();
  EXPECT_EQ(
      ocpp.call("SetChargingProfile", station_max_profile()).find("Accepted") != std::string::npos,
      true);
  // 16 A on three phases at 230 V.
  ASSERT_TRUE(ocpp.max_power_is("11040.0", "11040.0")) << station.output();
  EXPECT_TRUE(station.wait_for_line(
      "OcppThreadMorlan",
      "apply_smart_charge_limits| Setting power limit to 11040.0 for conn_id 0"));
  EXPECT_NE(ocpp.call("ClearChargingProfile", Json::object()).find("Accepted"), std::string::npos);
  ASSERT_TRUE(ocpp.max_power_is("30000", "30000")) << station.output();

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  for (const char* text : {"Cancelling OCPP async tasks ...", "Stopping OcppThreadMorlan thread"}) {
    EXPECT_NE(line_position(station.output(), "OcppThreadMorlan", text), std::string::npos) << text;
  }
}

TEST(StationOcpp, SwitchedOffTheThreadEndsWithoutConnectingAndLeavesMaxPower) {
  OcppStation ocpp("0");
  Station& station = *ocpp.station;
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("OcppThreadMorlan", "OCPP disabled. Closing thread"))
      << station.output();
  EXPECT_TRUE(station.wait_for_line("OcppThreadMorlan", "Stopping OcppThreadMorlan thread"));
  EXPECT_EQ(ocpp.max_power(0), "$5\r\n40000\r\n");
  EXPECT_EQ(ocpp.max_power(1), "$5\r\n40000\r\n");
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  EXPECT_EQ(station.central_system_record(), std::vector<Json>{});
}

// Two connectors with OCPP on, a car plugged in at connector 1 (OCPP connector 2) and waiting
// for its authorisation, none at connector 0: the card it shows starts connector 1, as it does
// with OCPP off, and the charge runs there to its normal end.
TEST(StationOcpp, ACardWithACarWaitingOnTheSecondConnectorStartsThatConnector) {
  dcf::testing::TempDir central_dir{"station-csms"};
  CarStation::Options options;
  options.two_connectors = true;
  options.stored = {{"cfg:BASIC.ocpp", "1"}};
  options.stored_fields = {
      {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
      {"OCPP:keys", "ID", "CP_1"}};
  options.central_system = StationCentralSystem{central_dir.path().string()};
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const auto until = [&](const std::function<bool()>& done) {
    return dcf::testing::wait_until(
        [&] {
          station.read_some();
          return done();
        },
        PATIENCE);
  };
  ASSERT_TRUE(until([&] { return !statuses_reported(station.central_system_record(), 2).empty(); }))
      << station.output();
  car.load("normal");
  ASSERT_TRUE(until([&] {
    return !calls_received(station.central_system_record(), "StartTransaction").empty();
  })) << station.output();
  const Json start = calls_received(station.central_system_record(), "StartTransaction").at(0);
  EXPECT_EQ(start["connectorId"], 2) << start.dump();
  EXPECT_EQ(start["idTag"], CAR_CARD) << start.dump();
  ASSERT_TRUE(
      station.wait_for_line("Evse-1", "Restarting charge. Normal charge completed", PATIENCE))
      << station.output();
  ASSERT_TRUE(car.wait_summaries(1));
  EXPECT_EQ(car.summaries().at(0)["ended"], "target_soc") << car.summaries().at(0).dump();
  // Connector 0 took nothing.
  EXPECT_EQ(line_position(station.output(), "Evse-0", "Switching to state T1"), std::string::npos)
      << station.output();
  EXPECT_EQ(calls_received(station.central_system_record(), "StartTransaction").size(), 1u);
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

}  // namespace
