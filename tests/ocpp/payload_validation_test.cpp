#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ocpp/messages.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/repr.hpp"

namespace {

using namespace dcf::ocpp;
namespace fs = std::filesystem;

// What validate_payload raised: the OCPP error's type, description and details, or the text of
// another error; all empty when the payload conforms.
struct Outcome {
  std::string type;
  std::string description;
  Json details;
  std::string what;
};

template <class Message>
Outcome outcome_of(Message& message, std::string_view version = "1.6") {
  try {
    validate_payload(message, version);
  } catch (const OCPPError& e) {
    return {std::string(e.type_name()), e.description(), e.details(), e.what()};
  } catch (const std::exception& e) {
    return {"", "", nullptr, e.what()};
  }
  return {};
}

Json cause_only(const std::string& cause) {
  Json details = Json::object();
  details["cause"] = cause;
  return details;
}

Json cause_and_message(const std::string& cause, const std::string& frame_text) {
  Json details = cause_only(cause);
  details["ocpp_message"] = frame_text;
  return details;
}

// Each test reads its schemas below a fresh root, with no validator kept from before.
class PayloadValidation : public ::testing::Test {
 protected:
  void SetUp() override { set_schema_root(_root.path()); }
  void TearDown() override { set_schema_root(_root.path() / "gone"); }

  fs::path write_schema(const std::string& name, const std::string& text,
                        const std::string& version_folder = "v16") {
    return _root.write(version_folder + "/schemas/" + name + ".json", text);
  }

  dcf::testing::TempDir _root{"ocpp_schemas"};
};

const char* const PROBE = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "id": "urn:Probe",
  "title": "Probe",
  "type": "object",
  "properties": {
    "idTag": {"type": "string", "maxLength": 5},
    "name": {"type": "string", "minLength": 2},
    "status": {"type": "string", "enum": ["Accepted", "Rejected"]},
    "count": {"type": "integer", "minimum": 0, "maximum": 10},
    "ratio": {"type": "number", "minimum": 0, "exclusiveMinimum": true},
    "limit": {"type": "number", "multipleOf": 0.1},
    "timestamp": {"type": "string", "format": "date-time"},
    "info": {"type": "object", "properties": {"code": {"type": "integer"}},
             "additionalProperties": false, "required": ["code"]},
    "values": {"type": "array", "items": {"type": "integer"}}
  },
  "additionalProperties": false,
  "required": ["idTag"]
})";

TEST_F(PayloadValidation, EachKeywordGivesItsError) {
  write_schema("Probe", PROBE);
  const std::string format = "FormatViolationError";
  const std::string type = "TypeConstraintViolationError";
  const std::string protocol = "ProtocolError";
  const std::string property = "PropertyConstraintViolationError";
  // cause: the exact cause; for the long causes of FormatViolation the text before the report.
  const struct {
    const char* payload;
    std::string type;
    std::string cause;
  } cases[] = {
      {R"({"idTag": "A", "timestamp": "2026-12-28T16:36:43Z", "limit": 10.1, "ratio": 0.5})", "",
       ""},
      {R"({"idTag": "A", "timestamp": "tomorrow"})", property,
       "Field 'timestamp': 'tomorrow' is not a 'date-time'"},
      {R"({"idTag": "A", "extra": 1})", format,
       "Additional properties are not allowed ('extra' was unexpected)"},
      {"{}", protocol, "'idTag' is a required property"},
      {R"({"idTag": "A", "info": {}})", protocol, "'code' is a required property"},
      {R"({"idTag": 5})", type, "5 is not of type 'string'"},
      {"[]", type, "[] is not of type 'object'"},
      {R"({"idTag": "A", "count": true})", type, "True is not of type 'integer'"},
      {R"({"idTag": "A", "count": 2.0})", type, "2.0 is not of type 'integer'"},
      {R"({"idTag": "A", "values": [1, "2"]})", type, "'2' is not of type 'integer'"},
      {R"({"idTag": "ABCDEF"})", type, "'ABCDEF' is too long"},
      {R"({"idTag": "\u00e9\u00e9\u00e9\u00e9\u00e9"})", "", ""},
      {R"({"idTag": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})", type,
       "'\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9' is too long"},
      {R"({"idTag": "A", "name": "x"})", format,
       "Payload '{'idTag': 'A', 'name': 'x'}' for action 'Probe' is not valid: 'x' is too short"},
      {R"({"idTag": "A", "status": "Maybe"})", format,
       "Payload '{'idTag': 'A', 'status': 'Maybe'}' for action 'Probe' is not valid: 'Maybe' is "
       "not one of ['Accepted', 'Rejected']"},
      {R"({"idTag": "A", "count": 11})", format,
       "Payload '{'idTag': 'A', 'count': 11}' for action 'Probe' is not valid: 11 is greater "
       "than the maximum of 10"},
      {R"({"idTag": "A", "count": -1})", format,
       "Payload '{'idTag': 'A', 'count': -1}' for action 'Probe' is not valid: -1 is less than "
       "the minimum of 0"},
      {R"({"idTag": "A", "ratio": 0})", format,
       "Payload '{'idTag': 'A', 'ratio': 0}' for action 'Probe' is not valid: 0 is less than or "
       "equal to the minimum of 0"},
      {R"({"idTag": "A", "limit": 10.15})", format,
       "Payload '{'idTag': 'A', 'limit': 10.15}' for action 'Probe' is not valid: 10.15 is not a "
       "multiple of 0.1"},
      // Several faults: the first in document order (properties before additionalProperties
      // before required).
      {R"({"extra": 1, "count": "x", "name": 5})", type, "5 is not of type 'string'"},
      {R"({"extra": 1})", format, "Additional properties are not allowed ('extra' was unexpected)"},
  };
  for (const auto& c : cases) {
    Call call{"1", "Probe", dcf::toolbox::parse_json(c.payload)};
    const Outcome outcome = outcome_of(call);
    EXPECT_EQ(outcome.type, c.type) << c.payload << ": " << outcome.what;
    if (c.type.empty()) {
      continue;
    }
    EXPECT_EQ(outcome.description,
              c.type == format     ? FormatViolationError::default_description
              : c.type == type     ? TypeConstraintViolationError::default_description
              : c.type == property ? PropertyConstraintViolationError::default_description
                                   : ProtocolError::default_description);
    if (c.type == protocol) {
      EXPECT_EQ(outcome.details, cause_only(c.cause)) << c.payload;
    } else if (c.cause.starts_with("Payload '")) {
      const std::string cause = outcome.details.value("cause", "");
      EXPECT_TRUE(cause.starts_with(c.cause + "\n\nFailed validating '")) << cause;
      EXPECT_EQ(outcome.details, cause_and_message(cause, call.to_json())) << c.payload;
    } else {
      EXPECT_EQ(outcome.details, cause_and_message(c.cause, call.to_json())) << c.payload;
    }
    EXPECT_FALSE(call.payload_exact_decimals);
  }
}

TEST_F(PayloadValidation, TooLongTextCarriesTheFailureAsItsCause) {
  write_schema("Probe", PROBE);
  Call call{"1", "Probe", Json{{"idTag", "ABCDEF"}}};
  try {
    validate_payload(call, "1.6");
    FAIL();
  } catch (const TypeConstraintViolationError& e) {
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const SchemaViolation& cause) {
      EXPECT_EQ(cause.failure().keyword, "maxLength");
      EXPECT_EQ(cause.failure().message, "'ABCDEF' is too long");
    }
  }
}

// Shaped like the 1.6 messages, as far as these tests need.
const char* const CHANGE_AVAILABILITY = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "id": "urn:OCPP:1.6:2019:12:ChangeAvailabilityRequest",
  "title": "ChangeAvailabilityRequest",
  "type": "object",
  "properties": {
    "connectorId": {"type": "integer"},
    "type": {"type": "string", "additionalProperties": false, "enum": ["Inoperative", "Operative"]}
  },
  "additionalProperties": false,
  "required": ["connectorId", "type"]
})";

TEST_F(PayloadValidation, ExactTexts) {
  write_schema("ChangeAvailability", CHANGE_AVAILABILITY);
  Call broken{"19", "ChangeAvailability", Json{{"connectorId", 1}, {"type", "Broken"}}};
  EXPECT_EQ(
      outcome_of(broken).what,
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': \"Payload '{'connectorId': 1, 'type': 'Broken'}' for action "
      "'ChangeAvailability' is not valid: 'Broken' is not one of ['Inoperative', 'Operative']\\n\\n"
      "Failed validating 'enum' in schema['properties']['type']:\\n    {'type': 'string', "
      "'additionalProperties': False, 'enum': ['Inoperative', 'Operative']}\\n\\nOn "
      "instance['type']:\\n    'Broken'\", 'ocpp_message': "
      "'[2,\"19\",\"ChangeAvailability\",{\"connectorId\":1,\"type\":\"Broken\"}]'}");

  Call missing{"20", "ChangeAvailability", Json{{"connectorId", 1}}};
  EXPECT_EQ(outcome_of(missing).what,
            "ProtocolError: Payload for Action is incomplete, {'cause': \"'type' is a required "
            "property\"}");

  const std::string type_constraint =
      "TypeConstraintViolationError: Payload for Action is syntactically correct but at least "
      "one of the fields violates data type constraints (e.g. \xE2\x80\x9Csomestring\xE2\x80\x9D: "
      "12), {'cause': ";
  Call text{"21", "ChangeAvailability", Json{{"connectorId", "1"}, {"type", "Operative"}}};
  EXPECT_EQ(
      outcome_of(text).what,
      type_constraint +
          "\"'1' is not of type 'integer'\", 'ocpp_message': "
          "'[2,\"21\",\"ChangeAvailability\",{\"connectorId\":\"1\",\"type\":\"Operative\"}]'}");
  Call real{"22", "ChangeAvailability", Json{{"connectorId", 2.0}, {"type", "Operative"}}};
  EXPECT_EQ(
      outcome_of(real).what,
      type_constraint +
          "\"2.0 is not of type 'integer'\", 'ocpp_message': "
          "'[2,\"22\",\"ChangeAvailability\",{\"connectorId\":2.0,\"type\":\"Operative\"}]'}");
}

TEST_F(PayloadValidation, SchemaThatCannotBeHadGivesNotImplemented) {
  const Json not_implemented = cause_only("Failed to validate action: Probe");
  Call call{"1", "Probe", Json{{"idTag", "A"}}};
  const Outcome missing = outcome_of(call);
  EXPECT_EQ(missing.type, "NotImplementedError");
  EXPECT_EQ(missing.description, NotImplementedError::default_description);
  EXPECT_EQ(missing.details, not_implemented);
  EXPECT_EQ(call.payload, (Json{{"idTag", "A"}}));

  // Looked for again at every check: found once it is there.
  write_schema("Probe", PROBE);
  EXPECT_EQ(outcome_of(call).what, "");

  const struct {
    const char* what;
    std::string text;
  } unusable[] = {
      {"not JSON", R"({"type": "object",)"},
      {"not UTF-8", "{\"title\": \"\xff\"}"},
      {"a keyword outside the subset", R"({"properties": {"idTag": {"pattern": "^A"}}})"},
      {"empty", ""},
  };
  for (const auto& u : unusable) {
    write_schema("Unusable", u.text);
    Call unusable_call{"1", "Unusable", Json::object()};
    EXPECT_EQ(outcome_of(unusable_call).details, cause_only("Failed to validate action: Unusable"))
        << u.what;
  }
  write_schema("Marked", std::string("\xEF\xBB\xBF") + CHANGE_AVAILABILITY);
  Call marked{"1", "Marked", Json{{"connectorId", 1}}};
  EXPECT_EQ(outcome_of(marked).type, "ProtocolError") << "a byte-order mark is skipped";
}

TEST_F(PayloadValidation, TheCauseOfNotImplementedTellsWhy) {
  write_schema("Unusable", R"({"minItems": 1})");
  Call call{"1", "Unusable", Json::object()};
  try {
    validate_payload(call, "1.6");
    FAIL();
  } catch (const NotImplementedError& e) {
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const SchemaUnavailable& cause) {
      EXPECT_TRUE(std::string(cause.what()).ends_with("Unsupported keyword 'minItems' in schema"))
          << cause.what();
    }
  }
}

TEST_F(PayloadValidation, OnlyPlainActionNamesBecomePaths) {
  // A file that a path-walking action would reach.
  _root.write("v16/Escape.json", R"({"type": "object"})");
  _root.write("v16/schemas/Sub/Probe.json", R"({"type": "object"})");
  write_schema("Probe", PROBE);
  for (const Json& action : {Json("../Escape"), Json("Sub/Probe"), Json("Probe.json"),
                             Json("Pro be"), Json(""), Json("Prob\xC3\xA9"), Json(8)}) {
    Call call{"1", action, Json::object()};
    EXPECT_EQ(outcome_of(call).details,
              cause_only("Failed to validate action: " + dcf::toolbox::py_str(action)))
        << action.dump();
  }
  CallResult without_action{"1", Json::object()};
  EXPECT_EQ(outcome_of(without_action).details, cause_only("Failed to validate action: None"));
}

TEST_F(PayloadValidation, SchemaIsReadOnceAndKept) {
  const fs::path file = write_schema("Probe", PROBE);
  Call call{"1", "Probe", Json{{"idTag", "A"}}};
  EXPECT_EQ(outcome_of(call).what, "");
  fs::remove(file);
  EXPECT_EQ(outcome_of(call).what, "");
  Call bad{"2", "Probe", Json::object()};
  EXPECT_EQ(outcome_of(bad).type, "ProtocolError");
  EXPECT_EQ(&get_validator(2, "Probe", "1.6", NumberMode::Float),
            &get_validator(2, "Probe", "1.6", NumberMode::ExactDecimal));
}

TEST_F(PayloadValidation, SchemaNamesByVersionAndKind) {
  const struct {
    std::string version;
    int kind;
    std::string file;
  } cases[] = {
      {"1.6", 2, "v16/schemas/RemoteStartTransaction.json"},
      {"1.6", 3, "v16/schemas/RemoteStartTransactionResponse.json"},
      {"2.0", 2, "v20/schemas/RemoteStartTransactionRequest_v1p0.json"},
      {"2.0", 3, "v20/schemas/RemoteStartTransactionResponse_v1p0.json"},
      {"2.0", 4, "v20/schemas/RemoteStartTransaction_v1p0.json"},
      {"2.0.1", 2, "v201/schemas/RemoteStartTransactionRequest.json"},
      {"2.0.1", 3, "v201/schemas/RemoteStartTransactionResponse.json"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(get_validator(c.kind, "RemoteStartTransaction", c.version), SchemaUnavailable);
    _root.write(c.file, R"({"type": "object"})");
    EXPECT_NO_THROW(get_validator(c.kind, "RemoteStartTransaction", c.version)) << c.file;
  }
  // Names are case-sensitive.
  EXPECT_THROW(get_validator(2, "remoteStartTransaction", "1.6"), SchemaUnavailable);
}

TEST_F(PayloadValidation, RefusalsBeforeAnyFileIsLookedFor) {
  // No schema of that name: a file looked for first would give NotImplemented.
  Call absent{"1", "Absent", Json::object()};
  for (const char* version : {"1.5", "2", "v16", ""}) {
    try {
      validate_payload(absent, version);
      ADD_FAILURE() << version;
    } catch (const dcf::ValueError& e) {
      EXPECT_STREQ(e.what(), "") << version;
    }
  }
  Frame error = CallError{"1", "GenericError", "x", std::nullopt};
  try {
    validate_payload(error, "1.5");
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "Payload can't be validated because message type. It's 'CallError', but it "
                 "should be either 'Call'  or 'CallResult'.");
  }
  write_schema("Probe", PROBE);
  Frame frame = Call{"1", "Probe", Json{{"idTag", "A"}}};
  EXPECT_NO_THROW(validate_payload(frame, "1.6"));
}

// A charging schedule of the smart-charging messages, as far as these tests need.
const std::string SCHEDULE = R"({"type": "object", "properties": {
    "chargingRateUnit": {"type": "string", "enum": ["A", "W"]},
    "chargingSchedulePeriod": {"type": "array", "items": {"type": "object", "properties": {
        "startPeriod": {"type": "integer"},
        "limit": {"type": "number", "multipleOf": 0.1},
        "numberPhases": {"type": "integer"}},
      "additionalProperties": false, "required": ["startPeriod", "limit"]}},
    "minChargingRate": {"type": "number", "multipleOf": 0.1}},
  "additionalProperties": false, "required": ["chargingRateUnit", "chargingSchedulePeriod"]})";

const std::string PROFILE = R"({"type": "object", "properties": {
    "chargingProfileId": {"type": "integer"},
    "stackLevel": {"type": "integer"},
    "chargingSchedule": )" + SCHEDULE +
                            R"(},
  "additionalProperties": false, "required": ["chargingProfileId", "chargingSchedule"]})";

Json profile_with_limit(const Json& limit) {
  return Json::parse(R"({"chargingProfileId": 1, "stackLevel": 0, "chargingSchedule":
      {"chargingRateUnit": "A", "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 6}]}})")
      .patch(Json::array({{{"op", "replace"},
                           {"path", "/chargingSchedule/chargingSchedulePeriod/0/limit"},
                           {"value", limit}}}));
}

class ExactDecimals : public PayloadValidation {
 protected:
  void SetUp() override {
    PayloadValidation::SetUp();
    write_schema("SetChargingProfile", R"({"type": "object", "properties": {
        "connectorId": {"type": "integer"}, "csChargingProfiles": )" +
                                           PROFILE + R"(},
      "additionalProperties": false, "required": ["connectorId", "csChargingProfiles"]})");
    write_schema("RemoteStartTransaction", R"({"type": "object", "properties": {
        "connectorId": {"type": "integer"}, "idTag": {"type": "string", "maxLength": 20},
        "chargingProfile": )" + PROFILE + R"(},
      "additionalProperties": false, "required": ["idTag"]})");
    write_schema("RemoteStartTransactionRequest", R"({"type": "object"})", "v201");
    write_schema("SetChargingProfileResponse", R"({"type": "object", "properties": {
        "status": {"type": "string", "enum": ["Accepted", "Rejected", "NotSupported"]}},
      "additionalProperties": false, "required": ["status"]})");
    write_schema("GetCompositeSchedule", R"({"type": "object", "properties": {
        "connectorId": {"type": "integer"}, "duration": {"type": "integer"},
        "chargingRateUnit": {"type": "string", "enum": ["A", "W"]}},
      "additionalProperties": false, "required": ["connectorId", "duration"]})");
    write_schema("GetCompositeScheduleResponse", R"({"type": "object", "properties": {
        "status": {"type": "string", "enum": ["Accepted", "Rejected"]},
        "connectorId": {"type": "integer"},
        "scheduleStart": {"type": "string", "format": "date-time"},
        "chargingSchedule": )" + SCHEDULE + R"(},
      "additionalProperties": false, "required": ["status"]})");
  }
};

TEST_F(ExactDecimals, SmartChargingRequestsAreMarked) {
  const struct {
    Json limit;
    bool valid;
    std::string written;
  } limits[] = {
      {10.1, true, "10.1"}, {16, true, "16"}, {16.0, true, "16.0"}, {10.15, false, "10.2"}};
  for (const auto& l : limits) {
    Call set{"1", "SetChargingProfile",
             Json{{"connectorId", 1}, {"csChargingProfiles", profile_with_limit(l.limit)}}};
    Call start{"2", "RemoteStartTransaction",
               Json{{"idTag", "04A2"}, {"chargingProfile", profile_with_limit(l.limit)}}};
    for (Call* call : {&set, &start}) {
      const Outcome outcome = outcome_of(*call);
      EXPECT_EQ(outcome.type, l.valid ? "" : "FormatViolationError") << l.limit << outcome.what;
      EXPECT_TRUE(call->payload_exact_decimals) << "marked also when the check fails";
      EXPECT_NE(call->to_json().find("\"limit\":" + l.written + "}"), std::string::npos)
          << call->to_json();
    }
  }
  Call later_version{"3", "RemoteStartTransaction",
                     Json{{"idTag", "04A2"}, {"chargingProfile", profile_with_limit(10.15)}}};
  EXPECT_EQ(outcome_of(later_version, "2.0.1").what, "");
  EXPECT_FALSE(later_version.payload_exact_decimals);
}

TEST_F(ExactDecimals, CompositeScheduleAnswerIsMarkedItsRequestIsNot) {
  const Json schedule = Json::parse(R"({"status": "Accepted", "connectorId": 1,
      "scheduleStart": "2024-01-01T00:00:00Z", "chargingSchedule": {"chargingRateUnit": "A",
      "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 16.0}, {"startPeriod": 60,
      "limit": 7.3}], "minChargingRate": 6}})");
  CallResult answer{"1", schedule, "GetCompositeSchedule"};
  EXPECT_EQ(outcome_of(answer).what, "");
  EXPECT_TRUE(answer.payload_exact_decimals);
  EXPECT_EQ(answer.to_json(),
            R"([3,"1",{"status":"Accepted","connectorId":1,"scheduleStart":"2024-01-01T00:00:00Z",)"
            R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod")"
            R"(:0,"limit":16.0},{"startPeriod":60,"limit":7.3}],"minChargingRate":6}}])");

  // A limit that is no multiple of 0.1 is refused (and the frame text rounds it).
  Json off = schedule;
  off["chargingSchedule"]["chargingSchedulePeriod"][1]["limit"] = 15.94;
  CallResult refused{"2", off, "GetCompositeSchedule"};
  const Outcome outcome = outcome_of(refused);
  EXPECT_EQ(outcome.type, "FormatViolationError");
  EXPECT_NE(outcome.details.value("cause", "").find("15.94 is not a multiple of 0.1"),
            std::string::npos);
  EXPECT_NE(outcome.details.value("ocpp_message", "").find("\"limit\":15.9}"), std::string::npos);

  Call request{"3", "GetCompositeSchedule", Json{{"connectorId", 1}, {"duration", 60}}};
  EXPECT_EQ(outcome_of(request).what, "");
  EXPECT_FALSE(request.payload_exact_decimals);
  CallResult set_answer{"4", Json{{"status", "Accepted"}}, "SetChargingProfile"};
  EXPECT_EQ(outcome_of(set_answer).what, "");
  EXPECT_FALSE(set_answer.payload_exact_decimals);
}

}  // namespace
