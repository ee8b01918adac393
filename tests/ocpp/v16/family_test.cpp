// The two families: the registries by record name, the response of a request at compile time,
// and every record of the vocabulary through its field dictionary and back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/families.hpp"
#include "record_samples.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

static_assert(std::is_same_v<response_t<call::BootNotificationPayload>,
                             call_result::BootNotificationPayload>);
static_assert(std::is_same_v<response_t<call::HeartbeatPayload>, call_result::HeartbeatPayload>);
static_assert(call::SignedFirmwareStatusNotificationPayload::ACTION ==
              "SignedFirmwareStatusNotification");
static_assert(call::DataTransferPayload::ACTION == call_result::DataTransferPayload::ACTION);

TEST(Families, OneRecordPerActionInEachFamilyUnderTheSameName) {
  ASSERT_EQ(call::Family::ENTRIES.size(), 39u);
  ASSERT_EQ(call_result::Family::ENTRIES.size(), 39u);
  std::set<std::string_view> actions;
  for (const auto& request : call::Family::ENTRIES) {
    EXPECT_EQ(std::string(request.action) + "Payload", request.name);
    actions.insert(request.action);
    const auto* response = call_result::Family::find(request.name);
    ASSERT_NE(response, nullptr) << request.name;
    EXPECT_EQ(response->action, request.action);
  }
  // The actions are exactly the members of Action.
  ASSERT_EQ(actions.size(), enum_members<Action>().size());
  for (Action action : enum_members<Action>()) {
    EXPECT_TRUE(actions.contains(wire_text(action))) << wire_text(action);
  }
  EXPECT_EQ(call::Family::ENTRIES.front().name, "CancelReservationPayload");
  EXPECT_EQ(call::Family::ENTRIES.back().name, "DataTransferPayload");

  EXPECT_EQ(call::Family::find("Heartbeat"), nullptr);  // the exact name only
  EXPECT_EQ(call::Family::find("heartbeatpayload"), nullptr);
  EXPECT_THROW(call::Family::from_field_dict("NoSuchPayload", Json::object()), KeyError);
}

// What the outbound queue does: keep a request as its name and field dictionary, rebuild it.
TEST(Families, RegistryRebuildsAStoredRequest) {
  const call::StartTransactionPayload request(1, "TAG", 1500, "2026-03-05T07:08:09Z", 4);
  const std::string name(request.NAME);
  const std::string stored = toolbox::dump_json(request.to_field_dict());

  const call::Payload rebuilt = call::Family::from_field_dict(name, toolbox::parse_json(stored));
  EXPECT_EQ(payload_name(rebuilt), "StartTransactionPayload");
  EXPECT_EQ(payload_action(rebuilt), "StartTransaction");
  EXPECT_EQ(std::get<call::StartTransactionPayload>(rebuilt), request);
  EXPECT_EQ(to_field_dict(rebuilt), request.to_field_dict());
  EXPECT_EQ(repr(rebuilt), request.repr());

  // The answer to it is found by the same name.
  const call_result::Payload answer = call_result::Family::from_field_dict(
      payload_name(rebuilt), {{"transaction_id", 9}, {"id_tag_info", {{"status", "Accepted"}}}});
  EXPECT_EQ(std::get<call_result::StartTransactionPayload>(answer).transaction_id, 9);
}

struct NoFamily {};

template <VocabularyRecord R, class Family = NoFamily>
void round_trip_every_field_set() {
  SCOPED_TRACE(RecordInfo<R>::NAME);
  const Json full = testing::full_field_dict<R>();
  const R from_texts = R::from_field_dict(full);
  EXPECT_EQ(toolbox::dump_json(from_texts.to_field_dict()), toolbox::dump_json(full));
  if constexpr (!std::is_same_v<Family, NoFamily>) {
    const auto payload = Family::from_field_dict(R::NAME, full);
    EXPECT_EQ(std::get<R>(payload), from_texts);
    EXPECT_EQ(toolbox::dump_json(to_field_dict(payload)), toolbox::dump_json(full));
  }

  // Members where the station builds the record; the dictionary carries their texts, and the
  // record rebuilt from it is equal.
  R with_members = from_texts;
  testing::use_members(with_members);
  const R rebuilt = R::from_field_dict(with_members.to_field_dict());
  EXPECT_EQ(rebuilt, with_members);
  EXPECT_EQ(rebuilt.repr(), from_texts.repr()) << "a rebuilt record holds the texts";
}

TEST(Families, EveryRecordRoundTripsThroughItsFieldDict) {
  testing::for_each_type<call::Family::Types>(
      []<class R>() { round_trip_every_field_set<R, call::Family>(); });
  testing::for_each_type<call_result::Family::Types>(
      []<class R>() { round_trip_every_field_set<R, call_result::Family>(); });
  testing::for_each_type<CompositeRecords>([]<class R>() { round_trip_every_field_set<R>(); });
}

TEST(Families, NestedRecordsComeBackAsReceivedObjects) {
  const MeterValue built("T", {SampledValue("1", ReadingContext::trigger)});
  const MeterValue rebuilt = MeterValue::from_field_dict(built.to_field_dict());
  EXPECT_NE(rebuilt, built);  // the sampled value comes back as an object
  ASSERT_NE(rebuilt.sampled_value.at(0).received(), nullptr);
  EXPECT_EQ(rebuilt.to_field_dict(), built.to_field_dict());
  EXPECT_EQ(MeterValue::from_field_dict(built.to_field_dict()), rebuilt);
}

TEST(Families, EveryWireKeyConvertsBackUnchanged) {
  std::set<std::string> names;
  const auto collect = [&]<class R>() {
    std::apply([&](const auto&... field) { (names.emplace(field.name), ...); },
               RecordInfo<R>::FIELDS);
  };
  testing::for_each_type<call::Family::Types>(collect);
  testing::for_each_type<call_result::Family::Types>(collect);
  testing::for_each_type<CompositeRecords>(collect);
  ASSERT_GT(names.size(), 80u);
  for (const auto& name : names) {
    const Json camel = snake_to_camel_case(Json{{name, 1}});
    const std::string key = camel.begin().key();
    EXPECT_EQ(camel_to_snake_case(camel).begin().key(), name) << key;
    EXPECT_EQ(snake_to_camel_case(camel_to_snake_case(camel)).begin().key(), key);
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16
