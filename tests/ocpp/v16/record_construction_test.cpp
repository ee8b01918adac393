// Building records: what the compiler refuses, what construction checks (KeyValue alone), and the
// text forms of records holding members or received texts.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "ocpp/v16/datatypes.hpp"
#include "ocpp/v16/families.hpp"
#include "record_samples.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

// --- what does not compile -------------------------------------------------------------------

template <class F, class... A>
concept BracedFrom = requires(A&&... a) {
  F{std::forward<A>(a)...};
};

template <class F>
concept BootNotificationWithoutVendor = requires {
  F{.charge_point_model = std::string("m")};
};
template <class F>
concept BootNotificationWithBoth = requires {
  F{.charge_point_model = std::string("m"), .charge_point_vendor = std::string("v")};
};
template <class F>
concept SecurityEventWithoutTechInfo = requires {
  F{.type = std::string("t"), .timestamp = std::string("ts")};
};
template <class F>
concept SecurityEventWithAbsentTechInfo = requires {
  F{.type = std::string("t"), .timestamp = std::string("ts"), .tech_info = std::nullopt};
};
template <class F>
concept AuthorizationDataWithoutInfo = requires {
  F{.id_tag = std::string("tag")};
};
template <class F>
concept AuthorizationDataWithAbsentInfo = requires {
  F{.id_tag = std::string("tag"), .id_tag_info = std::nullopt};
};

static_assert(!BootNotificationWithoutVendor<call::BootNotificationPayload::Fields>);
static_assert(BootNotificationWithBoth<call::BootNotificationPayload::Fields>);
static_assert(!std::is_constructible_v<call::BootNotificationPayload, std::string>);
static_assert(std::is_constructible_v<call::BootNotificationPayload, std::string, std::string>);
static_assert(!SecurityEventWithoutTechInfo<call::SecurityEventNotificationPayload::Fields>);
static_assert(SecurityEventWithAbsentTechInfo<call::SecurityEventNotificationPayload::Fields>);
static_assert(
    !std::is_constructible_v<call::SecurityEventNotificationPayload, std::string, std::string>);
static_assert(!AuthorizationDataWithoutInfo<AuthorizationData::Fields>);
static_assert(AuthorizationDataWithAbsentInfo<AuthorizationData::Fields>);
static_assert(!std::is_constructible_v<AuthorizationData, std::string>);

// Records without fields take no value.
template <class R>
constexpr bool takes_no_value =
    std::is_default_constructible_v<R> && !std::is_constructible_v<R, int> &&
    !std::is_constructible_v<R, const char*> && !std::is_constructible_v<R, Json> &&
    !BracedFrom<R, int>;
static_assert(takes_no_value<call::HeartbeatPayload>);
static_assert(takes_no_value<call::ClearCachePayload>);
static_assert(takes_no_value<call::GetLocalListVersionPayload>);
static_assert(takes_no_value<call_result::UpdateFirmwarePayload>);

// For every record: the fields without default, one fewer than needed, fail both forms of
// construction; all of them are enough.
template <class R, std::size_t... I>
constexpr bool needs_exactly_leading(std::index_sequence<I...>) {
  using Fields = typename R::Fields;
  constexpr auto& fields = RecordInfo<R>::FIELDS;
  using Types = std::tuple<typename std::remove_cvref_t<decltype(std::get<I>(fields))>::Type...>;
  constexpr std::size_t n = sizeof...(I);
  const bool enough = std::is_constructible_v<R, std::tuple_element_t<I, Types>...> &&
                      BracedFrom<Fields, std::tuple_element_t<I, Types>...>;
  if constexpr (n == 0) {
    return enough;
  } else {
    return enough && ![]<std::size_t... J>(std::index_sequence<J...>) {
      return std::is_constructible_v<R, std::tuple_element_t<J, Types>...> ||
             BracedFrom<Fields, std::tuple_element_t<J, Types>...>;
    }
    (std::make_index_sequence<n - 1>{});
  }
}

template <class R>
constexpr std::size_t fields_without_default() {
  std::size_t count = 0;
  std::apply(
      [&](const auto&... field) {
        ((count += field.presence == Presence::required || field.presence == Presence::given), ...);
      },
      RecordInfo<R>::FIELDS);
  return count;
}

template <class List>
constexpr bool every_required_field_is_needed() {
  bool ok = true;
  testing::for_each_type<List>([&]<class R>() {
    if constexpr (std::tuple_size_v < std::remove_cvref_t < decltype(RecordInfo<R>::FIELDS) >>> 0) {
      ok = ok && needs_exactly_leading<R>(std::make_index_sequence<fields_without_default<R>()>{});
    }
  });
  return ok;
}
static_assert(every_required_field_is_needed<CompositeRecords>());
static_assert(every_required_field_is_needed<call::Family::Types>());
static_assert(every_required_field_is_needed<call_result::Family::Types>());

// --- construction ------------------------------------------------------------------------------

TEST(RecordConstruction, ByPositionAndByNameGiveEqualRecords) {
  const call::ReserveNowPayload by_position(1, "2026-01-01T00:00:00Z", "tag", 42);
  EXPECT_EQ(by_position.connector_id, 1);
  EXPECT_EQ(by_position.expiry_date, "2026-01-01T00:00:00Z");
  EXPECT_EQ(by_position.id_tag, "tag");
  EXPECT_EQ(by_position.reservation_id, 42);
  EXPECT_FALSE(by_position.parent_id_tag.has_value());
  EXPECT_EQ(by_position, call::ReserveNowPayload({.connector_id = 1,
                                                  .expiry_date = "2026-01-01T00:00:00Z",
                                                  .id_tag = "tag",
                                                  .reservation_id = 42}));

  // The schedule is the fifth value of a charging profile; the optional fields follow it.
  const ChargingSchedule schedule(ChargingRateUnitType::amps, {});
  EXPECT_TRUE(schedule.charging_schedule_period.empty());
  const ChargingProfile profile(1, 0, ChargingProfilePurposeType::tx_profile,
                                ChargingProfileKindType::relative, schedule, 5);
  ASSERT_NE(profile.charging_schedule.record(), nullptr);
  EXPECT_EQ(*profile.charging_schedule.record(), schedule);
  EXPECT_EQ(profile.transaction_id, 5);
  EXPECT_FALSE(profile.recurrency_kind.has_value());

  const SampledValue sampled({.value = "12", .context = ReadingContext::sample_periodic});
  EXPECT_FALSE(sampled.format || sampled.measurand || sampled.phase || sampled.location ||
               sampled.unit);

  EXPECT_EQ(call::ClearChargingProfilePayload(),
            call::ClearChargingProfilePayload(call::ClearChargingProfilePayload::Fields{}));
  EXPECT_EQ(ChargingSchedulePeriod(0, 16.0), ChargingSchedulePeriod(0, 16.0));
  EXPECT_NE(ChargingSchedulePeriod(0, 16.0), ChargingSchedulePeriod(0, 16.0, 3));
}

TEST(RecordConstruction, AnyJsonValueIsHeldUnchanged) {
  for (const Json& value : {Json("300"), Json(300), Json(true), Json::array({"a", 1}),
                            Json{{"nested", {{"x", nullptr}}}}}) {
    const call::ChangeConfigurationPayload payload("HeartbeatInterval", value);
    EXPECT_EQ(payload.value, value);
    EXPECT_EQ(payload.value.type(), value.type());
  }
  // JSON values compare as values: member order aside, 1 equal to 1.0.
  EXPECT_EQ(call::ChangeConfigurationPayload("K", Json::parse(R"({"a":1,"b":[2]})")),
            call::ChangeConfigurationPayload("K", Json::parse(R"({"b":[2.0],"a":1})")));
  EXPECT_NE(call::ChangeConfigurationPayload("K", Json::parse(R"({"a":1})")),
            call::ChangeConfigurationPayload("K", Json::parse(R"({"a":true})")));
}

TEST(RecordConstruction, KeyValueRefusesOverlongTexts) {
  const std::string e_acute = "\xc3\xa9";
  std::string fifty_accented;
  for (int i = 0; i < 50; ++i) {
    fifty_accented += e_acute;
  }
  struct Case {
    std::string key;
    std::optional<std::string> value;
    const char* error;  // nullptr: built
  };
  const Case cases[] = {
      {std::string(50, 'k'), "v", nullptr},
      {std::string(51, 'k'), "v", "Field key is longer than 50 characters"},
      {fifty_accented, "v", nullptr},  // 100 bytes, 50 characters
      {fifty_accented + e_acute, "v", "Field key is longer than 50 characters"},
      {"k", std::string(500, 'v'), nullptr},
      {"k", std::string(501, 'v'), "Field value is longer than 500 characters"},
      {"", std::string(), nullptr},
      {"k", std::nullopt, nullptr},
      {std::string(51, 'k'), std::string(600, 'v'), "Field key is longer than 50 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    // Every way of building runs the check.
    const auto by_position = [&] { return KeyValue(c.key, false, c.value); };
    const auto by_name = [&] {
      return KeyValue({.key = c.key, .readonly = true, .value = c.value});
    };
    const auto from_dict = [&] {
      return KeyValue::from_field_dict(
          {{"key", c.key}, {"readonly", true}, {"value", c.value ? Json(*c.value) : Json()}});
    };
    for (const auto& build :
         {std::function<KeyValue()>(by_position), std::function<KeyValue()>(by_name),
          std::function<KeyValue()>(from_dict)}) {
      if (c.error == nullptr) {
        EXPECT_NO_THROW(build());
      } else {
        try {
          build();
          ADD_FAILURE() << "built";
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), c.error);
        }
      }
    }
  }
  // A field replaced later is not checked again.
  KeyValue built("k", true);
  built.key = std::string(60, 'k');
  EXPECT_EQ(built.key.size(), 60u);
}

// --- text forms ----------------------------------------------------------------------------

TEST(RecordTextForm, MembersPrintedTextsQuotedAbsentAsNone) {
  EXPECT_EQ(call_result::UpdateFirmwarePayload().repr(), "UpdateFirmwarePayload()");

  const call::StatusNotificationPayload built(1, ChargePointErrorCode::no_error,
                                              ChargePointStatus::charging);
  EXPECT_EQ(built.repr(),
            "StatusNotificationPayload(connector_id=1, error_code=ChargePointErrorCode.no_error, "
            "status=ChargePointStatus.charging, timestamp=None, info=None, vendor_id=None, "
            "vendor_error_code=None)");
  const auto received = call::StatusNotificationPayload::from_field_dict(
      {{"connector_id", 1}, {"error_code", "NoError"}, {"status", "Charging"}, {"info", "it's"}});
  EXPECT_EQ(received.repr(),
            "StatusNotificationPayload(connector_id=1, error_code='NoError', status='Charging', "
            "timestamp=None, info=\"it's\", vendor_id=None, vendor_error_code=None)");

  const MeterValue meter(
      "2026-01-01T00:00:00Z",
      {SampledValue("1.5", ReadingContext::sample_periodic, std::nullopt, Measurand::soc,
                    std::nullopt, Location::ev, UnitOfMeasure::percent)});
  EXPECT_EQ(meter.repr(),
            "MeterValue(timestamp='2026-01-01T00:00:00Z', sampled_value=[SampledValue(value='1.5', "
            "context=ReadingContext.sample_periodic, format=None, measurand=Measurand.soc, "
            "phase=None, location=Location.ev, unit=UnitOfMeasure.percent)])");
  EXPECT_EQ(ChargingSchedulePeriod(0, 16).repr(),
            "ChargingSchedulePeriod(start_period=0, limit=16.0, number_phases=None)");
  EXPECT_EQ(KeyValue("K", true).repr(), "KeyValue(key='K', readonly=True, value=None)");
  const auto entry = AuthorizationData::from_field_dict(
      {{"id_tag", "T"}, {"id_tag_info", {{"status", "Accepted"}}}});
  EXPECT_EQ(entry.repr(), "AuthorizationData(id_tag='T', id_tag_info={'status': 'Accepted'})");
  EXPECT_EQ(call::GetConfigurationPayload(Json::array({"A", "B"})).repr(),
            "GetConfigurationPayload(key=['A', 'B'])");
}

}  // namespace
}  // namespace dcf::ocpp::v16
