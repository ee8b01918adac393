// Properties by name through the real external property interface, and the factory data.
#include <map>
#include <utility>
#include <vector>

#include "cloudiot/direct_methods/get_tags.hpp"
#include "config/handler.hpp"
#include "src/cloudiot/direct_methods/change_property.hpp"
#include "src/utils/constants.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/json.hpp"
#include "toolbox/tagmap.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

class PropertyMethods : public CommandTest {
 protected:
  Json change(const Json& payload, int conn_id = 0) { return handler.execute(payload, conn_id); }
  // Every stored user setting and timer, as stored texts.
  std::map<std::string, Json> stored() const {
    std::map<std::string, Json> texts;
    for (const char* pattern : {"cfg:*", "timers:*"}) {
      for (const std::string& key : world.persistent_ri.keys(pattern)) {
        const Json type = world.persistent_ri.client().execute_command({"TYPE", key});
        texts[key] = type == "hash" ? world.persistent_ri.client().execute_command({"HGETALL", key})
                                    : stored_text(key);
      }
    }
    return texts;
  }
  Json stored_text(const std::string& key) const {
    return world.persistent_ri.get(key, {.silent = true, .conversion = false});
  }

  ChangePropertyMethodHandler handler;
  dcf::testing::LogCapture interface_log{"ExternalPropertyInterface"};
};

const Json OK = Json::parse(R"({"payload": "OK", "status": 200})");

TEST_F(PropertyMethods, ChangesReachTheInterfaceForTheRequestsConnector) {
  // The number and its text store the same value.
  EXPECT_EQ(change(Json::parse(R"({"property": "max_soc", "value": 22})"), 1), OK);
  EXPECT_EQ(stored_text("cfg:BASIC1.max_soc"), "22");
  EXPECT_EQ(change(Json::parse(R"({"property": "max_soc", "value": "80"})"), 1), OK);
  EXPECT_EQ(stored_text("cfg:BASIC1.max_soc"), "80");
  EXPECT_EQ(change(Json::parse(R"({"property": "max_soc", "value": "22", "x": [1]})"), 1), OK);
  EXPECT_EQ(stored_text("cfg:BASIC1.max_soc"), "22");
  EXPECT_EQ(stored_text("cfg:BASIC0.max_soc"), "100");  // its default, as loaded

  // A timer field of the connector of the request, not of a payload member.
  EXPECT_EQ(change(Json::parse(R"({"property": "hourstart_1", "value": "7", "conn_id": 0})"), 1),
            OK);
  auto& timers = timer::TimerHandler::instance();
  timers.get_connector_timer(1)->clean_cache();
  EXPECT_EQ(timers.get_connector_timer(1)->get_timer(1), (timer::Timer{{}, {7, 0, 0}, {0, 0, 0}}));
  EXPECT_TRUE(world.persistent_ri.keys("timers:*0*").empty());

  // A text setting given its own text again: nothing is written.
  EXPECT_EQ(change(Json::parse(R"({"property": "ssid", "value": "HomeNet"})")), OK);
  const auto before = stored();
  interface_log.clear();
  EXPECT_EQ(change(Json::parse(R"({"property": "ssid", "value": "HomeNet"})")), OK);
  EXPECT_TRUE(interface_log.contains(log::WARNING,
                                     "Property is not changing. Skipping further processing."));
  // Names the interface ignores or does not know.
  EXPECT_EQ(change(Json::parse(R"({"property": "programed", "value": "1"})")), OK);
  EXPECT_EQ(change(Json::parse(R"({"property": "no_such_property", "value": 1})")), OK);
  EXPECT_EQ(stored(), before);
}

TEST_F(PropertyMethods, RefusalsWriteNothing) {
  const auto before = stored();
  const struct {
    const char* payload;
    int status;
    const char* answer;  // the start of the answer's payload
  } rows[] = {
      {R"({})", 400,
       "{'property': ['Missing data for required field.'], 'value': ['Missing data for required "
       "field.']}"},
      {R"({"property": "max_soc"})", 400, "{'value': ['Missing data for required field.']}"},
      {R"({"value": 1})", 400, "{'property': ['Missing data for required field.']}"},
      {R"({"property": "", "value": 1})", 400,
       "{'property': ['Length must be between 1 and 128.']}"},
      {R"({"property": 5, "value": 1})", 400, "{'property': ['Not a valid string.']}"},
      // The property's schema refuses the value.
      {R"({"property": "locked", "value": "2"})", 400,
       "{'locked': ['Must be greater than or equal to 0 and less than or equal to 1.']}"},
      // A static property cannot be written by name: the store says which and why.
      {R"({"property": "hostname", "value": "x"})", 500,
       "Invalid pty - section: PRODUCTION, pty: hostname, conn_id: 0"},
      {R"({"property": "sastoken", "value": "x"})", 500,
       "Invalid pty - section: IOT, pty: sastoken, conn_id: 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Json answer = change(Json::parse(row.payload));
    EXPECT_EQ(answer["status"], row.status);
    EXPECT_EQ(answer["payload"].get<std::string>().rfind(row.answer, 0), 0u) << answer.dump();
  }
  EXPECT_EQ(change(Json::parse(R"({"property": "x", "value": 1})"))["status"], 200);
  const std::string long_name(129, 'p');
  EXPECT_EQ(change(Json{{"property", long_name}, {"value", 1}})["status"], 400);
  EXPECT_EQ(stored(), before);
}

class GetTagsMethod : public CommandTest {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json& row : utils::get_constant("tag_cfg")) {
      pairs.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
    }
    toolbox::TagMap::set_map(pairs);
  }
  dcf::cloudiot::GetTags get_tags;
};

TEST_F(GetTagsMethod, FactoryDataUnderItsTagsAsText) {
  // Connector 1 has an untagged secret of its own; every tagged property is common.
  auto& wrapper = config::ConfigHandler::instance().get_config_wrapper(config::PtyType::STATIC);
  world.volatile_ri.set(wrapper._get_pty_fullname("IOT1", "sastoken"),
                        Json("SharedAccessSignature sig=top-secret"), {.conversion = false});
  const std::string common =
      R"("ENABLE_DC_PIN": "22", "WIFI_POWER_ON_PIN": "29", "BLUETOOTH_POWER_ON_PIN": "28", )"
      R"("CPUP_4G_DC_ON_PIN": "3", "CPUP_4G_POWER_ON_PIN": "4", "CPUP_4G_RESET_PIN": "5", )"
      R"("CPUP_4G_BOOT_PIN": "43", "CPUP_4G_STATUS_PIN": "42", )"
      R"("WHITEBEET_IFACE": "{'type': 'spi', 'bus': 1, 'device': 0}", )"
      R"("WHITEBEET_GPIO": "{'rx_ready': 17, 'tx_pending': 23, 'alt_cs': 18, 'reset': 24}", )"
      R"("STM32_GPIO": "{'reset': 2, 'cs': 8, 'int': 25, 'watchdog': 16, 'ready': 26}", )"
      R"("STM32_SPI": "{'bus': 0, 'device': 0, 'speed': 1000000, 'mode': 0}", )"
      R"("RFID_GPIO": "{'reset': 13, 'cs': 7, 'int': 12}", )"
      R"("RFID_SPI": "{'bus': 0, 'device': 1, 'speed': 1000000}", "MODEL": "DCF40", )"
      R"("CREATION_TIMESTAMP": "2026-01-15 09:30:00", "SSH_PORT": "22", )"
      R"("PEDIDO": "dcf-emulator-0001", "MAC": "02:00:00:00:00:01"}, "status": 200})";
  const std::vector<std::string> untagged = {"dynamic_fb", "inst_type", "environment",
                                             "iothub",     "device_id", "sastoken"};
  const struct {
    int conn_id;
    Json payload;
    const char* max_power;
  } rows[] = {
      {0, Json::object(), "40000"},
      {0, Json::parse(R"({"tag": "MAC", "x": [1]})"), "40000"},
      {1, Json::object(), "40000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.conn_id);
    dcf::testing::LogCapture log("GetTags");
    EXPECT_EQ(toolbox::dump_json(get_tags.execute(row.payload, row.conn_id)),
              std::string(R"({"payload": {"N_CONECTORES": "2", "RFID_FB": "1", )") +
                  R"("MIN_POWER_FB": "0", "MAX_POWER_FB": ")" + row.max_power + "\", " + common);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.message.find("top-secret"), std::string::npos) << line.message;
      if (line.level == log::WARNING) {
        warnings.push_back(line.message);
      }
    }
    std::vector<std::string> expected;
    for (const std::string& name : untagged) {
      expected.push_back("Config '" + name + "' tag not found.");
    }
    EXPECT_EQ(warnings, expected);
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
