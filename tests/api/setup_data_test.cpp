// The set-up data command end to end: this process calls the command API on the Redis pair; the
// supervisor's side (the listener with the station's commands and field table, the station's
// services on fake tools, a manual clock) runs in a forked child.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "api/command_registry.hpp"
#include "cloudiot/handler.hpp"
#include "network/network.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "platform/clock.hpp"
#include "rfid/handler.hpp"
#include "src/api/command_registry.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "system/system.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/emulation.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_tz.hpp"

namespace dcf::api {
namespace {

using morlan::api::GetSetupDataCommand;
using testing::outcome;

constexpr double kSupervisorTime = 1709622480.0;  // 2024-03-05 07:08:00 UTC

// ApiOnPair's helpers without its listener in this process.
class SetupDataTabs : public testing::ApiOnPair {
 protected:
  void SetUp() override {
    // The supervisor's side is forked from this process, which answers commands on threads.
    DCF_SKIP_UNDER_EMULATOR(dcf::testing::FORK_OF_THREADED_PROCESS);
    store = &testing::fresh_station_store();
    testing::build_setup_tab_services();
    tools.add("df",
              dcf::testing::FakeTools::Answer{.out = "Filesystem Size Used Avail Use% Mounted on\n"
                                                     "/dev/root 29G 5.1G 23G 19% /\n"});

    supervisor = testing::start_supervisor_side([] {
      static platform::ManualClock clock;
      clock.set_time(kSupervisorTime);
      platform::set_clock(&clock);
      static const dcf::testing::ScopedTz tz("JST-9");
    });
    ASSERT_TRUE(supervisor.running());
    caller = testing::make_station_caller();
  }

  void TearDown() override {
    supervisor.kill_and_wait();
    ApiOnPair::TearDown();
  }

  Json values(const std::string& key, std::optional<int> conn = std::nullopt) {
    return outcome(*caller, GetSetupDataCommand(key, conn));
  }

  config::ConfigHandler* store = nullptr;
  dcf::testing::FakeTools tools;
  dcf::testing::Child supervisor;
  std::unique_ptr<ChargeboxApi> caller;
};

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) {
    keys.push_back(key);
  }
  return keys;
}

bool is_error(const Json& value) {
  return value.is_string() && value.get<std::string>().starts_with("Error: ");
}

TEST_F(SetupDataTabs, HomeValuesInListOrderAndAFailingDiskListing) {
  const Json home = values("home");
  ASSERT_TRUE(home.contains("data")) << home;
  const Json& data = home["data"];
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"charger_id", "ocpp_connected", "eth_mac", "imei",
                                      "system_time", "temperature", "hdd_usage", "cpu_frequency",
                                      "version", "azure_connected", "network_status"}));
  network::Network& network = network::Network::instance();
  const Json expected{
      {"charger_id", store->get_static_text("IOT", "device_id", 0)},
      {"ocpp_connected", "COMING SOON!"},
      {"eth_mac", network.get_eth0_mac()},
      {"imei", nullptr},                    // no modem answers in this world
      {"system_time", "2024-03-05 16:08"},  // the supervisor's clock in its zone (UTC+9)
      {"temperature", system::System::instance().get_cpu_temperature()},
      {"hdd_usage", "Storage: 5.1G used of 29G (19%)"},
      {"cpu_frequency", system::System::instance().get_cpu_freq()},
      {"version", "2.4.1"},
      {"azure_connected",
       cloudiot::CloudIoTHandler::instance().azure_connected() ? "Connected" : "Disconnected"},
      {"network_status", network.get_network_status()}};
  EXPECT_EQ(toolbox::dump_json(data), toolbox::dump_json(expected));

  // A disk listing that fails costs its own field only.
  tools.add("df", dcf::testing::FakeTools::Answer{.out = "", .exit_code = 1});
  Json failing = values("home").at("data");
  EXPECT_TRUE(is_error(failing["hdd_usage"])) << failing;
  failing["hdd_usage"] = expected["hdd_usage"];
  EXPECT_EQ(toolbox::dump_json(failing), toolbox::dump_json(expected));
}

TEST_F(SetupDataTabs, NetworkSystemRfidAndOcppTabs) {
  store->set_config("BASIC", "wifi_static",
                    Json{{"static_mode", true},
                         {"static_ip", "192.168.1.20"},
                         {"mask", "255.255.255.0"},
                         {"dns_1", "1.1.1.1"},
                         {"dns_2", "8.8.8.8"}});
  store->set_config("NETWORK", "ssid", "workshop");
  store->set_config("NETWORK", "wifisecret", "pass-phrase-1");
  store->set_config("NETWORK", "user_pass", "set-up-pass-1");
  store->set_config("NETWORK", "manual_apn", "internet.example");
  for (const auto& [id, name] : {std::pair{"04a1b2c3", "Desk"}, {"0badcafe", "Van"}}) {
    rfid::RfidTag tag(id, std::string(name));
    rfid::RfidHandler::instance().register_tag(tag);
  }

  const Json network = values("network");
  ASSERT_TRUE(network.contains("data")) << network;
  Json data = network["data"];
  EXPECT_TRUE(is_error(data["gateway"])) << data;  // the stored map lacks it: that field only
  data["gateway"] = "(error)";
  EXPECT_EQ(toolbox::dump_json(data), toolbox::dump_json(Json{{"static_mode", true},
                                                              {"static_ip", "192.168.1.20"},
                                                              {"gateway", "(error)"},
                                                              {"mask", "255.255.255.0"},
                                                              {"dns_1", "1.1.1.1"},
                                                              {"dns_2", "8.8.8.8"},
                                                              {"ssid", "workshop"},
                                                              {"wifisecret", ""},
                                                              {"manual_apn", "internet.example"}}));

  const Json system = values("system").at("data");
  EXPECT_EQ(toolbox::dump_json(system),
            toolbox::dump_json(Json{{"language", store->get_config("BASIC", "language")},
                                    {"phase_map", store->get_config("BASIC", "phase_map")},
                                    {"timezone", store->get_config("BASIC", "timezone")},
                                    {"credential_user", store->get_config("NETWORK", "user_id")},
                                    {"credential_password", ""}}));

  const Json rfid = values("rfid").at("data");
  EXPECT_EQ(keys_of(rfid),
            (std::vector<std::string>{"rfid_enable", "antenna_gain", "rfid_register_tag",
                                      "tag_name", "tag_id", "rfid_tags"}));
  EXPECT_EQ(rfid["rfid_enable"], store->get_config("RFID", "rfid_enable"));
  EXPECT_EQ(rfid["rfid_register_tag"], "");
  EXPECT_EQ(rfid["tag_name"], "");
  EXPECT_EQ(rfid["tag_id"], "");
  std::vector<std::string> cards = rfid["rfid_tags"];
  std::sort(cards.begin(), cards.end());  // in the store's key order
  EXPECT_EQ(cards, (std::vector<std::string>{"Desk - 04a1b2c3", "Van - 0badcafe"}));

  ocpp16::OCPPConfigHandler::instance()._initialize_configuration();
  dcf::testing::RedisPair::get().persistent_server().command(
      {"HSET", "OCPP:keys", "URL", "ws://cs.example:9000/ocpp", "ID", "0042", "OcppFreeMode",
       "true", "OcppFreeModeConnector1", "04a1b2c3"});
  EXPECT_EQ(toolbox::dump_json(values("ocpp").at("data")),
            toolbox::dump_json(Json{{"ocpp", store->get_config("BASIC", "ocpp")},
                                    {"ocpp_addr", "ws://cs.example:9000/ocpp"},
                                    {"ocpp_id", "0042"},
                                    {"ocpp_freemode", true},
                                    {"ocpp_freemode_rfid", "04a1b2c3"}}));
}

TEST_F(SetupDataTabs, LiveValuesOfOneConnector) {
  const Json idle = values("live", 0);
  ASSERT_TRUE(idle.contains("data")) << idle;
  EXPECT_EQ(keys_of(idle["data"]),
            (std::vector<std::string>{"pause", "power", "locked", "charging_time", "measures_card",
                                      "measurer_error_locked", "charge_state"}));
  EXPECT_EQ(idle["data"]["charging_time"], "00:00:00");
  EXPECT_EQ(idle["data"]["charge_state"], 0);

  evse::SoftwareMeter(0).update_measures(30.0, 230.0);  // 6900 W
  dcf::testing::RedisPair::get().volatile_server().command(
      {"HSET", evse::Charge::get_redis_key(0), "cp_state", "3"});
  const Json live = values("live", 0).at("data");
  EXPECT_EQ(toolbox::dump_json(live),
            toolbox::dump_json(Json{{"pause", store->get_config("BASIC", "pause", 0)},
                                    {"power", store->get_config("BASIC", "power", 0)},
                                    {"locked", store->get_config("BASIC", "locked", 0)},
                                    {"charging_time", "00:00:00"},
                                    {"measures_card", Json::array({Json{{"Voltage (V)", 230.0}},
                                                                   Json{{"Power (kW)", 6.9}},
                                                                   Json{{"Intensity (A)", 30.0}}})},
                                    {"measurer_error_locked", 0},
                                    {"charge_state", 3}}));
}

TEST_F(SetupDataTabs, RefusedRequests) {
  const auto refused = [](const std::string& text) {
    return Json{{"error", "Command processing failed: " + text}};
  };
  EXPECT_EQ(values("live"), refused("connector_id required for 'live'"));
  for (const char* key : {"charges", "Home", ""}) {
    EXPECT_EQ(values(key), refused(std::string("Unknown UI field key: ") + key));
  }
}

}  // namespace
}  // namespace dcf::api
