// A member is its wire text: equal to it and to same-text members of other enumerations, one map
// key with them, written as it in JSON and formatted texts; the field holder keeps received texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ocpp/v16/enum_value.hpp"
#include "ocpp/v16/enums.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

TEST(EnumEquality, MembersEqualTheirTextsAcrossEnumerations) {
  static_assert(AuthorizationStatus::accepted == "Accepted");
  static_assert("Accepted" == AuthorizationStatus::accepted);
  static_assert(AuthorizationStatus::accepted == RegistrationStatus::accepted);
  static_assert(AuthorizationStatus::accepted != "accepted");
  static_assert(AuthorizationStatus::accepted != RegistrationStatus::rejected);
  static_assert(ChargingRateUnitType::amps == UnitOfMeasure::a);
  static_assert(UnitOfMeasure::w == ChargingRateUnitType::watts);
  static_assert(ReadingContext::other == Reason::other);
  static_assert(DiagnosticsStatus::idle == FirmwareStatus::idle &&
                FirmwareStatus::idle == UploadLogStatus::idle);
  static_assert(ChargePointStatus::faulted == ReservationStatus::faulted);
  static_assert(ConfigurationKey::iso_15118_pnc_enabled == "ISO15118PnCEnabled");
  EXPECT_TRUE(std::string("Accepted") == AuthorizationStatus::accepted);
  EXPECT_FALSE(std::string("accepted") == AuthorizationStatus::accepted);
  // The same member serves both records that share an enumeration.
  EXPECT_EQ(enum_from_text<TriggerMessageStatus>("Accepted"), TriggerMessageStatus::accepted);
}

TEST(EnumEquality, MessageTriggerMembersAreActions) {
  static_assert(MessageTrigger::boot_notification == Action::BootNotification);
  for (MessageTrigger trigger : enum_members<MessageTrigger>()) {
    const auto action = find_by_text<Action>(wire_text(trigger));
    if (trigger == MessageTrigger::sign_charge_point_certificate) {
      EXPECT_FALSE(action.has_value());
    } else {
      ASSERT_TRUE(action.has_value()) << wire_text(trigger);
      EXPECT_TRUE(trigger == *action);
    }
  }
}

TEST(EnumEquality, MemberAndTextAreOneMapKey) {
  // A route map keyed by members, asked with the frame's plain text, and the reverse.
  std::unordered_map<Action, int, TextHash, std::equal_to<>> routes;
  routes.emplace(Action::BootNotification, 1);
  routes.emplace(Action::Heartbeat, 2);
  const std::string received = "BootNotification";
  ASSERT_NE(routes.find(received), routes.end());
  EXPECT_EQ(routes.find(received)->second, 1);
  EXPECT_EQ(routes.find(std::string_view("Heartbeat"))->second, 2);
  EXPECT_EQ(routes.find(MessageTrigger::heartbeat)->second, 2);
  EXPECT_EQ(routes.find("bootnotification"), routes.end());
  EXPECT_EQ(routes.find("SignChargePointCertificate"), routes.end());

  std::unordered_map<std::string, int, TextHash, std::equal_to<>> by_text;
  by_text.emplace("BootNotification", 7);
  EXPECT_EQ(by_text.find(Action::BootNotification)->second, 7);

  // "A", ChargingRateUnitType amps and UnitOfMeasure a: one key.
  std::unordered_set<std::string, TextHash, std::equal_to<>> units{"A"};
  EXPECT_TRUE(units.contains(ChargingRateUnitType::amps));
  EXPECT_TRUE(units.contains(UnitOfMeasure::a));
  EXPECT_FALSE(units.contains(UnitOfMeasure::v));
  EXPECT_EQ(std::hash<ChargingRateUnitType>{}(ChargingRateUnitType::amps),
            std::hash<std::string_view>{}("A"));
  EXPECT_EQ(TextHash{}(UnitOfMeasure::a), TextHash{}(std::string("A")));
}

TEST(EnumEquality, TextFormsAndJson) {
  EXPECT_EQ(fmt::format("{}", Action::Heartbeat), "Heartbeat");
  EXPECT_EQ(fmt::format("[{:>10}]", UnitOfMeasure::kwh), "[       kWh]");
  EXPECT_EQ(to_string(Action::Heartbeat), "Action.Heartbeat");
  EXPECT_EQ(to_string(ChargePointStatus::suspendedevse), "ChargePointStatus.suspended_evse");
  EXPECT_EQ(wire_text(Measurand::energy_active_import_register).size(), 29u);

  const Json with_member = {{"status", RegistrationStatus::accepted}};
  const Json with_text = {{"status", "Accepted"}};
  EXPECT_EQ(with_member, with_text);
  EXPECT_EQ(toolbox::dump_json_compact(with_member), R"({"status":"Accepted"})");
  EXPECT_EQ(Json(ConfigurationKey::iso_15118_pnc_enabled), Json("ISO15118PnCEnabled"));

  EXPECT_EQ(Json("Accepted").get<RegistrationStatus>(), RegistrationStatus::accepted);
  EXPECT_THROW(Json("accepted").get<RegistrationStatus>(), ValueError);
  EXPECT_THROW(Json(0).get<RegistrationStatus>(), TypeError);
}

TEST(EnumValueHolder, KeepsMembersAndReceivedTexts) {
  const EnumValue<RegistrationStatus> built = RegistrationStatus::accepted;
  const EnumValue<RegistrationStatus> received = std::string("Accepted");
  const EnumValue<RegistrationStatus> unknown = "Bogus";

  EXPECT_EQ(built.member(), RegistrationStatus::accepted);
  EXPECT_FALSE(received.member().has_value());  // received texts are never converted
  EXPECT_EQ(received.text(), "Accepted");

  EXPECT_TRUE(built == received);
  EXPECT_TRUE(received == RegistrationStatus::accepted);
  EXPECT_TRUE(RegistrationStatus::accepted == received);
  EXPECT_TRUE(received == AuthorizationStatus::accepted);
  EXPECT_TRUE(received == "Accepted");
  EXPECT_TRUE(received == std::string("Accepted"));
  EXPECT_FALSE(received == "accepted");
  EXPECT_FALSE(received == RegistrationStatus::pending);
  EXPECT_EQ(unknown.text(), "Bogus");
  for (RegistrationStatus member : enum_members<RegistrationStatus>()) {
    EXPECT_FALSE(unknown == member);
  }

  EXPECT_EQ(built.repr(), "RegistrationStatus.accepted");
  EXPECT_EQ(received.repr(), "'Accepted'");
  EXPECT_EQ(EnumValue<Reason>("it's").repr(), "\"it's\"");

  EXPECT_EQ(Json(built), Json("Accepted"));
  EXPECT_EQ(Json(received), Json("Accepted"));

  std::unordered_set<std::string, TextHash, std::equal_to<>> keys{"Accepted"};
  EXPECT_TRUE(keys.contains(built));
  EXPECT_TRUE(keys.contains(received));
  EXPECT_EQ(std::hash<EnumValue<RegistrationStatus>>{}(built),
            std::hash<EnumValue<RegistrationStatus>>{}(received));
}

}  // namespace
}  // namespace dcf::ocpp::v16
