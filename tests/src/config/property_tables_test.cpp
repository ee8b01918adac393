#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "src/config/property_tables.hpp"
#include "src/config/schemas.hpp"
#include "toolbox/codec.hpp"

namespace dcf::morlan::config {
namespace {

const utils::InstallationSettings SETTINGS{.secret_key = "k",
                                           .master_password = "m",
                                           .default_user_pass = "user-secret",
                                           .default_access_point_pass = "hotspot-secret"};

struct Counts {
  int properties = 0;
  int per_connector = 0;
  std::vector<std::string> reported;
};

Counts count(const Json& table) {
  Counts c;
  for (const auto& [section, entries] : table.items()) {
    for (const auto& [pty, entry] : entries.items()) {
      ++c.properties;
      c.per_connector += entry.at("common").get<bool>() ? 0 : 1;
      if (entry.value("reported", false)) {
        c.reported.push_back(pty);
      }
    }
  }
  return c;
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) {
    out.push_back(key);
  }
  return out;
}

TEST(PropertyTables, SectionsAndCounts) {
  const Json cfg = make_cfg(SETTINGS);
  EXPECT_EQ(keys(cfg), (std::vector<std::string>{"BASIC", "INSTALLATION", "DYNAMIC_CONTROL",
                                                 "NETWORK", "RFID", "STM", "EVSE", "AUTH"}));
  const Counts c = count(cfg);
  EXPECT_EQ(c.properties, 47);
  EXPECT_EQ(c.per_connector, 9);
  // Not reported: three by design, and the three passwords, never shown to the cloud.
  EXPECT_EQ(c.reported.size(), 41u);
  for (const char* hidden : {"timezone", "manual_apn", "antenna_calibration_timeout", "wifisecret",
                             "user_pass", "access_point_pass"}) {
    EXPECT_EQ(std::count(c.reported.begin(), c.reported.end(), hidden), 0) << hidden;
  }

  const Json statics = make_static_cfg();
  EXPECT_EQ(keys(statics), (std::vector<std::string>{"INTERNAL", "IOT", "PRODUCTION"}));
  const Counts s = count(statics);
  EXPECT_EQ(s.properties, 29);
  EXPECT_EQ(s.per_connector, 3);
  for (const auto& [section, entries] : statics.items()) {
    for (const auto& [pty, entry] : entries.items()) {
      EXPECT_EQ(keys(entry), (std::vector<std::string>{"default", "common"})) << pty;
    }
  }

  const Json dynamic = make_dynamic_pty();
  EXPECT_EQ(keys(dynamic), (std::vector<std::string>{"NETWORK", "SYSTEM", "BASIC", "OCPP"}));
  const Counts d = count(dynamic);
  EXPECT_EQ(d.properties, 7);
  EXPECT_EQ(d.per_connector, 2);
  EXPECT_EQ(d.reported,
            (std::vector<std::string>{"wifi_info", "iccid", "cp_state", "emergency_button"}));
}

TEST(PropertyTables, EntriesAndDefaults) {
  const Json cfg = make_cfg(SETTINGS);
  EXPECT_EQ(toolbox::dump_json(cfg["BASIC"]["power"]),
            R"({"default": 20000, "reported": true, "common": false, "publish": true})");
  EXPECT_EQ(toolbox::dump_json(cfg["RFID"]["rfid_enable"]),
            R"({"default": 1, "reported": true, "common": true, "publish": true})");
  EXPECT_EQ(toolbox::dump_json(cfg["BASIC"]["log_level"]["default"]),
            R"("{\"default\": 20, \"loggers\": [{\"name\": \"azure.iot\", \"level\": 20}, )"
            R"({\"name\": \"SpiAdapter\", \"level\": 50}, )"
            R"({\"name\": \"FramingInterface\", \"level\": 50}]}")");
  EXPECT_EQ(cfg["BASIC"]["powerweekend"]["default"], R"({"tram": [], "type": 1})");
  EXPECT_EQ(cfg["DYNAMIC_CONTROL"]["slave_config"]["default"], R"({"master_mode": false})");
  EXPECT_EQ(make_static_cfg()["INTERNAL"]["stm32_spi"]["default"],
            R"({"bus": 0, "device": 0, "speed": 1000000, "mode": 0})");
  EXPECT_EQ(make_dynamic_pty()["NETWORK"]["wifi_info"]["default"],
            R"({"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": "", "type": ""})");
  EXPECT_EQ(toolbox::dump_json(cfg["EVSE"]["power_derating"]["default"]),
            R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})");

  // slave_type holds the text null, which the store writes unchanged and reads back as null;
  // the null defaults are written as the same text.
  EXPECT_EQ(cfg["INSTALLATION"]["slave_type"]["default"], "null");
  EXPECT_TRUE(toolbox::convert_str_to_type(
                  toolbox::convert_type_to_str(cfg["INSTALLATION"]["slave_type"]["default"]))
                  .is_null());
  const Json null_defaults[] = {cfg["BASIC"]["timezone"]["default"],
                                cfg["RFID"]["antenna_gain"]["default"],
                                make_dynamic_pty()["SYSTEM"]["cpu_temp"]["default"]};
  for (const Json& null_default : null_defaults) {
    EXPECT_EQ(toolbox::convert_type_to_str(null_default), "null");
  }

  // Separate login settings; password defaults come from the installation settings.
  EXPECT_EQ(cfg["NETWORK"]["user_id"]["default"], "admin");
  EXPECT_EQ(cfg["NETWORK"]["user_pass"]["default"], "user-secret");
  EXPECT_EQ(cfg["NETWORK"]["access_point_pass"]["default"], "hotspot-secret");
  EXPECT_EQ(cfg["NETWORK"]["autossh_domain"]["default"], DEFAULT_AUTOSSH_DOMAIN);

  // The two names held by two tables.
  EXPECT_EQ(make_dynamic_pty()["OCPP"]["max_power"]["default"], 40000);
  EXPECT_EQ(make_static_cfg()["INTERNAL"]["inst_type"]["default"], "");
}

TEST(PropertyTables, EveryDefaultPassesItsSchemaOnBothSides) {
  const Json tables[] = {make_cfg(SETTINGS), make_dynamic_pty()};
  for (const Json& table : tables) {
    for (const auto& [section, entries] : table.items()) {
      for (const auto& [pty, entry] : entries.items()) {
        const schema::Schema* s = get_pty_schema(pty);
        // The power limits need the store; they are checked with it.
        if (s == nullptr || pty == "power" || pty == "min_power" || pty == "max_power" ||
            pty == "timezone") {
          continue;
        }
        const Json value =
            toolbox::convert_str_to_type(toolbox::convert_type_to_str(entry["default"]));
        EXPECT_NO_THROW(CustomSchema(*s, false).load(Json{{pty, value}})) << pty;
        if (pty != "slave_type") {
          EXPECT_NO_THROW(CustomSchema(*s, true).load(Json{{pty, value}})) << pty;
        }
      }
    }
  }
}

TEST(PropertyTables, BluetoothLists) {
  const Json cfg = make_cfg(SETTINGS);
  const Json statics = make_static_cfg();
  const std::set<std::string> not_properties = {"ocpp_addr", "ocpp_id"};
  for (auto name : BLE_REPORTED_CONFIG) {
    const std::string pty(name);
    bool found = not_properties.count(pty) > 0;
    for (const Json* table : {&cfg, &statics}) {
      for (const auto& [section, entries] : table->items()) {
        found = found || entries.contains(pty);
      }
    }
    EXPECT_TRUE(found) << pty;
  }
}

}  // namespace
}  // namespace dcf::morlan::config
