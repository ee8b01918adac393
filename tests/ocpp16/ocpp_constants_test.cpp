/*
 * Holds the OCPP 1.6 constants and their lookup functions to expectations written out here, so
 * that a changed, moved, added or dropped table entry fails a test. The tables are compared as
 * ordered lists. The keys named by the rule and range lists are also looked up with key_default,
 * which ties those lists to the one key table. The later tests turn instants into stamps and
 * stamps into instants, under several time zones and around the ends of the 32-bit and 64-bit
 * ranges.
 */
#include "ocpp16/ocpp_constants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/scoped_tz.hpp"

namespace dcf::ocpp16 {
namespace {

using namespace std::chrono;

// The key arrays differ in length and therefore in type. Copied into vectors of strings they share
// one type, so they fit the same field of Case and compare directly with a braced list.
template <std::size_t N>
std::vector<std::string> as_list(const std::array<std::string_view, N>& keys) {
  // The braces select the constructor that takes two iterators, because an iterator does not
  // convert to a string. That constructor builds each string explicitly, which a string_view
  // needs.
  return {keys.begin(), keys.end()};
}

// The key table as the configuration-key table gives it: name, default, in order.
const std::vector<std::pair<std::string, std::string>> KEY_TABLE = {
    {"AllowOfflineTxForUnknownId", "false"},
    {"AuthorizationCacheEnabled", "true"},
    {"AuthorizeRemoteTxRequests", "false"},
    {"BlinkRepeat", "0"},
    {"ClockAlignedDataInterval", "0"},
    {"ConnectionTimeOut", "60"},
    {"ConnectorPhaseRotation", "0.Unknown,1.Unknown,2.Unknown,3.Unknown"},
    {"ConnectorPhaseRotationMaxLength", "10"},
    {"GetConfigurationMaxKeys", ""},
    {"HeartbeatInterval", "60"},
    {"LightIntensity", "100"},
    {"LocalAuthorizeOffline", "true"},
    {"LocalPreAuthorize", "true"},
    {"MaxEnergyOnInvalidId", "0"},
    {"MeterValuesAlignedData", "Energy.Active.Import.Register"},
    {"MeterValuesAlignedDataMaxLength", "10"},
    {"MeterValuesSampledData", "Energy.Active.Import.Register"},
    {"MeterValuesSampledDataMaxLength", "10"},
    {"MeterValueSampleInterval", "60"},
    {"MinimumStatusDuration", "5"},
    {"NumberOfConnectors", ""},
    {"ResetRetries", "3"},
    {"StopTransactionOnEVSideDisconnect", "true"},
    {"StopTransactionOnInvalidId", "false"},
    {"StopTxnAlignedData", "Energy.Active.Import.Register"},
    {"StopTxnAlignedDataMaxLength", "10"},
    {"StopTxnSampledData", "Energy.Active.Import.Register"},
    {"StopTxnSampledDataMaxLength", "10"},
    {"SupportedFeatureProfiles", ""},
    {"SupportedFeatureProfilesMaxLength", ""},
    {"TransactionMessageAttempts", "3"},
    {"TransactionMessageRetryInterval", "10"},
    {"UnlockConnectorOnEVSideDisconnect", "true"},
    {"WebSocketPingInterval", "20"},
    {"LocalAuthListEnabled", "true"},
    {"LocalAuthListMaxLength", ""},
    {"SendLocalListMaxLength", ""},
    {"ReserveConnectorZeroSupported", "false"},
    {"ChargeProfileMaxStackLevel", ""},
    {"ChargingScheduleAllowedChargingRateUnit", ""},
    {"ChargingScheduleMaxPeriods", ""},
    {"ConnectorSwitch3to1PhaseSupported", ""},
    {"MaxChargingProfilesInstalled", ""},
    {"URL", ""},
    {"ID", ""},
    {"AuthorizationKey", ""},
    {"OcppFreeMode", "false"},
    {"OcppFreeModeConnector1", ""},
    {"OcppFreeModeConnector2", ""},
    {"OcppFreeModeConnectorMaxLength", "20"},
    {"MaxEVCurrentOffered", ""},
    {"AutoCharge", "false"},
    {"AutoChargePrefix", "VID:"},
};

TEST(OcppConstants, KeyTableHoldsEveryKeyOnceWithItsDefault) {
  // KEY_TABLE has 53 rows. A new key needs its row there, at the same position as in the constant,
  // and this count raised with it.
  ASSERT_EQ(OCPP_REQUIRED_KW.size(), 53u);
  std::vector<std::pair<std::string, std::string>> table;
  std::set<std::string_view> seen;
  for (const KeyDefault& entry : OCPP_REQUIRED_KW) {
    table.emplace_back(entry.key, entry.default_value);
    // The second member of the insert result is false when the key is already in the set. This
    // names the repeated key itself, where the comparison after the loop would just show two lists
    // that differ.
    EXPECT_TRUE(seen.insert(entry.key).second) << entry.key << " is in the table twice";
  }
  EXPECT_EQ(table, KEY_TABLE);
  EXPECT_EQ(key_default("AutoChargePrefix"), "VID:");
  EXPECT_EQ(key_default("URL"), "");
  // A key outside the table gives nullopt. The tests below rely on this when they use has_value()
  // to ask whether a key is in the table.
  EXPECT_EQ(key_default("NoSuchKey"), std::nullopt);
}

// Order counts in these lists as it does in the key table, since vectors are compared element by
// element.
TEST(OcppConstants, RuleListsAreExactAndNameOnlyKeysOfTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> actual;
    std::vector<std::string> expected;
  };
  // The lists overlap on purpose of the data, so a key can be under several rules. The five keys
  // of OVERRIDE_KW are also in READ_ONLY_KW, each of the five in CHECK_MAX_LENGTH_KW has its
  // "MaxLength" partner in OVERRIDE_KW, and ReserveConnectorZeroSupported is both read-only and
  // boolean. Renaming a key therefore means changing several rows here.
  const std::vector<Case> cases = {
      {"REBOOT_REQUIRED_KW",
       as_list(REBOOT_REQUIRED_KW),
       {"UnlockConnectorOnEVSideDisconnect", "WebSocketPingInterval", "URL", "ID"}},
      {"READ_ONLY_KW",
       as_list(READ_ONLY_KW),
       {"ConnectorPhaseRotationMaxLength", "GetConfigurationMaxKeys",
        "MeterValuesAlignedDataMaxLength", "MeterValuesSampledDataMaxLength", "NumberOfConnectors",
        "StopTxnAlignedDataMaxLength", "StopTxnSampledDataMaxLength", "SupportedFeatureProfiles",
        "SupportedFeatureProfilesMaxLength", "LocalAuthListMaxLength", "SendLocalListMaxLength",
        "ReserveConnectorZeroSupported", "ChargeProfileMaxStackLevel",
        "ChargingScheduleAllowedChargingRateUnit", "ChargingScheduleMaxPeriods",
        "ConnectorSwitch3to1PhaseSupported", "MaxChargingProfilesInstalled"}},
      {"WRITE_ONLY_KW",
       as_list(WRITE_ONLY_KW),
       {"AuthorizationKey", "StopTransactionOnEVSideDisconnect"}},
      {"OVERRIDE_KW",
       as_list(OVERRIDE_KW),
       {"ConnectorPhaseRotationMaxLength", "MeterValuesAlignedDataMaxLength",
        "MeterValuesSampledDataMaxLength", "StopTxnAlignedDataMaxLength",
        "StopTxnSampledDataMaxLength"}},
      {"CHECK_MAX_LENGTH_KW",
       as_list(CHECK_MAX_LENGTH_KW),
       {"ConnectorPhaseRotation", "StopTxnAlignedData", "StopTxnSampledData",
        "MeterValuesAlignedData", "MeterValuesSampledData"}},
      {"BOOLEAN_VALIDATION_KW",
       as_list(BOOLEAN_VALIDATION_KW),
       {"AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests",
        "LocalAuthorizeOffline", "LocalPreAuthorize", "StopTransactionOnEVSideDisconnect",
        "StopTransactionOnInvalidId", "UnlockConnectorOnEVSideDisconnect", "LocalAuthListEnabled",
        "ReserveConnectorZeroSupported", "OcppFreeMode", "AutoCharge"}},
      {"MEASURAND_VALIDATION_KW",
       as_list(MEASURAND_VALIDATION_KW),
       {"MeterValuesAlignedData", "MeterValuesSampledData", "StopTxnAlignedData",
        "StopTxnSampledData"}},
      {"BLACKLIST_KW", as_list(BLACKLIST_KW), {"AuthorizationKey"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
    for (const std::string& key : c.actual) {
      // Catches what the comparison cannot: a key misspelt alike in the constant and in the
      // expectation is equal there, but has no entry in the key table.
      EXPECT_TRUE(key_default(key).has_value()) << c.name << " names " << key;
    }
  }
}

TEST(OcppConstants, RangesAreExactAndRangedKeysAreInTheTable) {
  struct Range {
    std::string key;
    std::int64_t lower;
    std::int64_t upper;
    // Compares member by member. The vector comparison at the end needs it, and it makes a changed
    // bound fail just as a changed key does.
    bool operator==(const Range&) const = default;
  };
  // Bounds are whole numbers, while the defaults in KEY_TABLE are texts. The default of
  // LightIntensity, "100", sits exactly on its upper bound, so lowering that bound would leave the
  // default outside its own range.
  const std::vector<Range> expected = {
      {"BlinkRepeat", 0, 5},
      {"ClockAlignedDataInterval", 0, 86400},
      {"ConnectionTimeOut", 0, 600},
      {"HeartbeatInterval", 0, 86400},
      {"LightIntensity", 0, 100},
      {"MaxEnergyOnInvalidId", 0, 30000},
      {"MeterValueSampleInterval", 0, 86400},
      {"MinimumStatusDuration", 0, 86400},
      {"ResetRetries", 0, 30},
      {"TransactionMessageAttempts", 0, 30},
      {"TransactionMessageRetryInterval", 0, 86400},
      {"WebSocketPingInterval", 0, 86400},
  };
  std::vector<Range> actual;
  for (const KeyRange& r : RANGED_VALIDATION_KW) {
    actual.push_back({std::string(r.key), r.lower, r.upper});
    EXPECT_TRUE(key_default(r.key).has_value()) << r.key;
  }
  EXPECT_EQ(actual, expected);
  // key_range answers with a pointer, null for a key without a range. WebSocketPingInterval has a
  // range and is in REBOOT_REQUIRED_KW as well, so finding a key under one rule says nothing about
  // the others. AuthorizationKey shows the null case for a key that is in the table.
  ASSERT_NE(key_range("WebSocketPingInterval"), nullptr);
  EXPECT_TRUE(key_in(REBOOT_REQUIRED_KW, "WebSocketPingInterval"));
  EXPECT_EQ(key_range("AuthorizationKey"), nullptr);
}

TEST(OcppConstants, ScalarValues) {
  // This number is separate from the HeartbeatInterval key, whose default in KEY_TABLE is "60";
  // changing one does not change the other.
  EXPECT_EQ(DEFAULT_HEARTBEAT_INTERVAL, 600);
  EXPECT_EQ(SLEEP_TIME_WEBSOCKET_CONNECTION, 1);
  EXPECT_EQ(PROCESS_REQUEST_RETRIES, 16);
  EXPECT_EQ(REQUEST_TTL, 300);
  EXPECT_EQ(CLOCK_ALIGNED_GRANULARITY, 30);
  EXPECT_EQ(CONNECTOR_STATUS_CHECK_TIME, 2);
  EXPECT_EQ(AUTH_MAX_TAGS, 200);
  EXPECT_EQ(FAULTED_STATE_THRESHOLD, 10);
  // The "Z" is a literal character of the format and not a conversion, so the text claims UTC
  // whatever time is put into it. The conversion before it has to produce UTC fields, which the
  // time zone test below checks.
  EXPECT_EQ(TIME_FORMAT, "%Y-%m-%dT%H:%M:%SZ");
  EXPECT_EQ(REDIS_PERSISTENT_SOCK, "/var/run/redis/persistent/redis-server.sock");
  EXPECT_EQ(REDIS_BROADCAST_CHANNEL, "OCPP:BROADCAST");
}

TEST(OcppConstants, EveryMeasurandHasItsUnit) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Current.Export", "A"},
      {"Current.Import", "A"},
      {"Current.Offered", "A"},
      {"Energy.Active.Export.Register", "Wh"},
      {"Energy.Active.Import.Register", "Wh"},
      {"Energy.Reactive.Export.Register", "varh"},
      {"Energy.Reactive.Import.Register", "varh"},
      {"Energy.Active.Export.Interval", "Wh"},
      {"Energy.Active.Import.Interval", "Wh"},
      {"Energy.Reactive.Export.Interval", "varh"},
      {"Energy.Reactive.Import.Interval", "varh"},
      {"Frequency", "Hertz"},
      {"Power.Active.Export", "W"},
      {"Power.Active.Import", "W"},
      {"Power.Factor", "W"},
      {"Power.Offered", "W"},
      {"Power.Reactive.Export", "var"},
      {"Power.Reactive.Import", "var"},
      {"RPM", "Hertz"},
      {"SoC", "Percent"},
      {"Temperature", "Celsius"},
      {"Voltage", "V"},
  };
  std::vector<std::pair<std::string, std::string>> actual;
  // Both enum values are turned into their wire text first, so this checks the spelling that is
  // sent as well as the pairing and the order of the map.
  for (const MeasurandUnit& entry : UNIT_OF_MEASURE_MAP) {
    actual.emplace_back(wire_text(entry.measurand), wire_text(entry.unit));
  }
  EXPECT_EQ(actual, expected);
  // This loop runs over the enum instead of the map and checks the lookup function. A member added
  // to Measurand needs its row in expected, because the row is found here by the member's wire
  // text.
  for (const Measurand m : ocpp::v16::enum_members<Measurand>()) {
    EXPECT_EQ(wire_text(unit_of_measure(m)),
              std::find_if(expected.begin(), expected.end(), [&](const auto& row) {
                return row.first == wire_text(m);
              })->second);
  }
}

// family_of goes by the full payload name: "Heartbeat" without its suffix belongs to no family. A
// name found in both families has to resolve to one of them, and the request wins.
TEST(OcppConstants, OutboundCallTypeResolvesNamesToTheirFamily) {
  EXPECT_EQ(OutboundCallType::REQUESTS.size(), 13u);
  EXPECT_EQ(OutboundCallType::RESPONSES.size(), 26u);
  EXPECT_EQ(OutboundCallType::family_of("StopTransactionPayload"), PayloadFamilyKind::request);
  EXPECT_EQ(OutboundCallType::family_of("ResetPayload"), PayloadFamilyKind::response);
  // The one name of both families is the request.
  EXPECT_EQ(OutboundCallType::family_of("SignedFirmwareStatusNotificationPayload"),
            PayloadFamilyKind::request);
  EXPECT_EQ(OutboundCallType::family_of("DataTransferPayload"), std::nullopt);
  EXPECT_EQ(OutboundCallType::family_of("Heartbeat"), std::nullopt);
}

TEST(OcppConstants, TimeStampsAreUtcWhateverTheZone) {
  // Built from calendar parts on sys_days, the instant is UTC by definition and does not depend on
  // the zone set below. The 999 milliseconds show that a stamp cuts the fraction off: rounding
  // would give 07:08:10.
  const system_clock::time_point instant =
      sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
  // In these POSIX zone strings a positive offset lies west of Greenwich. Local time for the
  // instant would be 16:08:09 under JST-9, 08:08:09 under CET-1, and 23:08:09 on March 4 under
  // PST8PDT, so a conversion through local time would show in the hour and even in the day.
  for (const char* tz : {"UTC0", "JST-9", "PST8PDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    const testing::ScopedTz zone(tz);
    EXPECT_EQ(format_time(instant), "2024-03-05T07:08:09Z") << tz;
    platform::ManualClock clock(duration<double>(instant.time_since_epoch()).count(), 1000.0);
    // utc_now_text takes its time from the clock installed here. It is declared after the manual
    // clock and so is destroyed before it, which keeps the installed clock alive for as long as it
    // is in use.
    const platform::ScopedClock use(clock);
    EXPECT_EQ(utc_now_text(), "2024-03-05T07:08:09Z") << tz;
  }
}

// Past 2038-01-19, where a 32-bit time_t ends, a stamp still names its own date.
TEST(OcppConstants, TimeStampsBeyond2038NameTheirOwnDate) {
  // This is second 2147483648, or 2 to the power of 31: one more than a signed 32-bit count can
  // hold.
  EXPECT_EQ(format_time(sys_days{year{2038} / January / 19} + hours{3} + minutes{14} + seconds{8}),
            "2038-01-19T03:14:08Z");
  EXPECT_EQ(format_time(sys_days{year{2099} / December / 31} + hours{23} + minutes{59}),
            "2099-12-31T23:59:00Z");
}

// The instant a stamp names, on every ABI the same: past 2038 too, and nothing made up for a
// stamp that no clock instant holds.
TEST(OcppConstants, TimeStampsAreReadOnTheProgramsOwnCalendar) {
  // An empty seconds value means that parse_time has to refuse the text. The rows step over the
  // limits one second at a time: -1 and 0 around the epoch, 2147483647 and 2147483648 around the
  // signed 32-bit end. A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds,
  // so 23:47:16 still fits and 23:47:17 does not.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2024-03-05T07:08:09Z", 1709622489},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2038-01-19T03:14:07Z", 2147483647},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"2106-02-07T06:28:16Z", 4294967296},
      {"2262-04-11T23:47:16Z", 9223372036},
      {"2262-04-11T23:47:17Z", std::nullopt},  // beyond a system_clock time point
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2038-01-19T03:14:08", std::nullopt},  // no "Z"
      {"2038-01-19T03:14:08Z ", std::nullopt},
      {"2038-01-19 03:14:08Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto instant = parse_time(c.text);
    // Fatal, because the lines below dereference the instant whenever the row has a number; going
    // on after a mismatch could read an empty optional.
    ASSERT_EQ(instant.has_value(), c.seconds.has_value()) << c.text;
    if (c.seconds) {
      EXPECT_EQ(duration_cast<seconds>(instant->time_since_epoch()).count(), *c.seconds) << c.text;
      // Formatting the parsed instant has to give the same text again, for the row before 1970
      // too, so reader and writer agree on one calendar.
      EXPECT_EQ(format_time(*instant), c.text);
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp16
