// Payload validation on arbitrary JSON: checked against a few schemas, a payload conforms or
// gives one of the errors the failing keyword selects, with its details; nothing else. The same
// JSON taken as a schema document builds a validator or is refused with SchemaError, and a
// validator built checks values without failing otherwise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/messages.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dcf::fuzz::require;
using namespace dcf::ocpp;
namespace fs = std::filesystem;

const char* const SCHEDULE = R"({"type": "object", "properties": {
    "chargingRateUnit": {"type": "string", "enum": ["A", "W"]},
    "chargingSchedulePeriod": {"type": "array", "items": {"type": "object", "properties": {
        "startPeriod": {"type": "integer", "minimum": 0},
        "limit": {"type": "number", "multipleOf": 0.1, "maximum": 1000, "exclusiveMaximum": true},
        "numberPhases": {"type": ["integer", "null"]}},
      "additionalProperties": false, "required": ["startPeriod", "limit"]}},
    "minChargingRate": {"type": "number", "multipleOf": 0.1}},
  "additionalProperties": false, "required": ["chargingRateUnit", "chargingSchedulePeriod"]})";

// The schemas, in a folder of their own removed when the process ends.
struct SchemaFolder {
  fs::path root;

  SchemaFolder() {
    std::string templ = (fs::temp_directory_path() / "ocpp_validation_fuzz.XXXXXX").string();
    require(::mkdtemp(templ.data()) != nullptr, "no temporary folder");
    root = templ;
    write("SetChargingProfile", std::string(R"({"type": "object", "properties": {
        "connectorId": {"type": "integer"}, "csChargingProfiles": {"type": "object",
        "properties": {"chargingProfileId": {"type": "integer"}, "chargingSchedule": )") +
                                    SCHEDULE + R"(}, "required": ["chargingSchedule"]}},
      "additionalProperties": false, "required": ["connectorId", "csChargingProfiles"]})");
    write("GetCompositeScheduleResponse", std::string(R"({"type": "object", "properties": {
        "status": {"type": "string", "enum": ["Accepted", "Rejected"]},
        "connectorId": {"type": "integer"}, "chargingSchedule": )") +
                                              SCHEDULE + R"(},
      "additionalProperties": false, "required": ["status"]})");
    write("DataTransfer", R"({"type": "object", "properties": {
        "vendorId": {"type": "string", "maxLength": 255}, "messageId": {"type": "string",
        "minLength": 1, "maxLength": 50}, "data": {"type": "string"}},
      "additionalProperties": false, "required": ["vendorId"]})");
    set_schema_root(root);
  }
  ~SchemaFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(root / "v16" / "schemas");
    std::ofstream(root / "v16" / "schemas" / (name + ".json")) << text;
  }
};

template <class Message>
void check_payload(Message& message) {
  try {
    validate_payload(message, "1.6");
    return;
  } catch (const ProtocolError& e) {
    require(e.details().size() == 1 && e.details().contains("cause"),
            "a missing member with more than its cause");
    return;
  } catch (const TypeConstraintViolationError& e) {
    require(e.details().size() == 2 && e.details()["ocpp_message"] == message.to_json(),
            "a type failure without its message");
  } catch (const FormatViolationError& e) {
    require(e.details().size() == 2 && e.details()["ocpp_message"] == message.to_json(),
            "a format failure without its message");
  }
}

void check_as_schema(const Json& document) {
  std::optional<SchemaValidator> validator;
  try {
    validator.emplace(document);
  } catch (const SchemaError&) {
    return;
  }
  for (const Json& value :
       {document, Json(nullptr), Json(0.1), Json("x"), Json::object(), Json::array({1, "a"})}) {
    const auto failure = validator->first_failure(value);
    require(!failure || failure->report.starts_with(failure->message + "\n\nFailed validating '" +
                                                    failure->keyword + "'"),
            "a report that does not open with its message and keyword");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SchemaFolder schemas;
  const std::optional<Json> value =
      dcf::toolbox::try_parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  Call set{"1", "SetChargingProfile", *value};
  check_payload(set);
  require(set.payload_exact_decimals, "an exact-decimal request left unmarked");
  Call transfer{"2", "DataTransfer", *value};
  check_payload(transfer);
  CallResult schedule{"3", *value, "GetCompositeSchedule"};
  check_payload(schedule);
  check_as_schema(*value);
  return 0;
}
