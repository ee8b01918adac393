#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/password_hash.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/config/property_tables.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"

namespace dcf::morlan::config {
namespace {

// The station's start: the static example file and the stored user settings loaded with the real
// tables and schemas.
class StationStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    dcf::testing::RedisPair::get().flush_all();
    store = &testing::station_store();
  }

  static std::string raw(const redis_utils::RedisInterface& ri, const std::string& key) {
    const Json value = ri.get(key, {.silent = true, .conversion = false});
    return value.is_string() ? value.get<std::string>() : "<" + toolbox::dump_json(value) + ">";
  }

  dcf::config::ConfigHandler* store = nullptr;
  const redis_utils::RedisInterface persistent{dcf::testing::RedisPair::get().persistent_socket()};
  const redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
};

TEST_F(StationStartup, AnEmptyStoreGetsEveryDefault) {
  store->initialize();

  EXPECT_EQ(raw(volatile_ri, "static_cfg:INTERNAL.max_power_fb"), "40000");
  EXPECT_EQ(raw(volatile_ri, "static_cfg:INTERNAL0.inst_type"), "1");
  EXPECT_EQ(raw(volatile_ri, "static_cfg:IOT.model"), "DCF40");

  // One connector: the per-connector settings under BASIC0 and AUTH0.
  EXPECT_EQ(raw(persistent, "cfg:BASIC0.power"), "20000");
  EXPECT_EQ(raw(persistent, "cfg:AUTH0.evcc_id_whitelist"), "[]");
  EXPECT_EQ(raw(persistent, "cfg:BASIC.cp_range"),
            make_cfg({})["BASIC"]["cp_range"]["default"].get<std::string>());
  EXPECT_EQ(raw(persistent, "cfg:INSTALLATION.slave_type"), "null");
  EXPECT_EQ(raw(persistent, "cfg:BASIC.timezone"), "null");
  EXPECT_EQ(raw(persistent, "cfg:EVSE.power_derating"),
            R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})");
  // Password defaults from the installation settings file.
  EXPECT_TRUE(
      dcf::config::matches_stored_password(raw(persistent, "cfg:NETWORK.user_pass"), "vorpz"));
  EXPECT_EQ(raw(persistent, "cfg:NETWORK.access_point_pass"), "mizu70615243");

  EXPECT_EQ(raw(volatile_ri, "dynamic_cfg:OCPP0.max_power"), "40000");
  EXPECT_EQ(raw(volatile_ri, "dynamic_cfg:BASIC0.emergency_button"), "0");

  const auto& reported = store->reported_pty_list();
  EXPECT_EQ(reported.size(), 45u);  // 41 user settings and 4 run-time values
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "access_point_pass"), 0);
}

TEST_F(StationStartup, StoredValuesThatFailTheirSchemaAreReset) {
  const char* schedule =
      R"({"tram": [{"hourStart": 8, "hourEnd": 14, "power": 7400, )"
      R"("intensity": {"L1": null, "L2": null, "L3": null}, "charge_fv_mode": 0}], "type": 0})";
  persistent.set("cfg:INSTALLATION.slave_type", "");
  persistent.set("cfg:BASIC0.power", "40001");
  persistent.set("cfg:BASIC.phase_map", R"({"L1": 1, "L2": 1})");
  persistent.set("cfg:BASIC.powerweekday", schedule);
  dcf::testing::LogCapture cap("ConfigHandler");

  store->initialize();

  EXPECT_EQ(raw(persistent, "cfg:INSTALLATION.slave_type"), "null");
  EXPECT_EQ(raw(persistent, "cfg:BASIC0.power"), "20000");
  EXPECT_EQ(raw(persistent, "cfg:BASIC.phase_map"), R"({"L1": 1, "L2": 2, "L3": 3})");
  // A valid stored schedule stays in watts: the check's conversion is not written back.
  EXPECT_EQ(raw(persistent, "cfg:BASIC.powerweekday"), schedule);

  EXPECT_TRUE(cap.contains(
      log::ERROR,
      "Error dumping schema with pty: power, value: 40001. Setting to default value: '20000'. "
      "{'power': ['Power greater than maximum allowed (max_power_fb): 40000']}"));
}

// A text setting is checked as the text it is, whatever a JSON reading of it gives: the hotspot
// password and the login stay byte for byte, never the installation's defaults.
TEST_F(StationStartup, TextSettingsThatLookLikeJsonAreKept) {
  dcf::testing::LogCapture cap("ConfigHandler");
  const std::pair<std::string, std::string> stored[] = {{"access_point_pass", "12345678"},
                                                        {"access_point_pass", "[1, 2, 3]"},
                                                        {"access_point_pass", R"({"a": 10})"},
                                                        {"access_point_pass", "1.500000"},
                                                        {"user_id", "true"},
                                                        {"user_id", "null"},
                                                        {"user_id", "1.50"}};
  for (const auto& [pty, text] : stored) {
    persistent.set("cfg:NETWORK." + pty, text);
    store->initialize();
    EXPECT_EQ(raw(persistent, "cfg:NETWORK." + pty), text);
  }
  for (const auto& line : cap.messages()) {
    EXPECT_EQ(line.find("Error dumping schema"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dcf::morlan::config
