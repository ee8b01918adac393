#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/v16/enums.hpp"
#include "redis_utils/unix_socket_path.hpp"

// The fixed values of the OCPP client: intervals and limits, the time-stamp form, the persistent
// server and the car-event channel, the configuration keys with their defaults and rule classes,
// the payloads of the outbound path, and the units and groups of the measurands. Constant data,
// built by the compiler.
namespace dcf::ocpp16 {

using ocpp::v16::Measurand;
using ocpp::v16::UnitOfMeasure;

// --- intervals and limits -----------------------------------------------------------------

// Seconds: the registration interval before the first answer, and in place of an answer's 0.
inline constexpr int DEFAULT_HEARTBEAT_INTERVAL = 600;
// Seconds before the next connection attempt unless the last registration was refused.
inline constexpr int SLEEP_TIME_WEBSOCKET_CONNECTION = 1;
// One-second polls after which a caller waiting for an outbound call's answer gives up.
inline constexpr int PROCESS_REQUEST_RETRIES = 16;
// Seconds for which the uid of a call whose caller gave up is remembered.
inline constexpr int REQUEST_TTL = 300;
// Seconds between two stored clock-aligned samples.
inline constexpr int CLOCK_ALIGNED_GRANULARITY = 30;
// Seconds of pause after each pass of the connector-status loop.
inline constexpr int CONNECTOR_STATUS_CHECK_TIME = 2;
// The most entries of the local authorisation list and of the authorisation cache.
inline constexpr int AUTH_MAX_TAGS = 200;
// The limits of the charging profile store, reported under the SmartCharging keys of the same
// names: stack levels 0 to 8, at most 48 periods a schedule (a day in half hours), at most 16
// profiles on the whole station (a maximum and a default for each connector with room for
// several stacked levels), limits in amperes and in watts. A DC output has no phases to switch.
inline constexpr int CHARGE_PROFILE_MAX_STACK_LEVEL = 8;
inline constexpr int CHARGING_SCHEDULE_MAX_PERIODS = 48;
inline constexpr int MAX_CHARGING_PROFILES_INSTALLED = 16;
inline constexpr std::string_view CHARGING_SCHEDULE_ALLOWED_CHARGING_RATE_UNIT = "Current,Power";
inline constexpr bool CONNECTOR_SWITCH_3TO1_PHASE_SUPPORTED = false;
// Seconds a charger fault must have lasted (more than this) before the connector counts as
// faulted.
inline constexpr int FAULTED_STATE_THRESHOLD = 10;

// --- time stamps --------------------------------------------------------------------------

// The form of every time stamp that the OCPP client writes into its messages and stores: UTC to
// the whole second with a literal "Z", whatever the station's time zone.
inline constexpr std::string_view TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

// `instant` in TIME_FORMAT (the fraction of a second dropped): "2024-03-05T07:08:09Z".
std::string format_time(std::chrono::system_clock::time_point instant);
// The platform clock's present wall time in TIME_FORMAT.
std::string utc_now_text();
// The instant a TIME_FORMAT text names; none for any other text, and for an instant beyond what a
// system_clock time point holds.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);
// The stamp of a charge's end as the meter marked it (`end`, seconds since the epoch) for a
// transaction that began at `start` (TIME_FORMAT): none without a mark, or when the mark does not
// lie between the start's second and `now`.
std::optional<std::string> end_stamp_within(std::optional<double> end, std::string_view start,
                                            std::chrono::system_clock::time_point now);

// --- the persistent server and the car-event channel ---------------------------------------

// Every OCPP store lives on the persistent server; stores take their socket as an argument and
// default to this one.
inline constexpr std::string_view REDIS_PERSISTENT_SOCK =
    redis_utils::UnixSocketPath::persistent_sock;
// The channel of the persistent server on which the charging processes announce cars.
inline constexpr std::string_view REDIS_BROADCAST_CHANNEL = "OCPP:BROADCAST";

// --- configuration keys -------------------------------------------------------------------

struct KeyDefault {
  std::string_view key;
  std::string_view default_value;  // the empty text where the key has no value of its own
};

// Every OCPP configuration key that the charge point keeps, in order, with its default.
inline constexpr std::array<KeyDefault, 53> OCPP_REQUIRED_KW{{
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
}};

// An accepted change is stored at once and answered RebootRequired.
inline constexpr std::array<std::string_view, 4> REBOOT_REQUIRED_KW{
    "UnlockConnectorOnEVSideDisconnect", "WebSocketPingInterval", "URL", "ID"};

// Reported with the read-only flag; a change is refused.
inline constexpr std::array<std::string_view, 17> READ_ONLY_KW{
    "ConnectorPhaseRotationMaxLength",
    "GetConfigurationMaxKeys",
    "MeterValuesAlignedDataMaxLength",
    "MeterValuesSampledDataMaxLength",
    "NumberOfConnectors",
    "StopTxnAlignedDataMaxLength",
    "StopTxnSampledDataMaxLength",
    "SupportedFeatureProfiles",
    "SupportedFeatureProfilesMaxLength",
    "LocalAuthListMaxLength",
    "SendLocalListMaxLength",
    "ReserveConnectorZeroSupported",
    "ChargeProfileMaxStackLevel",
    "ChargingScheduleAllowedChargingRateUnit",
    "ChargingScheduleMaxPeriods",
    "ConnectorSwitch3to1PhaseSupported",
    "MaxChargingProfilesInstalled",
};

// Never reported by GetConfiguration, nor listed among its unknown keys.
inline constexpr std::array<std::string_view, 2> WRITE_ONLY_KW{"AuthorizationKey",
                                                               "StopTransactionOnEVSideDisconnect"};

// Written with their default at every start, whatever the store holds.
inline constexpr std::array<std::string_view, 5> OVERRIDE_KW{
    "ConnectorPhaseRotationMaxLength", "MeterValuesAlignedDataMaxLength",
    "MeterValuesSampledDataMaxLength", "StopTxnAlignedDataMaxLength",
    "StopTxnSampledDataMaxLength"};

// Comma-separated lists of at most as many entries as the key "<key>MaxLength" holds.
inline constexpr std::array<std::string_view, 5> CHECK_MAX_LENGTH_KW{
    "ConnectorPhaseRotation", "StopTxnAlignedData", "StopTxnSampledData", "MeterValuesAlignedData",
    "MeterValuesSampledData"};

// A new value is one of "true", "false", "True", "False".
inline constexpr std::array<std::string_view, 12> BOOLEAN_VALIDATION_KW{
    "AllowOfflineTxForUnknownId",
    "AuthorizationCacheEnabled",
    "AuthorizeRemoteTxRequests",
    "LocalAuthorizeOffline",
    "LocalPreAuthorize",
    "StopTransactionOnEVSideDisconnect",
    "StopTransactionOnInvalidId",
    "UnlockConnectorOnEVSideDisconnect",
    "LocalAuthListEnabled",
    "ReserveConnectorZeroSupported",
    "OcppFreeMode",
    "AutoCharge",
};

struct KeyRange {
  std::string_view key;
  std::int64_t lower;
  std::int64_t upper;
};

// A new value is an integer within the key's bounds.
inline constexpr std::array<KeyRange, 12> RANGED_VALIDATION_KW{{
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
}};

// Every entry is a measurand that the measurer adapter supports.
inline constexpr std::array<std::string_view, 4> MEASURAND_VALIDATION_KW{
    "MeterValuesAlignedData", "MeterValuesSampledData", "StopTxnAlignedData", "StopTxnSampledData"};

// A change is always refused.
inline constexpr std::array<std::string_view, 1> BLACKLIST_KW{"AuthorizationKey"};

template <std::size_t N>
constexpr bool key_in(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) {
      return true;
    }
  }
  return false;
}

// The key's default, or none for a key that the table does not hold.
constexpr std::optional<std::string_view> key_default(std::string_view key) {
  for (const KeyDefault& entry : OCPP_REQUIRED_KW) {
    if (entry.key == key) {
      return entry.default_value;
    }
  }
  return std::nullopt;
}

// The key's bounds, or nullptr for a key without a range.
constexpr const KeyRange* key_range(std::string_view key) {
  for (const KeyRange& range : RANGED_VALIDATION_KW) {
    if (range.key == key) {
      return &range;
    }
  }
  return nullptr;
}

// --- the payloads of the outbound path ------------------------------------------------------

// Which family of payload records a name of the outbound path is rebuilt from.
enum class PayloadFamilyKind : std::uint8_t { request, response };

// The payload records that the outbound queue accepts, by record name: the requests of the 13
// actions that the station starts, and the answers to the calls that the central system makes.
// The records themselves, and their building from a name, are those of the message layer's two
// family registries; the names are checked against them at compile time.
struct OutboundCallType {
  static constexpr std::array<std::string_view, 13> REQUESTS{
      "AuthorizePayload",
      "BootNotificationPayload",
      "DiagnosticsStatusNotificationPayload",
      "FirmwareStatusNotificationPayload",
      "HeartbeatPayload",
      "LogStatusNotificationPayload",
      "MeterValuesPayload",
      "SecurityEventNotificationPayload",
      "SignCertificatePayload",
      "SignedFirmwareStatusNotificationPayload",
      "StartTransactionPayload",
      "StopTransactionPayload",
      "StatusNotificationPayload",
  };
  // SignedFirmwareStatusNotificationPayload names an answer too; a stored name resolves to the
  // request.
  static constexpr std::array<std::string_view, 26> RESPONSES{
      "CancelReservationPayload",
      "CertificateSignedPayload",
      "ChangeAvailabilityPayload",
      "ChangeConfigurationPayload",
      "ClearCachePayload",
      "ClearChargingProfilePayload",
      "DeleteCertificatePayload",
      "ExtendedTriggerMessagePayload",
      "GetInstalledCertificateIdsPayload",
      "GetCompositeSchedulePayload",
      "GetConfigurationPayload",
      "GetDiagnosticsPayload",
      "GetLocalListVersionPayload",
      "GetLogPayload",
      "InstallCertificatePayload",
      "RemoteStartTransactionPayload",
      "RemoteStopTransactionPayload",
      "ReserveNowPayload",
      "ResetPayload",
      "SendLocalListPayload",
      "SetChargingProfilePayload",
      "SignedFirmwareStatusNotificationPayload",
      "SignedUpdateFirmwarePayload",
      "TriggerMessagePayload",
      "UnlockConnectorPayload",
      "UpdateFirmwarePayload",
  };

  // The family that a stored name is rebuilt from, or none for a name outside the type.
  static constexpr std::optional<PayloadFamilyKind> family_of(std::string_view name) {
    if (key_in(REQUESTS, name)) {
      return PayloadFamilyKind::request;
    }
    if (key_in(RESPONSES, name)) {
      return PayloadFamilyKind::response;
    }
    return std::nullopt;
  }
};

// --- measurands -----------------------------------------------------------------------------

struct MeasurandUnit {
  Measurand measurand;
  UnitOfMeasure unit;
};

// The unit put on the sampled values of each measurand, in the order of the measurands. Two
// rows are not their measurand's physical unit: Power.Factor carries W and RPM carries Hertz.
inline constexpr std::array<MeasurandUnit, 22> UNIT_OF_MEASURE_MAP{{
    {Measurand::current_export, UnitOfMeasure::a},
    {Measurand::current_import, UnitOfMeasure::a},
    {Measurand::current_offered, UnitOfMeasure::a},
    {Measurand::energy_active_export_register, UnitOfMeasure::wh},
    {Measurand::energy_active_import_register, UnitOfMeasure::wh},
    {Measurand::energy_reactive_export_register, UnitOfMeasure::varh},
    {Measurand::energy_reactive_import_register, UnitOfMeasure::varh},
    {Measurand::energy_active_export_interval, UnitOfMeasure::wh},
    {Measurand::energy_active_import_interval, UnitOfMeasure::wh},
    {Measurand::energy_reactive_export_interval, UnitOfMeasure::varh},
    {Measurand::energy_reactive_import_interval, UnitOfMeasure::varh},
    {Measurand::frequency, UnitOfMeasure::hertz},
    {Measurand::power_active_export, UnitOfMeasure::w},
    {Measurand::power_active_import, UnitOfMeasure::w},
    {Measurand::power_factor, UnitOfMeasure::w},
    {Measurand::power_offered, UnitOfMeasure::w},
    {Measurand::power_reactive_export, UnitOfMeasure::var},
    {Measurand::power_reactive_import, UnitOfMeasure::var},
    {Measurand::rpm, UnitOfMeasure::hertz},
    {Measurand::soc, UnitOfMeasure::percent},
    {Measurand::temperature, UnitOfMeasure::celsius},
    {Measurand::voltage, UnitOfMeasure::v},
}};

// The unit of the measurand's sampled values.
constexpr UnitOfMeasure unit_of_measure(Measurand measurand) {
  return UNIT_OF_MEASURE_MAP[static_cast<std::size_t>(measurand)].unit;
}

// Clock-aligned values of these are the difference between the readings at the start and at the
// end of the window (the energy of the interval). Every other measurand's value is its reading at
// the window's end: a register's reading, or the instant value of a current, a voltage, a power.
inline constexpr std::array<Measurand, 4> INTERVAL_MEASURANDS{
    Measurand::energy_active_export_interval,
    Measurand::energy_active_import_interval,
    Measurand::energy_reactive_export_interval,
    Measurand::energy_reactive_import_interval,
};

}  // namespace dcf::ocpp16
