#include "station_fixture.hpp"

namespace dcf::ocpp::v16::endpoint_test {

namespace {

const char* const STATUS = R"({"type": "object",
  "properties": {"status": {"type": "string", "enum": ["Accepted", "Rejected"]}},
  "additionalProperties": false, "required": ["status"]})";

struct SchemaFile {
  const char* name;
  const char* text;
};

// No schema for SetChargingProfile, DataTransfer and TriggerMessage, nor for Probe.
const SchemaFile SCHEMAS[] = {
    {"Reset", R"({"type": "object",
      "properties": {"type": {"type": "string", "enum": ["Hard", "Soft"]}},
      "additionalProperties": false, "required": ["type"]})"},
    {"ResetResponse", STATUS},
    {"RemoteStartTransaction", R"({"type": "object", "properties": {
      "connectorId": {"type": "integer"},
      "idTag": {"type": "string", "maxLength": 20},
      "chargingProfile": {"type": "object", "properties": {
        "chargingProfileId": {"type": "integer"},
        "stackLevel": {"type": "integer", "minimum": 0},
        "chargingSchedule": {"type": "object", "properties": {
          "chargingRateUnit": {"type": "string", "enum": ["A", "W"]},
          "chargingSchedulePeriod": {"type": "array", "items": {"type": "object", "properties": {
            "startPeriod": {"type": "integer"},
            "limit": {"type": "number", "multipleOf": 0.1}},
            "additionalProperties": false, "required": ["startPeriod", "limit"]}}},
          "additionalProperties": false,
          "required": ["chargingRateUnit", "chargingSchedulePeriod"]}},
        "additionalProperties": false, "required": ["chargingProfileId", "stackLevel"]}},
      "additionalProperties": false, "required": ["idTag"]})"},
    {"RemoteStartTransactionResponse", STATUS},
    {"ChangeConfiguration", R"({"type": "object", "properties": {
      "key": {"type": "string", "maxLength": 50},
      "value": {"type": "string", "maxLength": 500}},
      "additionalProperties": false, "required": ["key", "value"]})"},
    {"ChangeConfigurationResponse", STATUS},
    {"GetDiagnostics", R"({"type": "object", "properties": {
      "location": {"type": "string", "format": "uri"},
      "retries": {"type": "integer"}},
      "additionalProperties": false, "required": ["location"]})"},
    {"GetDiagnosticsResponse", R"({"type": "object",
      "properties": {"fileName": {"type": "string", "maxLength": 255}},
      "additionalProperties": false})"},
    {"GetConfiguration", R"({"type": "object",
      "properties": {"key": {"type": "array", "items": {"type": "string", "maxLength": 50}}},
      "additionalProperties": false})"},
    {"GetConfigurationResponse", R"({"type": "object", "properties": {
      "configurationKey": {"type": "array", "items": {"type": "object", "properties": {
        "key": {"type": "string", "maxLength": 50},
        "readonly": {"type": "boolean"},
        "value": {"type": "string", "maxLength": 500}},
        "additionalProperties": false, "required": ["key", "readonly"]}},
      "unknownKey": {"type": "array", "items": {"type": "string", "maxLength": 50}}},
      "additionalProperties": false})"},
    {"ClearCache", R"({"type": "object", "properties": {}, "additionalProperties": false})"},
    {"ClearCacheResponse", STATUS},
};

}  // namespace

void StationTest::SetUp() {
  for (const SchemaFile& schema : SCHEMAS) {
    root.write(std::string("v16/schemas/") + schema.name + ".json", schema.text);
  }
  set_schema_root(root.path());
}

void StationTest::TearDown() {
  set_schema_root(root.path() / "gone");
}

}  // namespace dcf::ocpp::v16::endpoint_test
