// Payloads of every action and direction, built through the records as the message layer sends
// and receives them, pass their schemas: the least that the schema requires, and every member
// set with every text at its maximum length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/families.hpp"
#include "record_samples.hpp"
#include "schema_files.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

enum class Fill { least, full };

bool is_required(const Json& object_schema, const std::string& key) {
  const Json required = object_schema.value("required", Json::array());
  return std::ranges::find(required, Json(key)) != required.end();
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// A value that the schema allows, from the schema alone. The least holds only required members
// and empty lists; the full one every member, one element in each list, texts of the maximum
// length in two-byte characters, the last member of each enumeration.
Json sample(const Json& schema, Fill fill) {
  const std::string type = schema.value("type", "");
  const bool full = fill == Fill::full;
  if (type == "object") {
    Json out = Json::object();
    for (const auto& [key, property] : schema["properties"].items()) {
      if (full || is_required(schema, key)) {
        out[key] = sample(property, fill);
      }
    }
    return out;
  }
  if (type == "array") {
    return full ? Json::array({sample(schema["items"], fill)}) : Json::array();
  }
  if (type == "string") {
    if (schema.contains("enum")) {
      return full ? schema["enum"].back() : schema["enum"].front();
    }
    const std::string format = schema.value("format", "");
    if (format == "date-time") {
      return "2026-03-05T07:08:09.123+01:00";
    }
    if (format == "uri") {
      return "ftp://upload.example.com/diagnostics";
    }
    if (schema.contains("maxLength")) {
      return full ? repeated("ü", schema["maxLength"].get<std::size_t>()) : "x";
    }
    return "text";
  }
  if (type == "integer") {
    return full || !schema.contains("minimum") ? Json(7) : schema["minimum"];
  }
  if (type == "number") {
    return schema.contains("multipleOf") ? 10.1 : 2.5;
  }
  EXPECT_EQ(type, "boolean");
  return true;
}

// The payload as the layer writes it after building the action's record from what it received:
// keys to snake_case, the record by field name, its field dictionary, keys to camelCase, absent
// members left out.
template <class Family>
Json through_record(std::string_view action, const Json& payload) {
  const auto record =
      Family::from_field_dict(std::string(action) + "Payload", camel_to_snake_case(payload));
  return remove_nones(snake_to_camel_case(to_field_dict(record)));
}

// The least payload from which the record can be built: also the members that the record
// requires beyond the schema, and each field that must be named given as absent (null).
template <VocabularyRecord R>
void add_what_the_record_needs(const Json& schema, Json& payload) {
  const auto add = [&](const auto& field) {
    const std::string key = testing::payload_key(field.name);
    if (payload.contains(key)) {
      return;
    }
    if (field.presence == Presence::required) {
      payload[key] = sample(schema["properties"][key], Fill::least);
    } else if (field.presence == Presence::given) {
      payload[key] = nullptr;
    }
  };
  std::apply([&](const auto&... field) { (add(field), ...); }, RecordInfo<R>::FIELDS);
}

template <class Family>
void check_family(bool response) {
  testing::for_each_type<typename Family::Types>([&]<class R>() {
    const std::string name = std::string(R::ACTION) + (response ? "Response" : "");
    const Json schema = testing::read_schema(name);
    for (const Fill fill : {Fill::least, Fill::full}) {
      SCOPED_TRACE(name + (fill == Fill::full ? " full" : " least"));
      Json payload = sample(schema, fill);
      if (fill == Fill::least) {
        add_what_the_record_needs<R>(schema, payload);
      }
      Json sent;
      ASSERT_NO_THROW(sent = through_record<Family>(R::ACTION, payload)) << payload.dump();
      const testing::Outcome outcome = testing::validation_outcome(R::ACTION, response, sent);
      EXPECT_EQ(outcome.type, "") << outcome.cause;
      EXPECT_EQ(outcome.cause, "");
      if (fill == Fill::full) {  // nothing lost or reordered on the way through the record
        EXPECT_EQ(toolbox::dump_json(sent), toolbox::dump_json(payload));
      }
    }
  });
}

class SchemaPayloads : public testing::BuiltSchemas {};

TEST_F(SchemaPayloads, EveryRequestBuiltThroughItsRecordPasses) {
  check_family<call::Family>(false);
}

TEST_F(SchemaPayloads, EveryResponseBuiltThroughItsRecordPasses) {
  check_family<call_result::Family>(true);
}

}  // namespace
}  // namespace dcf::ocpp::v16
