#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/ocpp16/config_store_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;
using Status = ConfigurationStatus;

constexpr const char* TEN_ITEMS =
    "0.Unknown,1.RST,2.RTS,3.SRT,4.STR,5.TRS,6.TSR,7.Unknown,8.Unknown,9.Unknown";
constexpr const char* AUTH_KEY = "s3cr3t-Key";
constexpr const char* URL_PASSWORD = "hunter22";

struct Change {
  std::string key;
  Json value;
  Status status;
  std::optional<std::string> stored;  // none: the stored text stays as it was
  Json typed;                         // what the callbacks get; null: they do not run
  std::string new_value;              // as the change_configuration| line shows it
};

std::vector<Change> changes() {
  const Json none = nullptr;
  const std::string ten = TEN_ITEMS;
  return {
      // ranges: both bounds included
      {"HeartbeatInterval", "0", Status::accepted, "0", 0, "0"},
      {"HeartbeatInterval", "86400", Status::accepted, "86400", 86400, "86400"},
      {"HeartbeatInterval", "86401", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", "-1", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", "60.5", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", "1e2", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", "", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", "abc", Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", " 120 ", Status::accepted, "120", 120, "120"},
      {"HeartbeatInterval", "+7", Status::accepted, "7", 7, "7"},
      {"HeartbeatInterval", 300, Status::accepted, "300", 300, "300"},
      {"HeartbeatInterval", 60.0, Status::rejected, {}, none, "None"},
      {"HeartbeatInterval", true, Status::rejected, {}, none, "None"},
      {"BlinkRepeat", "5", Status::accepted, "5", 5, "5"},
      {"BlinkRepeat", "6", Status::rejected, {}, none, "None"},
      {"LightIntensity", "100", Status::accepted, "100", 100, "100"},
      {"MaxEnergyOnInvalidId", "0", Status::accepted, "0", 0, "0"},
      {"ConnectionTimeOut", "600", Status::accepted, "600", 600, "600"},
      {"ConnectionTimeOut", "601", Status::rejected, {}, none, "None"},
      // booleans
      {"AuthorizeRemoteTxRequests", "True", Status::accepted, "true", true, "True"},
      {"AuthorizeRemoteTxRequests", "False", Status::accepted, "false", false, "False"},
      {"AuthorizeRemoteTxRequests", "true", Status::accepted, "true", true, "True"},
      {"AuthorizeRemoteTxRequests", "false", Status::accepted, "false", false, "False"},
      {"AuthorizeRemoteTxRequests", true, Status::accepted, "true", true, "True"},
      {"AuthorizeRemoteTxRequests", "TRUE", Status::rejected, {}, none, "None"},
      {"AuthorizeRemoteTxRequests", "1", Status::rejected, {}, none, "None"},
      {"AuthorizeRemoteTxRequests", "", Status::rejected, {}, none, "None"},
      {"StopTransactionOnEVSideDisconnect", "false", Status::accepted, "false", false, "False"},
      // item counts against "<key>MaxLength" ("10")
      {"ConnectorPhaseRotation", ten, Status::accepted, ten, ten, ten},
      {"ConnectorPhaseRotation", ten + ",10.Unknown", Status::rejected, {}, none, "None"},
      {"ConnectorPhaseRotation", ten + ",", Status::rejected, {}, none, "None"},
      {"ConnectorPhaseRotation", "0.RST,", Status::accepted, "0.RST,", "0.RST,", "0.RST,"},
      {"ConnectorPhaseRotation", "", Status::accepted, "", "", ""},
      {"ConnectorPhaseRotation", 4, Status::rejected, {}, none, "None"},
      // measurands: the recording measurer supports six
      {"MeterValuesSampledData", "Energy.Active.Import.Register,Voltage,SoC", Status::accepted,
       "Energy.Active.Import.Register,Voltage,SoC", "Energy.Active.Import.Register,Voltage,SoC",
       "Energy.Active.Import.Register,Voltage,SoC"},
      {"MeterValuesSampledData", "Voltage,Temperature", Status::rejected, {}, none, "None"},
      {"MeterValuesSampledData", "Voltage,Voltage", Status::rejected, {}, none, "None"},
      {"MeterValuesSampledData", "Voltage, SoC", Status::rejected, {}, none, "None"},
      {"MeterValuesSampledData", "Voltage,Foo", Status::rejected, {}, none, "None"},
      {"MeterValuesSampledData", "", Status::accepted, "", "", ""},
      // read-only and never changeable
      {"NumberOfConnectors", "", Status::rejected, {}, none, "None"},
      {"ReserveConnectorZeroSupported", "false", Status::rejected, {}, none, "None"},
      {"GetConfigurationMaxKeys", "53", Status::rejected, {}, none, "None"},
      {"AuthorizationKey", AUTH_KEY, Status::rejected, {}, none, "***"},
      // unknown names, exact case
      {"Foo", "1", Status::not_supported, {}, none, "None"},
      {"heartbeatinterval", "30", Status::not_supported, {}, none, "None"},
      {"authorizationkey", AUTH_KEY, Status::not_supported, {}, none, "***"},
      // reboot required: stored, callbacks run
      {"URL", "ws://cs.example.com/ocpp", Status::reboot_required, "ws://cs.example.com/ocpp",
       "ws://cs.example.com/ocpp", "ws://cs.example.com/ocpp"},
      {"UnlockConnectorOnEVSideDisconnect", "false", Status::reboot_required, "false", false,
       "False"},
      {"WebSocketPingInterval", "0", Status::reboot_required, "0", 0, "0"},
      {"ID", "1E3", Status::reboot_required, "1E3", "1E3", "1E3"},
      // keys of no list take any text; an absent value is refused
      {"AutoChargePrefix", "", Status::accepted, "", "", ""},
      {"AutoChargePrefix", "RFID-", Status::accepted, "RFID-", "RFID-", "RFID-"},
      {"AutoChargePrefix", none, Status::rejected, {}, none, "None"},
  };
}

using ConfigChange = ConfigStoreTest;

TEST_F(ConfigChange, TableOfChanges) {
  OCPPConfigHandler& keys = started();
  CallbackLog callbacks;
  std::set<std::string> keys_changed;
  for (const Change& c : changes()) {
    if (keys_changed.insert(c.key).second) {
      keys.add_key_change_callback(c.key, callbacks.callback("recorder"));
    }
  }
  dcf::testing::LogCapture capture("OCPP_OCPPConfigHandler");
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.key + " <- " + c.value.dump());
    const std::optional<std::string> before = stored(c.key);
    callbacks.clear();
    capture.clear();
    EXPECT_EQ(keys.change_configuration(c.key, c.value), c.status);
    EXPECT_EQ(stored(c.key), c.stored ? c.stored : before);
    if (c.typed.is_null()) {
      EXPECT_TRUE(callbacks.seen().empty());
    } else {
      EXPECT_EQ(callbacks.seen(), (std::vector<std::pair<std::string, Json>>{{c.key, c.typed}}));
    }
    // The line shows the validation's verdict: a key that needs a reboot passed it as Accepted.
    const Status verdict = c.status == Status::reboot_required ? Status::accepted : c.status;
    EXPECT_TRUE(capture.contains(
        log::INFO, "change_configuration| key: " + c.key + " | validation_status: " +
                       std::string(wire_text(verdict)) + " | new_value: " + c.new_value));
    for (const std::string& line : capture.messages()) {
      EXPECT_EQ(line.find(AUTH_KEY), std::string::npos) << line;
    }
  }
}

TEST_F(ConfigChange, ValidationLinesNameEachEntryAndASecretPasswordIsMasked) {
  OCPPConfigHandler& keys = started();
  dcf::testing::LogCapture capture("OCPP_OCPPConfigHandler");
  const std::string url = std::string("ws://cp:") + URL_PASSWORD + "@cs.example.com/ocpp";
  EXPECT_EQ(keys.change_configuration("URL", url), Status::reboot_required);
  EXPECT_EQ(stored("URL"), url);
  for (const std::string& line : capture.messages()) {
    EXPECT_EQ(line.find(URL_PASSWORD), std::string::npos) << line;
  }
  keys.change_configuration("BlinkRepeat", "9");
  EXPECT_TRUE(capture.contains(log::INFO,
                               "validate_new_key| key: BlinkRepeat | validation: "
                               "{kw_list: RANGED_VALIDATION_KW, func: _validate_range} | res: "
                               "False | value: 9"));
  // One "validate_new_key| key:" line per entry, applying or not, up to the refusing one.
  std::size_t entries = 0;
  for (const std::string& line : capture.messages()) {
    entries += line.starts_with("validate_new_key| key: BlinkRepeat | value: 9 | validation: ");
  }
  EXPECT_EQ(entries, 4u);
}

TEST_F(ConfigChange, BrokenStateReachesTheCaller) {
  OCPPConfigHandler& keys = store();  // not configured: no measurer adapter
  put("MeterValuesSampledData", "Voltage");
  put("MeterValuesSampledDataMaxLength", "10");
  EXPECT_THROW(keys.change_configuration("MeterValuesSampledData", "SoC"), RuntimeError);
  put("ConnectorPhaseRotation", "");
  put("ConnectorPhaseRotationMaxLength", "ten");
  EXPECT_THROW(keys.change_configuration("ConnectorPhaseRotation", "a"), ValueError);
  EXPECT_EQ(stored("MeterValuesSampledData"), "Voltage");
  EXPECT_EQ(stored("ConnectorPhaseRotation"), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
