#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "ocpp/messages.hpp"

namespace {

using namespace dcf::ocpp;

// The message text of what unpack raises, or "" when it gives a frame.
std::string refusal_of(std::string_view text) {
  try {
    unpack(text);
  } catch (const OCPPError& e) {
    return e.what();
  }
  return "";
}

TEST(Unpack, Refusals) {
  const std::string not_json =
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': 'Message is not valid JSON', 'ocpp_message': ";
  const std::string protocol = "ProtocolError: Payload for Action is incomplete, {'cause': ";
  const std::string not_a_list =
      protocol + "\"OCPP message hasn't the correct format. It should be a list, but got '";
  const std::string missing = protocol + "'Message is missing elements.'}";
  const std::string too_many =
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': 'Message has too many elements.'}";
  const std::string out_of_range =
      "PropertyConstraintViolationError: Payload is syntactically correct but at least one "
      "field contains an invalid value, {'cause': 'Message holds a number out of range at ";
  const std::string too_deep =
      "FormatViolationError: Payload for Action is syntactically incorrect or structure for "
      "Action, {'cause': 'Message is nested deeper than 512 levels at ";
  const std::string deep(600, '[');
  const std::string bad_id =
      "PropertyConstraintViolationError: Payload is syntactically correct but at least one "
      "field contains an invalid value, {'cause': \"MessageTypeId '";
  const struct {
    std::string_view text;
    std::string what;
  } cases[] = {
      {R"([2,"1","Heartbeat")", not_json + R"('[2,"1","Heartbeat"'})"},
      {"", not_json + "''}"},
      {R"([2,"1","Heartbeat",{}] [])", not_json + R"('[2,"1","Heartbeat",{}] []'})"},
      {"[2,\"\xff\",\"Heartbeat\",{}]", not_json + R"('[2,"\xff","Heartbeat",{}]'})"},
      {"[2,\"1\",\"Heartbeat\",{}]\n[", not_json + R"('[2,"1","Heartbeat",{}]\n['})"},
      {R"({"a": 1})", not_a_list + "dict' instead\"}"},
      {R"("[2]")", not_a_list + "str' instead\"}"},
      {"12", not_a_list + "int' instead\"}"},
      {"18446744073709551615", not_a_list + "int' instead\"}"},
      {"2.5", not_a_list + "float' instead\"}"},
      {"NaN", not_a_list + "float' instead\"}"},
      {"true", not_a_list + "bool' instead\"}"},
      {" null ", not_a_list + "NoneType' instead\"}"},
      {"[]", protocol + "'Message does not contain MessageTypeId'}"},
      {R"([2,"1","Heartbeat"])", missing},
      {R"([2,"1","Heartbeat",{},{}])", too_many},
      {R"([3,"1"])", missing},
      {R"([3,"1",{},"Heartbeat",1])", too_many},
      {R"([4,"1","NotImplemented"])", missing},
      {R"([4,"1","NotImplemented","x",{},1])", too_many},
      // Valid JSON beyond what the reader holds: the cause says which limit, and where.
      {"[2,\"1\",\"Reset\",{\"n\":18446744073709551616}]",
       out_of_range + "line 1 column 21 (char 20)', 'ocpp_message': "
                      "'[2,\"1\",\"Reset\",{\"n\":18446744073709551616}]'}"},
      {deep, too_deep + "line 1 column 513 (char 512)', 'ocpp_message': '" + deep + "'}"},
      {"[2]", missing},
      {R"([5,"1",{}])", bad_id + "5' isn't valid\"}"},
      {R"([7,"1",{}])", bad_id + "7' isn't valid\"}"},
      {R"(["2","1","Heartbeat",{}])", bad_id + "2' isn't valid\"}"},
      {R"([2.5,"1",{}])", bad_id + "2.5' isn't valid\"}"},
      {R"([true,"1",{}])", bad_id + "True' isn't valid\"}"},
      {"[null]", bad_id + "None' isn't valid\"}"},
      {"[[2]]", bad_id + "[2]' isn't valid\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.text), c.what) << c.text;
  }
}

TEST(Unpack, RefusalsCarryTheirTypeAndDetailsInOrder) {
  try {
    unpack(R"([2,"1","Heartbeat")");
    FAIL();
  } catch (const FormatViolationError& e) {
    EXPECT_EQ(e.description(), FormatViolationError::default_description);
    EXPECT_EQ(e.details().dump(),
              R"({"cause":"Message is not valid JSON","ocpp_message":"[2,\"1\",\"Heartbeat\""})");
  }
  EXPECT_THROW(unpack("{}"), ProtocolError);
  EXPECT_THROW(unpack("[9]"), PropertyConstraintViolationError);
}

TEST(Unpack, AcceptedFrames) {
  const struct {
    std::string_view text;
    std::string repr;
    std::string written;
  } cases[] = {
      {R"( [2.0, "1", "Heartbeat", {}] )", "<Call - unique_id=1, action=Heartbeat, payload={}>",
       R"([2,"1","Heartbeat",{}])"},
      {"[2,7,8,9]", "<Call - unique_id=7, action=8, payload=9>", "[2,7,8,9]"},
      {R"([3,"1",{}])", "<CallResult - unique_id=1, action=None, payload={}>", R"([3,"1",{}])"},
      {R"([3,"1",{"status":"Accepted"},"Heartbeat"])",
       "<CallResult - unique_id=1, action=Heartbeat, payload={'status': 'Accepted'}>",
       R"([3,"1",{"status":"Accepted"}])"},
      {R"([4,"1","NotImplemented","x"])",
       "<CallError - unique_id=1, error_code=NotImplemented, error_description=x, "
       "error_details=None>",
       R"([4,"1","NotImplemented","x",null])"},
      {R"([4,"1","GenericError","it's",{"b":1,"a":[1.5,true,null]}])",
       "<CallError - unique_id=1, error_code=GenericError, error_description=it's, "
       "error_details={'b': 1, 'a': [1.5, True, None]}>",
       R"([4,"1","GenericError","it's",{"b":1,"a":[1.5,true,null]}])"},
  };
  for (const auto& c : cases) {
    const Frame frame = unpack(c.text);
    EXPECT_EQ(repr(frame), c.repr) << c.text;
    EXPECT_EQ(pack(frame), c.written) << c.text;
  }
}

TEST(Unpack, OptionalFieldsStayAbsentUnlessGiven) {
  const auto result = std::get<CallResult>(unpack(R"([3,"1",{}])"));
  EXPECT_FALSE(result.action.has_value());
  const auto named = std::get<CallResult>(unpack(R"([3,"1",{},"Heartbeat"])"));
  EXPECT_EQ(named.action, Json("Heartbeat"));
  const auto error = std::get<CallError>(unpack(R"([4,"1","NotImplemented","x"])"));
  EXPECT_FALSE(error.error_details.has_value());
  const auto call = std::get<Call>(unpack("[2,7,8,9]"));
  EXPECT_EQ(call.unique_id, Json(7));
  EXPECT_EQ(call.payload, Json(9));
}

TEST(FrameText, Golden) {
  EXPECT_EQ((Call{"1", "Heartbeat", Json::object()}.to_json()), R"([2,"1","Heartbeat",{}])");
  // Every character beyond ASCII as a \u escape, beyond U+FFFF as its surrogate pair.
  EXPECT_EQ((Call{"1", "DataTransfer", Json{{"data", "caf\xC3\xA9 \xF0\x9F\x9A\x97"}}}.to_json()),
            R"([2,"1","DataTransfer",{"data":"caf\u00e9 \ud83d\ude97"}])");
  EXPECT_EQ((CallResult{"1", Json{{"idTagInfo", {{"status", "Accepted"}}}}, "Authorize"}.to_json()),
            R"([3,"1",{"idTagInfo":{"status":"Accepted"}}])");
  EXPECT_EQ((CallError{"1", "GenericError", "x", std::nullopt}.to_json()),
            R"([4,"1","GenericError","x",null])");
}

TEST(FrameText, ExactDecimalPayloadsGetOneDigitAfterThePoint) {
  const Json payload = {{"limits", {7.25, 7.26, 12.345, -0.04}},
                        {"nested", {{"real", 16.0}, {"integer", 16}, {"text", "7.25"}}}};
  const std::string marked = R"({"limits":[7.2,7.3,12.3,-0.0],)"
                             R"("nested":{"real":16.0,"integer":16,"text":"7.25"}})";
  const std::string plain = R"({"limits":[7.25,7.26,12.345,-0.04],)"
                            R"("nested":{"real":16.0,"integer":16,"text":"7.25"}})";

  Call call{"1", "SetChargingProfile", payload};
  EXPECT_EQ(call.to_json(), R"([2,"1","SetChargingProfile",)" + plain + "]");
  call.payload_exact_decimals = true;
  EXPECT_EQ(call.to_json(), R"([2,"1","SetChargingProfile",)" + marked + "]");
  EXPECT_EQ(call.payload, payload) << "writing leaves the payload as it was";

  CallResult result{"1", payload, "GetCompositeSchedule"};
  EXPECT_EQ(result.to_json(), R"([3,"1",)" + plain + "]");
  result.payload_exact_decimals = true;
  EXPECT_EQ(result.to_json(), R"([3,"1",)" + marked + "]");
}

TEST(FrameText, ValuesWithoutJsonFormAreRefusedWhole) {
  const Call call{"1", "DataTransfer", Json{{"data", Json::binary({1, 2})}}};
  EXPECT_THROW(call.to_json(), dcf::TypeError);
}

TEST(CreateAnswers, ResultAndErrorFrames) {
  const Call call{"1", "Heartbeat", Json::object()};
  const CallResult result = call.create_call_result(Json{{"currentTime", "2024-01-01T00:00:00Z"}});
  EXPECT_EQ(result.unique_id, Json("1"));
  EXPECT_EQ(result.action, Json("Heartbeat"));
  EXPECT_EQ(result.to_json(), R"([3,"1",{"currentTime":"2024-01-01T00:00:00Z"}])");

  EXPECT_EQ(call.create_call_error(std::runtime_error("boom")).to_json(),
            R"([4,"1","InternalError","An unexpected error occurred.",{}])");
  // Errors of the layer that are no OCPP errors are reported like any other failure.
  EXPECT_EQ(call.create_call_error(ValidationError("v")).to_json(),
            R"([4,"1","InternalError","An unexpected error occurred.",{}])");
  EXPECT_EQ(call.create_call_error(NotSupportedError(std::nullopt, Json{{"cause", "c"}})).to_json(),
            R"([4,"1","NotSupported","Request Action is recognized but not supported by the )"
            R"(receiver",{"cause":"c"}])");
  EXPECT_EQ(call.create_call_error(InternalError("")).to_json(),
            R"([4,"1","InternalError","",{}])");
}

TEST(ToException, EveryCodeGivesItsType) {
  const struct {
    std::string code;
    std::string type_name;
  } cases[] = {
      {"NotImplemented", "NotImplementedError"},
      {"NotSupported", "NotSupportedError"},
      {"InternalError", "InternalError"},
      {"ProtocolError", "ProtocolError"},
      {"SecurityError", "SecurityError"},
      {"FormationViolation", "FormatViolationError"},
      {"PropertyConstraintViolation", "PropertyConstraintViolationError"},
      {"OccurenceConstraintViolation", "OccurenceConstraintViolationError"},
      {"TypeConstraintViolation", "TypeConstraintViolationError"},
      {"GenericError", "GenericError"},
  };
  for (const auto& c : cases) {
    const CallError frame{"1", c.code, "described", Json{{"cause", "c"}}};
    const std::unique_ptr<OCPPError> error = frame.to_exception();
    EXPECT_EQ(error->type_name(), c.type_name);
    EXPECT_EQ(error->error_code(), c.code);
    EXPECT_EQ(error->description(), "described");
    EXPECT_EQ(error->details(), (Json{{"cause", "c"}}));
    // An error frame made from the error turns back into an equal error.
    const Call call{"1", "Heartbeat", Json::object()};
    EXPECT_EQ(*call.create_call_error(*error).to_exception(), *error) << c.code;
  }
}

// OCPP-J 1.6's "FormationViolation" is sent; a peer of a later version sends "FormatViolation"
// for the same fault, which is read as the same type.
TEST(ToException, BothNamesOfTheFormatFaultGiveOneType) {
  for (const char* code : {"FormationViolation", "FormatViolation"}) {
    const std::unique_ptr<OCPPError> error =
        CallError{"1", code, "d", Json::object()}.to_exception();
    EXPECT_EQ(*error, FormatViolationError("d")) << code;
    EXPECT_EQ(error->error_code(), "FormationViolation") << code;
  }
}

TEST(ToException, AbsentOrNullFieldsGiveTheDefaults) {
  const auto absent = CallError{"1", "ProtocolError", nullptr, std::nullopt}.to_exception();
  EXPECT_EQ(*absent, ProtocolError());
  const auto null_details = CallError{"1", "ProtocolError", "d", nullptr}.to_exception();
  EXPECT_EQ(*null_details, ProtocolError("d"));
}

TEST(ToException, UnknownCodes) {
  const struct {
    Json code;
    std::string what;
  } cases[] = {
      {"FooBar", "Error code 'FooBar' is not defined by the OCPP specification"},
      {"protocolerror", "Error code 'protocolerror' is not defined by the OCPP specification"},
      {"NotImplementedError",
       "Error code 'NotImplementedError' is not defined by the OCPP "
       "specification"},
      {5, "Error code '5' is not defined by the OCPP specification"},
  };
  for (const auto& c : cases) {
    try {
      CallError{"1", c.code, "d", std::nullopt}.to_exception();
      ADD_FAILURE() << c.what;
    } catch (const UnknownCallErrorCodeError& e) {
      EXPECT_STREQ(e.what(), c.what.c_str());
    }
  }
}

}  // namespace
