#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/ocpp16/config_store_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;

using CloudNames = ConfigStoreTest;

TEST_F(CloudNames, TheTableAndItsMappings) {
  const auto all = OCPPConfigHandler::get_all_reported_ocpp_keys();
  std::vector<std::string_view> members;
  for (const auto& [member, key] : all) {
    members.push_back(member);
  }
  EXPECT_EQ(members,
            (std::vector<std::string_view>{"URL", "ID", "FREE_MODE", "FREE_MODE_CONNECTOR_1",
                                           "FREE_MODE_CONNECTOR_2"}));
  EXPECT_EQ(all[3].second, (ReportedKey{"OcppFreeModeConnector1", "ocpp_freemode_rfid_0"}));
  EXPECT_EQ(OCPPConfigHandler::iot2ocpp_key_mapping(),
            (KeyMapping{{"ocpp_addr", "URL"},
                        {"ocpp_id", "ID"},
                        {"ocpp_freemode", "OcppFreeMode"},
                        {"ocpp_freemode_rfid_0", "OcppFreeModeConnector1"},
                        {"ocpp_freemode_rfid_1", "OcppFreeModeConnector2"}}));
  EXPECT_EQ(OCPPConfigHandler::ocpp2iot_key_mapping()[4],
            (std::pair<std::string_view, std::string_view>{"OcppFreeModeConnector2",
                                                           "ocpp_freemode_rfid_1"}));
}

TEST_F(CloudNames, ReportedValuesKeepTheirTexts) {
  OCPPConfigHandler& keys = started();
  EXPECT_EQ(keys.get_ocpp_reported_keys(),
            toolbox::parse_json(R"({"ocpp_addr": "", "ocpp_id": "", "ocpp_freemode": false,
                                    "ocpp_freemode_rfid_0": "", "ocpp_freemode_rfid_1": ""})"));
  put("OcppFreeModeConnector1", "12345678");
  put("OcppFreeModeConnector2", "0012");
  put("ID", "1E3");
  put("OcppFreeMode", "true");
  EXPECT_EQ(keys.get_ocpp_reported_keys(),
            toolbox::parse_json(R"({"ocpp_addr": "", "ocpp_id": "1E3", "ocpp_freemode": true,
                                    "ocpp_freemode_rfid_0": "12345678",
                                    "ocpp_freemode_rfid_1": "0012"})"));
}

// Both paths of the external entry, and the reboot that a new address or identity asks for.
TEST_F(CloudNames, ExternalChangesAndTheirReboots) {
  struct Case {
    std::string name;
    Json value;
    std::string key;
    std::optional<std::string> stored;  // none: unchanged
    bool reboot;
  };
  const std::vector<Case> cases = {
      {"ocpp_addr", "ws://cs.example.com/ocpp", "URL", "ws://cs.example.com/ocpp", true},
      {"ocpp_addr", "ws://cs.example.com/ocpp", "URL", "ws://cs.example.com/ocpp", true},
      {"ocpp_id", "CP-7", "ID", "CP-7", true},
      {"ocpp_freemode", "True", "OcppFreeMode", "true", false},
      {"ocpp_freemode", "TRUE", "OcppFreeMode", std::nullopt, false},
      {"ocpp_freemode_rfid_0", "12345678", "OcppFreeModeConnector1", "12345678", false},
      // a configuration key by its own name: validated the same, never a reboot
      {"URL", "ws://other/ocpp", "URL", "ws://other/ocpp", false},
      {"HeartbeatInterval", "abc", "HeartbeatInterval", std::nullopt, false},
      {"HeartbeatInterval", "120", "HeartbeatInterval", "120", false},
      {"ocpp_freemode_rfid", "X", "ocpp_freemode_rfid", std::nullopt, false},
  };
  OCPPConfigHandler& keys = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " <- " + c.value.dump());
    _volatile.delete_(std::string(system::Reboot::_next_reboot_key));
    const std::optional<std::string> before = stored(c.key);
    keys.set_ocpp_config_external(c.name, c.value);
    EXPECT_EQ(stored(c.key), c.stored ? c.stored : before);
    EXPECT_EQ(reboot_reason(), c.reboot ? std::optional<std::string>("ocpp_conf") : std::nullopt);
  }
}

// A process without the OCPP client (the set-up page's) fills the keys in and writes by cloud
// name; before the fill-in an empty store knows no key.
TEST_F(CloudNames, AProcessWithoutTheClientWritesAfterTheFillIn) {
  OCPPConfigHandler& keys = store();
  keys.set_ocpp_config_external("ocpp_freemode", "true");
  EXPECT_EQ(stored("OcppFreeMode"), std::nullopt);
  keys._initialize_configuration();
  keys.set_ocpp_config_external("ocpp_freemode", "true");
  EXPECT_EQ(stored("OcppFreeMode"), "true");
  EXPECT_EQ(stored("GetConfigurationMaxKeys"), "53");
}

TEST_F(CloudNames, SubscribersGetEveryWriteOfTheFiveKeysByTheirOwnNames) {
  OCPPConfigHandler& keys = started();
  EXPECT_THROW(
      {
        try {
          keys.subscribe_to_reported_keys_change({"abc", {}});
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Provided callback: abc is not callable.");
          throw;
        }
      },
      ValueError);
  CallbackLog log;
  keys.subscribe_to_reported_keys_change(log.callback("twin"));
  keys.subscribe_to_reported_keys_change(log.callback("twin"));
  keys.change_configuration("OcppFreeModeConnector2", "TAG-2");
  keys.change_configuration("HeartbeatInterval", "30");
  keys.change_configuration_from_iot("ocpp_freemode", "false");
  EXPECT_EQ(log.seen(),
            (std::vector<std::pair<std::string, Json>>{{"OcppFreeModeConnector2", "TAG-2"},
                                                       {"OcppFreeModeConnector2", "TAG-2"},
                                                       {"OcppFreeMode", false},
                                                       {"OcppFreeMode", false}}));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
