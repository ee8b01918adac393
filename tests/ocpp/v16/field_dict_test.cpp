// Field dictionaries: what goes on the wire once keys are camelCased and absent values dropped,
// and what construction from a received dictionary keeps or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/datatypes.hpp"
#include "ocpp/v16/families.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

using toolbox::Json;

// The payload as the endpoint sends it.
std::string wire(const Json& field_dict) {
  return toolbox::dump_json_compact(remove_nones(snake_to_camel_case(field_dict)));
}

TEST(FieldDict, GoldenPayloads) {
  const MeterValue meter(
      "2026-03-05T07:08:09Z",
      {SampledValue("55", ReadingContext::sample_periodic, std::nullopt, Measurand::soc,
                    std::nullopt, Location::ev, UnitOfMeasure::percent)});
  struct Case {
    const char* what;
    Json field_dict;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {"boot notification, model and vendor only",
       call::BootNotificationPayload("DCF-150", "Faxon").to_field_dict(),
       R"({"chargePointModel":"DCF-150","chargePointVendor":"Faxon"})"},
      {"stop transaction, its three required fields",
       call::StopTransactionPayload(1200, "2026-03-05T07:08:09Z", 17).to_field_dict(),
       R"({"meterStop":1200,"timestamp":"2026-03-05T07:08:09Z","transactionId":17})"},
      {"start transaction without reservation",
       call::StartTransactionPayload(1, "TAG", 0, "2026-03-05T07:08:09Z").to_field_dict(),
       R"({"connectorId":1,"idTag":"TAG","meterStart":0,"timestamp":"2026-03-05T07:08:09Z"})"},
      {"meter values without values", call::MeterValuesPayload(2).to_field_dict(),
       R"({"connectorId":2,"meterValue":[]})"},
      {"meter values with a record, absent fields dropped at depth",
       call::MeterValuesPayload(2, Json::array({meter}), 9).to_field_dict(),
       R"({"connectorId":2,"meterValue":[{"timestamp":"2026-03-05T07:08:09Z","sampledValue":)"
       R"([{"value":"55","context":"Sample.Periodic","measurand":"SoC","location":"EV",)"
       R"("unit":"Percent"}]}],"transactionId":9})"},
      {"status notification with no_error",
       call::StatusNotificationPayload(1, ChargePointErrorCode::no_error,
                                       ChargePointStatus::available)
           .to_field_dict(),
       R"({"connectorId":1,"errorCode":"NoError","status":"Available"})"},
      {"the same status notification from texts",
       call::StatusNotificationPayload(1, "NoError", "Available").to_field_dict(),
       R"({"connectorId":1,"errorCode":"NoError","status":"Available"})"},
      {"security event, tech_info absent",
       call::SecurityEventNotificationPayload("StartupOfTheDevice", "2026-03-05T07:08:09Z",
                                              std::nullopt)
           .to_field_dict(),
       R"({"type":"StartupOfTheDevice","timestamp":"2026-03-05T07:08:09Z"})"},
      {"heartbeat", call::HeartbeatPayload().to_field_dict(), "{}"},
      {"get configuration, keys absent", call::GetConfigurationPayload().to_field_dict(), "{}"},
      {"get configuration, empty key list",
       call::GetConfigurationPayload(Json::array()).to_field_dict(), R"({"key":[]})"},
      {"get configuration answer, neither list",
       call_result::GetConfigurationPayload().to_field_dict(), "{}"},
      {"get configuration answer, unknown keys empty",
       call_result::GetConfigurationPayload(std::nullopt, Json::array()).to_field_dict(),
       R"({"unknownKey":[]})"},
      {"get configuration answer with key values",
       call_result::GetConfigurationPayload(
           Json::array({KeyValue("HeartbeatInterval", false, "300")}))
           .to_field_dict(),
       R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"}]})"},
      {"composite schedule answer, status only",
       call_result::GetCompositeSchedulePayload(GetCompositeScheduleStatus::rejected)
           .to_field_dict(),
       R"({"status":"Rejected"})"},
      {"get log answer: filename",
       call_result::GetLogPayload(LogStatus::accepted, "log.zip").to_field_dict(),
       R"({"status":"Accepted","filename":"log.zip"})"},
      {"get diagnostics answer: file_name",
       call_result::GetDiagnosticsPayload("diag.zip").to_field_dict(),
       R"({"fileName":"diag.zip"})"},
      {"update firmware answer", call_result::UpdateFirmwarePayload().to_field_dict(), "{}"},
      {"empty text kept", call::DataTransferPayload("Faxon", "", std::nullopt).to_field_dict(),
       R"({"vendorId":"Faxon","messageId":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire(c.field_dict), c.payload) << c.what;
  }
}

TEST(FieldDict, FieldDictionaryKeepsAbsentFieldsAsNull) {
  const auto dict = call::BootNotificationPayload("M", "V").to_field_dict();
  EXPECT_EQ(toolbox::dump_json_compact(dict),
            R"({"charge_point_model":"M","charge_point_vendor":"V",)"
            R"("charge_box_serial_number":null,"charge_point_serial_number":null,)"
            R"("firmware_version":null,"iccid":null,"imsi":null,"meter_serial_number":null,)"
            R"("meter_type":null})");
  const ChargingProfile profile(
      3, 1, ChargingProfilePurposeType::tx_default_profile, ChargingProfileKindType::absolute,
      ChargingSchedule(ChargingRateUnitType::watts, {ChargingSchedulePeriod(0, 11000)}));
  EXPECT_EQ(toolbox::dump_json_compact(profile.to_field_dict()),
            R"({"charging_profile_id":3,"stack_level":1,"charging_profile_purpose":)"
            R"("TxDefaultProfile","charging_profile_kind":"Absolute","charging_schedule":)"
            R"({"charging_rate_unit":"W","charging_schedule_period":[{"start_period":0,)"
            R"("limit":11000.0,"number_phases":null}],"duration":null,"start_schedule":null,)"
            R"("min_charging_rate":null},"transaction_id":null,"recurrency_kind":null,)"
            R"("valid_from":null,"valid_to":null})");
}

TEST(FieldDict, ReceivedAnswersKeepTheirValues) {
  // A received answer: keys converted, record built by name, values as received.
  const Json payload = camel_to_snake_case(Json::parse(
      R"({"idTagInfo":{"status":"Accepted","expiryDate":"2026-12-31T23:59:59Z","x":1}})"));
  const auto authorize = call_result::AuthorizePayload::from_field_dict(payload);
  EXPECT_EQ(authorize.id_tag_info, Json::parse(R"({"status":"Accepted",)"
                                               R"("expiry_date":"2026-12-31T23:59:59Z","x":1})"));

  const auto boot = call_result::BootNotificationPayload::from_field_dict(
      {{"current_time", "2026-03-05T07:08:09.123+01:00"},
       {"interval", 300},
       {"status", "Accepted"}});
  EXPECT_EQ(boot.current_time, "2026-03-05T07:08:09.123+01:00");
  EXPECT_TRUE(boot.status == RegistrationStatus::accepted);
  EXPECT_TRUE(boot.status == "Accepted");
  EXPECT_FALSE(boot.status.member().has_value());

  // An integer written as a real with an integral value reads as that integer.
  EXPECT_EQ(call::UnlockConnectorPayload::from_field_dict({{"connector_id", 2.0}}).connector_id, 2);

  EXPECT_FALSE(
      call_result::StopTransactionPayload::from_field_dict(Json::object()).id_tag_info.has_value());
  EXPECT_TRUE(call_result::DataTransferPayload::from_field_dict({{"status", "Accepted"}}).data ==
              std::nullopt);

  // Composite records rebuilt from a received object: nested objects stay objects, texts stay
  // texts even where no member carries them.
  const auto entry = AuthorizationData::from_field_dict(
      {{"id_tag", "T"}, {"id_tag_info", {{"status", "Accepted"}}}});
  ASSERT_TRUE(entry.id_tag_info.has_value());
  ASSERT_NE(entry.id_tag_info->received(), nullptr);
  EXPECT_EQ(*entry.id_tag_info->received(), Json({{"status", "Accepted"}}));
  EXPECT_NE(entry, AuthorizationData("T", IdTagInfo(AuthorizationStatus::accepted)));
  EXPECT_FALSE(AuthorizationData::from_field_dict({{"id_tag", "T"}, {"id_tag_info", nullptr}})
                   .id_tag_info.has_value());

  const auto info = IdTagInfo::from_field_dict({{"status", "Suspended"}});
  for (AuthorizationStatus member : enum_members<AuthorizationStatus>()) {
    EXPECT_FALSE(info.status == member);
  }
  const auto schedule = ChargingSchedule::from_field_dict(
      {{"charging_rate_unit", "A"}, {"charging_schedule_period", Json::array()}});
  EXPECT_TRUE(schedule.charging_schedule_period.empty());
  EXPECT_TRUE(schedule.charging_rate_unit == ChargingRateUnitType::amps);
}

TEST(FieldDict, RefusalsNameTheRecordAndTheField) {
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an extra entry",
       [] {
         call::BootNotificationPayload::from_field_dict(
             {{"charge_point_model", "M"}, {"charge_point_vendor", "V"}, {"colour", "red"}});
       },
       "BootNotificationPayload got an unexpected field 'colour'"},
      {"an extra entry is reported before a missing one",
       [] {
         call::BootNotificationPayload::from_field_dict({{"colour", "red"}});
       },
       "BootNotificationPayload got an unexpected field 'colour'"},
      {"a missing required entry",
       [] {
         call::BootNotificationPayload::from_field_dict({{"charge_point_model", "M"}});
       },
       "BootNotificationPayload is missing the required field 'charge_point_vendor'"},
      {"a signed firmware status answer with an entry",
       [] {
         call_result::SignedFirmwareStatusNotificationPayload::from_field_dict(
             {{"status", "Accepted"}});
       },
       "SignedFirmwareStatusNotificationPayload got an unexpected field 'status'"},
      {"a start transaction answer without id tag information",
       [] {
         call_result::StartTransactionPayload::from_field_dict({{"transaction_id", 1}});
       },
       "StartTransactionPayload is missing the required field 'id_tag_info'"},
      {"an authorisation list entry without id tag information",
       [] {
         AuthorizationData::from_field_dict({{"id_tag", "T"}});
       },
       "AuthorizationData is missing the required field 'id_tag_info'"},
      {"a security event without tech_info",
       [] {
         call::SecurityEventNotificationPayload::from_field_dict(
             {{"type", "T"}, {"timestamp", "TS"}});
       },
       "SecurityEventNotificationPayload is missing the required field 'tech_info'"},
      {"no object", [] { call_result::HeartbeatPayload::from_field_dict(Json::array()); },
       "HeartbeatPayload is built from a JSON object, not a JSON array"},
      {"a text for an integer",
       [] {
         call::UnlockConnectorPayload::from_field_dict({{"connector_id", "1"}});
       },
       "UnlockConnectorPayload: field 'connector_id' takes an integer, not a JSON string"},
      {"a real for an integer",
       [] {
         call::UnlockConnectorPayload::from_field_dict({{"connector_id", 1.5}});
       },
       "UnlockConnectorPayload: field 'connector_id' takes an integer, not a JSON number"},
      {"a number for a text",
       [] {
         call::AuthorizePayload::from_field_dict({{"id_tag", 5}});
       },
       "AuthorizePayload: field 'id_tag' takes a text, not a JSON number"},
      {"a number for a member",
       [] {
         call_result::ResetPayload::from_field_dict({{"status", 1}});
       },
       "ResetPayload: field 'status' takes a text, not a JSON number"},
      {"null for a required field",
       [] {
         call_result::ResetPayload::from_field_dict({{"status", nullptr}});
       },
       "ResetPayload: field 'status' takes a text, not a JSON null"},
      {"an object for a list of records",
       [] {
         MeterValue::from_field_dict({{"timestamp", "T"}, {"sampled_value", Json::object()}});
       },
       "MeterValue: field 'sampled_value' takes a list, not a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.what << ": built";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16
