// The schemas against the records: the records are what the station sends and what it builds
// from what it receives, so each schema must carry exactly a record's fields, in its order, and
// require nothing that a record may leave out.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/families.hpp"
#include "record_samples.hpp"
#include "schema_files.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

using testing::payload_key;

struct Walk {
  std::string schema;                 // the schema file walked, "MeterValues"
  std::set<std::string> visited;      // "<schema><pointer>" of each object node matched to a record
  std::set<std::string> not_on_wire;  // "<record or schema>.<field>": the record requires the
                                      // field, the schema does not
};

template <VocabularyRecord R>
void check_record(const Json& node, const std::string& pointer, std::string_view owner, Walk& walk);

template <VocabularyRecord R>
void check_composite(const Json& node, const std::string& pointer, Walk& walk) {
  check_record<R>(node, pointer, R::NAME, walk);
}

// Fields that the payload records type as loose JSON but whose objects are composite records.
struct LooseNested {
  std::string_view schema;
  std::string_view field;
  void (*check)(const Json& node, const std::string& pointer, Walk& walk);
};
const LooseNested LOOSE_NESTED[] = {
    {"AuthorizeResponse", "id_tag_info", &check_composite<IdTagInfo>},
    {"StartTransactionResponse", "id_tag_info", &check_composite<IdTagInfo>},
    {"StopTransactionResponse", "id_tag_info", &check_composite<IdTagInfo>},
    {"MeterValues", "meter_value", &check_composite<MeterValue>},
    {"StopTransaction", "transaction_data", &check_composite<MeterValue>},
    {"SendLocalList", "local_authorization_list", &check_composite<AuthorizationData>},
    {"RemoteStartTransaction", "charging_profile", &check_composite<ChargingProfile>},
    {"SetChargingProfile", "cs_charging_profiles", &check_composite<ChargingProfile>},
    {"GetCompositeScheduleResponse", "charging_schedule", &check_composite<ChargingSchedule>},
    {"GetConfigurationResponse", "configuration_key", &check_composite<KeyValue>},
};

// The composite record that a field's type holds, and whether in a list.
template <class T>
struct NestedRecord {
  using type = void;
  static constexpr bool list = false;
};
template <class T>
struct NestedRecord<std::optional<T>> : NestedRecord<T> {};
template <class R>
struct NestedRecord<Nested<R>> {
  using type = R;
  static constexpr bool list = false;
};
template <class R>
struct NestedRecord<std::vector<Nested<R>>> {
  using type = R;
  static constexpr bool list = true;
};

template <class FieldT>
void check_field(const FieldT& field, const Json& node, const std::string& pointer,
                 std::string_view owner, Walk& walk) {
  const std::string key = payload_key(field.name);
  const std::string where = walk.schema + pointer + " " + std::string(field.name);
  const Json required = node.value("required", Json::array());
  const bool on_wire = std::ranges::find(required, Json(key)) != required.end();
  if (field.presence == Presence::required && !on_wire) {
    walk.not_on_wire.insert(std::string(owner) + "." + std::string(field.name));
  }
  if (on_wire) {  // a member the schema requires is one the record always writes
    EXPECT_TRUE(field.presence == Presence::required || field.presence == Presence::empty_list)
        << where;
  }
  if (!node["properties"].contains(key)) {
    return;  // reported with the property names
  }
  const Json& value = node["properties"][key];
  const bool list = value.value("type", "") == "array";
  const Json& object = list ? value["items"] : value;
  const std::string at = pointer + "/properties/" + key + (list ? "/items" : "");

  using Composite = typename NestedRecord<typename FieldT::Type>::type;
  if constexpr (!std::is_void_v<Composite>) {
    EXPECT_EQ(list, NestedRecord<typename FieldT::Type>::list) << where;
    check_record<Composite>(object, at, Composite::NAME, walk);
  } else {
    for (const LooseNested& loose : LOOSE_NESTED) {
      if (loose.schema == walk.schema && loose.field == field.name) {
        loose.check(object, at, walk);
      }
    }
  }
}

template <VocabularyRecord R>
void check_record(const Json& node, const std::string& pointer, std::string_view owner,
                  Walk& walk) {
  const std::string where = walk.schema + pointer;
  ASSERT_EQ(node.value("type", ""), "object") << where;
  walk.visited.insert(where);
  std::vector<std::string> keys;
  std::apply([&](const auto&... field) { (keys.push_back(payload_key(field.name)), ...); },
             RecordInfo<R>::FIELDS);
  std::vector<std::string> properties;
  for (const auto& [key, value] : node["properties"].items()) {
    properties.push_back(key);
  }
  EXPECT_EQ(properties, keys) << where << " against " << RecordInfo<R>::NAME;
  for (const Json& name : node.value("required", Json::array())) {
    EXPECT_TRUE(std::ranges::find(keys, name.get<std::string>()) != keys.end())
        << where << " requires " << name;
  }
  std::apply([&](const auto&... field) { (check_field(field, node, pointer, owner, walk), ...); },
             RecordInfo<R>::FIELDS);
}

void collect_objects(const Json& node, const std::string& where, std::set<std::string>& out) {
  if (!node.is_object()) {
    return;
  }
  if (node.value("type", Json()) == "object") {
    out.insert(where);
  }
  for (const auto& [key, value] : node.items()) {
    collect_objects(value, where + "/" + key, out);
  }
}

template <class Family>
void walk_family(std::string_view suffix, Walk& walk, std::set<std::string>& objects) {
  testing::for_each_type<typename Family::Types>([&]<class R>() {
    walk.schema = std::string(R::ACTION) + std::string(suffix);
    const Json schema = testing::read_schema(walk.schema);
    collect_objects(schema, walk.schema, objects);
    check_record<R>(schema, "", walk.schema, walk);
  });
}

TEST(SchemaRecords, EverySchemaCarriesItsRecordsFieldsInOrder) {
  Walk walk;
  std::set<std::string> objects;
  walk_family<call::Family>("", walk, objects);
  walk_family<call_result::Family>("Response", walk, objects);

  // Where a record requires more than the standard, the schema follows the standard.
  EXPECT_EQ(walk.not_on_wire,
            (std::set<std::string>{"SampledValue.context", "LogStatusNotification.request_id",
                                   "SignedFirmwareStatusNotification.request_id"}));

  // Every object of every schema was matched to a record, except the nested objects that have
  // no composite record.
  std::set<std::string> unmatched;
  for (const std::string& object : objects) {
    if (!walk.visited.contains(object)) {
      unmatched.insert(object);
    }
  }
  EXPECT_EQ(unmatched,
            (std::set<std::string>{
                "DeleteCertificate/properties/certificateHashData",
                "GetInstalledCertificateIdsResponse/properties/certificateHashData/items",
                "GetLog/properties/log",
                "SignedUpdateFirmware/properties/firmware",
            }));
}

}  // namespace
}  // namespace dcf::ocpp::v16
