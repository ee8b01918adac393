#include <gtest/gtest.h>

#include <string>

#include "ocpp/charge_point.hpp"

namespace {

using namespace dcf::ocpp;

std::string snake_key(const std::string& key) {
  return camel_to_snake_case(Json{{key, 1}}).begin().key();
}

std::string camel_key(const std::string& key) {
  return snake_to_camel_case(Json{{key, 1}}).begin().key();
}

TEST(KeyConversion, CamelToSnakeKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"idTag", "id_tag"},
      {"chargePointVendor", "charge_point_vendor"},
      {"idTagInfo", "id_tag_info"},
      {"connectorId", "connector_id"},
      {"SoC", "soc"},
      {"phaseA", "phasea"},
      {"firmwareURL", "firmware_url"},
      {"value2Name", "value2_name"},
      {"already_snake", "already_snake"},
      {"HTTPServer", "http_server"},
      {"aB c", "ab c"},               // no split before a capital followed by white space
      {"aB\xC3\xA9", "a_b\xC3\xA9"},  // a character beyond ASCII is no white space
      {"\nAbc", "\nabc"},             // a line break does not stand for the character before a word
      {"", ""},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(snake_key(key), expected) << key;
  }
}

TEST(KeyConversion, SnakeToCamelKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"id_tag", "idTag"},
      {"charge_point_vendor", "chargePointVendor"},
      {"soc", "SoC"},
      {"soc_limit", "SoCLimit"},
      {"associated_id", "asSoCiatedId"},
      {"_private", "Private"},
      {"a__b", "aB"},
      {"trailing_", "trailing"},
      {"idTag", "idTag"},
      {"value_2", "value2"},
      {"", ""},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(camel_key(key), expected) << key;
  }
}

TEST(KeyConversion, OcppKeysComeBackUnchanged) {
  for (const std::string key : {"idTag", "chargePointSerialNumber", "meterValue", "transactionId",
                                "value2Name", "stackLevel", "minChargingRate"}) {
    EXPECT_EQ(camel_key(snake_key(key)), key);
  }
  EXPECT_EQ(camel_key(snake_key("firmwareURL")), "firmwareUrl");
  EXPECT_EQ(camel_key(snake_key("phaseA")), "phasea");
}

TEST(KeyConversion, WalksNestedMapsAndListsKeepingOrderAndValues) {
  const Json wire = Json::parse(R"({
    "idTagInfo": {"expiryDate": "2024-01-01T00:00:00Z", "status": "Accepted"},
    "meterValue": [{"sampledValue": [{"value": "SoC", "measurand": "SoC", "unitOfMeasure": null}]},
                   {"timeStamp": 1}],
    "texts": ["idTag", "SoC"],
    "zLast": 1, "aFirst": 2})");
  const Json snake = Json::parse(R"({
    "id_tag_info": {"expiry_date": "2024-01-01T00:00:00Z", "status": "Accepted"},
    "meter_value": [{"sampled_value": [{"value": "SoC", "measurand": "SoC", "unit_of_measure": null}]},
                    {"time_stamp": 1}],
    "texts": ["idTag", "SoC"],
    "z_last": 1, "a_first": 2})");
  EXPECT_EQ(camel_to_snake_case(wire).dump(), snake.dump());
  EXPECT_EQ(snake_to_camel_case(snake).dump(), wire.dump());
}

TEST(KeyConversion, KeysThatMeetKeepTheFirstPlaceAndTheLastValue) {
  const Json data = Json::parse(R"({"idTag": 1, "other": 2, "id_tag": 3})");
  EXPECT_EQ(camel_to_snake_case(data).dump(), R"({"id_tag":3,"other":2})");
}

TEST(KeyConversion, SingleValuesComeBackAsTheyAre) {
  for (const Json& value : {Json("idTag"), Json(1), Json(2.5), Json(true), Json(nullptr)}) {
    EXPECT_EQ(camel_to_snake_case(value), value);
    EXPECT_EQ(snake_to_camel_case(value), value);
    EXPECT_EQ(remove_nones(value), value);
  }
}

TEST(RemoveNones, DropsNullEntriesAndItemsAtEveryDepth) {
  EXPECT_EQ(remove_nones(Json::parse(R"([1, null, {"a": null}])")).dump(), R"([1,{}])");
  EXPECT_EQ(remove_nones(Json::parse(R"({"a": null, "b": false, "c": 0, "d": "", "e": [],
                                         "f": {"g": [null, {"h": null, "i": 1}]}})"))
                .dump(),
            R"({"b":false,"c":0,"d":"","e":[],"f":{"g":[{"i":1}]}})");
}

// The one-pass form for outgoing requests ends exactly as the two passes do, keys that meet
// (also when one of them is null) included.
TEST(RemoveNones, OnePassToTheWireEqualsConvertingThenRemoving) {
  for (const char* text : {
           R"({"charge_point_vendor": "x", "meter_serial_number": null})",
           R"({"a_b": 1, "aB": null})",
           R"({"a_b": null, "aB": 1, "other": 2})",
           R"({"a_b": 1, "x": 0, "aB": null, "a__b": 3})",
           R"({"meter_value": [null, {"sampled_value": [{"value": "1", "unit": null}]}, []]})",
           R"({"soc_limit": {"max_soc": null, "min_soc": 5}})",
           R"([null, {"a": null}, "b", 1.5])",
           R"("text")",
           "null",
       }) {
    SCOPED_TRACE(text);
    const Json data = Json::parse(text);
    EXPECT_EQ(to_wire_payload(data).dump(), remove_nones(snake_to_camel_case(data)).dump());
  }
}

}  // namespace
