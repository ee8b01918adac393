/*
 * Answers whether a text belongs to one of three fixed lists of OCPP 1.6 names. The three public
 * functions differ just in the list they hand to one shared search, and nothing here keeps state.
 */
#include "sim/central_system/record_check/ocpp16_texts.hpp"

#include <algorithm>
#include <array>

namespace dcf::sim::central_system {
namespace {

// "OccurenceConstraintViolation" has a single r in OCPP-J 1.6 itself; correcting the spelling
// would refuse a valid code.
constexpr std::array<std::string_view, 10> ERROR_CODES = {
    "NotImplemented",
    "NotSupported",
    "InternalError",
    "ProtocolError",
    "SecurityError",
    "FormationViolation",
    "PropertyConstraintViolation",
    "OccurenceConstraintViolation",
    "TypeConstraintViolation",
    "GenericError",
};

// The size must match the entries: too small a number doesn't compile, while too large a one fills
// up with empty texts, and the empty action would then count as listed.
constexpr std::array<std::string_view, 28> ACTIONS = {
    // Sent by the charge point.
    "Authorize",
    "BootNotification",
    "DataTransfer",
    "DiagnosticsStatusNotification",
    "FirmwareStatusNotification",
    "Heartbeat",
    "MeterValues",
    "StartTransaction",
    "StatusNotification",
    "StopTransaction",
    // Sent by the central system (DataTransfer goes both ways).
    "CancelReservation",
    "ChangeAvailability",
    "ChangeConfiguration",
    "ClearCache",
    "ClearChargingProfile",
    "GetCompositeSchedule",
    "GetConfiguration",
    "GetDiagnostics",
    "GetLocalListVersion",
    "RemoteStartTransaction",
    "RemoteStopTransaction",
    "ReserveNow",
    "Reset",
    "SendLocalList",
    "SetChargingProfile",
    "TriggerMessage",
    "UnlockConnector",
    "UpdateFirmware",
};

// Shares no entry with ACTIONS, so is_ocpp16_action is false for these.
constexpr std::array<std::string_view, 11> SECURITY_ACTIONS = {
    "CertificateSigned",
    "DeleteCertificate",
    "ExtendedTriggerMessage",
    "GetInstalledCertificateIds",
    "GetLog",
    "InstallCertificate",
    "LogStatusNotification",
    "SecurityEventNotification",
    "SignCertificate",
    "SignedFirmwareStatusNotification",
    "SignedUpdateFirmware",
};

// Compares whole texts and minds upper and lower case: "reset" isn't "Reset".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

bool is_ocppj16_error_code(std::string_view code) {
  return listed(ERROR_CODES, code);
}

bool is_ocpp16_action(std::string_view action) {
  return listed(ACTIONS, action);
}

bool is_security_extension_action(std::string_view action) {
  return listed(SECURITY_ACTIONS, action);
}

}  // namespace dcf::sim::central_system
