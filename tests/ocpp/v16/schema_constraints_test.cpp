// The constraints of the payload schemas on real messages, through the payload validation of the
// message layer: lengths at their edge, closed objects, required members, enumerations and the
// subsets that single messages allow, numbers, and what is carried but not checked.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "schema_files.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

std::string characters(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "é";  // two bytes, one character
  }
  return out;
}

struct LengthCase {
  std::string_view action;
  bool response;
  std::string_view payload;  // valid as it stands
  std::string_view text;     // the pointer of the text set to the limit and one beyond
  std::size_t limit;
};

const LengthCase LENGTHS[] = {
    {"Authorize", false, R"({"idTag": ""})", "/idTag", 20},
    {"BootNotification", false,
     R"({"chargePointModel": "M", "chargePointVendor": "V", "chargePointSerialNumber": ""})",
     "/chargePointSerialNumber", 25},
    {"DeleteCertificate", false,
     R"({"certificateHashData": {"hashAlgorithm": "SHA256", "issuerNameHash": "a",
         "issuerKeyHash": "b", "serialNumber": ""}})",
     "/certificateHashData/serialNumber", 40},
    {"ChangeConfiguration", false, R"({"key": "", "value": "1"})", "/key", 50},
    {"GetInstalledCertificateIds", true,
     R"({"status": "Accepted", "certificateHashData": [{"hashAlgorithm": "SHA512",
         "issuerNameHash": "", "issuerKeyHash": "b", "serialNumber": "c"}]})",
     "/certificateHashData/0/issuerNameHash", 128},
    {"DataTransfer", false, R"({"vendorId": ""})", "/vendorId", 255},
    {"ChangeConfiguration", false, R"({"key": "HeartbeatInterval", "value": ""})", "/value", 500},
    {"GetConfiguration", true,
     R"({"configurationKey": [{"key": "K", "readonly": true, "value": ""}]})",
     "/configurationKey/0/value", 500},
    {"GetLog", false,
     R"({"log": {"remoteLocation": ""}, "logType": "SecurityLog", "requestId": 4})",
     "/log/remoteLocation", 512},
    {"SignedUpdateFirmware", false,
     R"({"requestId": 1, "firmware": {"location": "https://fw.example.com/1.bin",
         "retrieveDateTime": "2026-03-05T07:08:09Z", "signingCertificate": "c",
         "signature": ""}})",
     "/firmware/signature", 800},
    {"SignCertificate", false, R"({"csr": ""})", "/csr", 5500},
    {"CertificateSigned", false, R"({"certificateChain": ""})", "/certificateChain", 10000},
};

class SchemaConstraints : public testing::BuiltSchemas {};

TEST_F(SchemaConstraints, TextsUpToTheirMaximumLengthInCharacters) {
  for (const LengthCase& c : LENGTHS) {
    const Json::json_pointer text{std::string(c.text)};
    Json payload = toolbox::parse_json(c.payload);
    SCOPED_TRACE(std::string(c.action) + std::string(c.text));
    payload[text] = characters(c.limit);
    const testing::Outcome at_limit = testing::validation_outcome(c.action, c.response, payload);
    EXPECT_EQ(at_limit.type, "") << at_limit.cause;
    payload[text] = characters(c.limit + 1);
    const testing::Outcome beyond = testing::validation_outcome(c.action, c.response, payload);
    EXPECT_EQ(beyond.type, "TypeConstraintViolationError") << beyond.cause;
    EXPECT_TRUE(beyond.cause.ends_with(" is too long\"")) << beyond.cause;
  }
}

struct Case {
  std::string_view what;
  std::string_view action;
  bool response;
  std::string_view payload;
  std::string_view error;  // the OCPP error's type, "" when the payload conforms
};

const Case CASES[] = {
    // Closed objects, also nested ones.
    {"a member the message does not have", "BootNotification", false,
     R"({"chargePointModel": "M", "chargePointVendor": "V", "colour": "red"})",
     "FormatViolationError"},
    {"a nested member the type does not have", "Authorize", true,
     R"({"idTagInfo": {"status": "Accepted", "note": "x"}})", "FormatViolationError"},
    // Required members.
    {"an answer without the transaction id", "StartTransaction", true,
     R"({"idTagInfo": {"status": "Accepted"}})", "ProtocolError"},
    {"an id tag entry without its status", "StopTransaction", true, R"({"idTagInfo": {}})",
     "ProtocolError"},
    {"meter values without the list", "MeterValues", false, R"({"connectorId": 1})",
     "ProtocolError"},
    {"meter values with an empty list", "MeterValues", false,
     R"({"connectorId": 1, "meterValue": []})", ""},
    // Where the standard asks less than the record.
    {"a log status without request id", "LogStatusNotification", false,
     R"({"status": "Uploading"})", ""},
    {"a signed firmware status without request id", "SignedFirmwareStatusNotification", false,
     R"({"status": "Idle"})", ""},
    {"a sampled value without context, in hertz", "MeterValues", false,
     R"({"connectorId": 1, "meterValue": [{"timestamp": "2026-03-05T07:08:09Z",
         "sampledValue": [{"value": "50.0", "measurand": "Frequency", "unit": "Hertz"}]}]})",
     ""},
    {"a unit outside the list", "MeterValues", false,
     R"({"connectorId": 1, "meterValue": [{"timestamp": "2026-03-05T07:08:09Z",
         "sampledValue": [{"value": "50.0", "unit": "Hz"}]}]})",
     "FormatViolationError"},
    // Enumerations: exact texts, and the subsets of single messages.
    {"a status with a trailing blank", "StatusNotification", false,
     R"({"connectorId": 1, "errorCode": "NoError", "status": "Charging "})",
     "FormatViolationError"},
    {"a status as it stands", "StatusNotification", false,
     R"({"connectorId": 0, "errorCode": "NoError", "status": "Charging"})", ""},
    {"a log status asked by the trigger", "TriggerMessage", false,
     R"({"requestedMessage": "LogStatusNotification"})", "FormatViolationError"},
    {"a log status asked by the extended trigger", "ExtendedTriggerMessage", false,
     R"({"requestedMessage": "LogStatusNotification"})", ""},
    {"a diagnostics status asked by the trigger", "TriggerMessage", false,
     R"({"requestedMessage": "DiagnosticsStatusNotification", "connectorId": 1})", ""},
    {"a diagnostics status asked by the extended trigger", "ExtendedTriggerMessage", false,
     R"({"requestedMessage": "DiagnosticsStatusNotification"})", "FormatViolationError"},
    {"a certificate asked by the extended trigger", "ExtendedTriggerMessage", false,
     R"({"requestedMessage": "SignChargePointCertificate"})", ""},
    {"a signature verdict in the firmware status", "FirmwareStatusNotification", false,
     R"({"status": "InvalidSignature"})", "FormatViolationError"},
    {"a signature verdict in the signed firmware status", "SignedFirmwareStatusNotification", false,
     R"({"status": "InvalidSignature", "requestId": 3})", ""},
    {"the last of the seven firmware states", "FirmwareStatusNotification", false,
     R"({"status": "Installed"})", ""},
    // Numbers.
    {"a minimum charging rate of 6.05 in the composite schedule", "GetCompositeSchedule", true,
     R"({"status": "Accepted", "chargingSchedule": {"chargingRateUnit": "W",
         "chargingSchedulePeriod": [], "minChargingRate": 6.05}})",
     "FormatViolationError"},
    {"an interval that is no integer", "BootNotification", true,
     R"({"currentTime": "2026-03-05T07:08:09Z", "interval": 1.5, "status": "Accepted"})",
     "TypeConstraintViolationError"},
    {"a connector id as text", "StatusNotification", false,
     R"({"connectorId": "1", "errorCode": "NoError", "status": "Available"})",
     "TypeConstraintViolationError"},
    {"a configuration value that is no text", "ChangeConfiguration", false,
     R"({"key": "HeartbeatInterval", "value": 300})", "TypeConstraintViolationError"},
    {"a read-only flag as text", "GetConfiguration", true,
     R"({"configurationKey": [{"key": "K", "readonly": "true"}]})", "TypeConstraintViolationError"},
    // Dates and times are checked; other formats are carried.
    {"a text that is no date and time", "StartTransaction", false,
     R"({"connectorId": 1, "idTag": "T", "meterStart": 0, "timestamp": "last Tuesday"})",
     "PropertyConstraintViolationError"},
    {"a reservation's expiry that is no date", "ReserveNow", false,
     R"({"connectorId": 1, "expiryDate": "tomorrow", "idTag": "T", "reservationId": 1})",
     "PropertyConstraintViolationError"},
    {"a date and time with an offset", "ReserveNow", false,
     R"({"connectorId": 1, "expiryDate": "2026-12-29T10:00:00.5+01:00", "idTag": "T",
         "reservationId": 1})",
     ""},
    {"a date and time in lower-case letters", "StartTransaction", false,
     R"({"connectorId": 1, "idTag": "T", "meterStart": 0, "timestamp": "2026-12-29t10:00:00z"})",
     ""},
    // The central system's answers are checked as requests are.
    {"a current time that is no date and time", "BootNotification", true,
     R"({"currentTime": "yesterday", "interval": 300, "status": "Accepted"})",
     "PropertyConstraintViolationError"},
    {"an expiry that is no date and time", "Authorize", true,
     R"({"idTagInfo": {"status": "Accepted", "expiryDate": "2026-02-30T10:00:00Z"}})",
     "PropertyConstraintViolationError"},
    {"a current time at a leap second", "Heartbeat", true,
     R"({"currentTime": "2016-12-31T23:59:60Z"})", ""},
    {"any text as a location", "GetDiagnostics", false, R"({"location": "not a URI at all"})", ""},
};

TEST_F(SchemaConstraints, RealMessagesMeetTheirSchemas) {
  for (const Case& c : CASES) {
    const testing::Outcome outcome =
        testing::validation_outcome(c.action, c.response, toolbox::parse_json(c.payload));
    EXPECT_EQ(outcome.type, c.error) << c.what << ": " << outcome.cause;
  }
}

// A charging profile with one period, its stack level and limit written as given.
std::string charging_profile(std::string_view stack_level, std::string_view limit) {
  return R"({"chargingProfileId": 1, "stackLevel": )" + std::string(stack_level) +
         R"(, "chargingProfilePurpose": "TxDefaultProfile", "chargingProfileKind": "Absolute",)"
         R"( "chargingSchedule": {"chargingRateUnit": "A", "chargingSchedulePeriod": [)"
         R"({"startPeriod": 0, "limit": )" +
         std::string(limit) + "}]}}";
}

// Both messages that carry a profile read its numbers in exact decimals.
TEST_F(SchemaConstraints, StackLevelsAndLimitsOfAChargingProfile) {
  const struct {
    std::string_view stack_level;
    std::string_view limit;
    std::string_view error;
  } cases[] = {
      {"-1", "16", "FormatViolationError"},
      {"0", "16", ""},
      {"0", "10.1", ""},
      {"2", "10.15", "FormatViolationError"},
  };
  for (const auto& c : cases) {
    const std::string profile = charging_profile(c.stack_level, c.limit);
    const std::string set = R"({"connectorId": 1, "csChargingProfiles": )" + profile + "}";
    const std::string start = R"({"idTag": "T", "chargingProfile": )" + profile + "}";
    for (const auto& [action, payload] :
         {std::pair{"SetChargingProfile", set}, std::pair{"RemoteStartTransaction", start}}) {
      const testing::Outcome outcome =
          testing::validation_outcome(action, false, toolbox::parse_json(payload));
      EXPECT_EQ(outcome.type, c.error) << payload << ": " << outcome.cause;
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16
