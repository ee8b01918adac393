// The enumerations' tables as the model gives them: counts, ends, look-ups, and the naming rules
// that tie each member name to its wire text and each alias name to its member.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enum_catalog.hpp"
#include "ocpp/v16/enums.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16 {
namespace {

const testing::EnumCatalog& catalog() {
  static const testing::EnumCatalog instance = testing::make_enum_catalog();
  return instance;
}

TEST(EnumTables, CountsAndEndsOfEveryEnumeration) {
  struct Row {
    std::string_view name;
    std::size_t members;
    std::size_t names;
    std::string_view first;
    std::string_view last;
  };
  const std::vector<Row> rows = {
      {"Action", 39, 39, "Authorize", "UpdateFirmware"},
      {"AuthorizationStatus", 5, 5, "accepted", "concurrent_tx"},
      {"AvailabilityStatus", 3, 3, "accepted", "scheduled"},
      {"CancelReservationStatus", 2, 2, "accepted", "rejected"},
      {"CertificateSignedStatus", 2, 2, "accepted", "rejected"},
      {"CertificateStatus", 3, 3, "accepted", "failed"},
      {"ChargingProfileStatus", 3, 4, "accepted", "not_supported"},
      {"ClearCacheStatus", 2, 2, "accepted", "rejected"},
      {"ClearChargingProfileStatus", 2, 2, "accepted", "unknown"},
      {"ConfigurationStatus", 4, 6, "accepted", "not_supported"},
      {"DataTransferStatus", 4, 6, "accepted", "unknown_vendor_id"},
      {"DeleteCertificateStatus", 3, 3, "accepted", "not_found"},
      {"GenericStatus", 2, 2, "accepted", "rejected"},
      {"GetCompositeScheduleStatus", 2, 2, "accepted", "rejected"},
      {"GetInstalledCertificateStatus", 2, 2, "accepted", "not_found"},
      {"LogStatus", 3, 3, "accepted", "accepted_canceled"},
      {"RegistrationStatus", 3, 3, "accepted", "rejected"},
      {"RemoteStartStopStatus", 2, 2, "accepted", "rejected"},
      {"ReservationStatus", 5, 5, "accepted", "unavailable"},
      {"ResetStatus", 2, 2, "accepted", "rejected"},
      {"TriggerMessageStatus", 3, 4, "accepted", "not_implemented"},
      {"UnlockStatus", 3, 5, "unlocked", "not_supported"},
      {"UpdateFirmwareStatus", 5, 5, "accepted", "revoked_certificate"},
      {"UpdateStatus", 4, 6, "accepted", "version_mismatch"},
      {"AvailabilityType", 2, 2, "inoperative", "operative"},
      {"ChargePointErrorCode", 16, 32, "connector_lock_failure", "weak_signal"},
      {"ChargePointStatus", 9, 11, "available", "faulted"},
      {"DiagnosticsStatus", 4, 5, "idle", "uploading"},
      {"FirmwareStatus", 14, 16, "downloaded", "signature_verified"},
      {"Reason", 11, 18, "emergency_stop", "de_authorized"},
      {"ResetType", 2, 2, "hard", "soft"},
      {"UpdateType", 2, 2, "differential", "full"},
      {"MessageTrigger", 8, 13, "boot_notification", "sign_charge_point_certificate"},
      {"Log", 2, 2, "diagnostics_log", "security_log"},
      {"UploadLogStatus", 7, 7, "bad_message", "uploading"},
      {"CertificateUse", 2, 2, "central_system_root_certificate", "manufacturer_root_certificate"},
      {"HashAlgorithm", 3, 3, "sha256", "sha512"},
      {"Measurand", 22, 39, "current_export", "voltage"},
      {"Phase", 10, 16, "l1", "l3_l1"},
      {"ReadingContext", 8, 14, "interruption_begin", "trigger"},
      {"Location", 5, 5, "inlet", "ev"},
      {"UnitOfMeasure", 17, 17, "wh", "hertz"},
      {"ValueFormat", 2, 3, "raw", "signed_data"},
      {"ChargingProfileKindType", 3, 3, "absolute", "relative"},
      {"ChargingProfilePurposeType", 3, 6, "charge_point_max_profile", "tx_profile"},
      {"ChargingRateUnitType", 2, 2, "watts", "amps"},
      {"RecurrencyKind", 2, 2, "daily", "weekly"},
      {"ConfigurationKey", 54, 54, "allow_offline_tx_for_unknown_id", "security_profile"},
  };
  ASSERT_EQ(catalog().ordered.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& view = catalog().ordered[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(view.name, row.name);
    EXPECT_EQ(view.members.size(), row.members);
    EXPECT_EQ(view.names.size(), row.names);
    EXPECT_EQ(view.members.front().first, row.first);
    EXPECT_EQ(view.members.back().first, row.last);
    // The name table: every member name in definition order, then the alias names.
    for (std::size_t m = 0; m < view.members.size(); ++m) {
      EXPECT_EQ(view.names[m].first, view.members[m].first);
    }
  }
}

TEST(EnumTables, CiStringTypeConstants) {
  static_assert(CiStringType::ci_string_20 == 20 && CiStringType::ci_string_25 == 25 &&
                CiStringType::ci_string_50 == 50 && CiStringType::ci_string_255 == 255 &&
                CiStringType::ci_string_500 == 500);
  static_assert(!std::is_default_constructible_v<CiStringType>);
}

TEST(EnumTables, LookUpsByWireTextAndByName) {
  constexpr bool TEXT = true;
  constexpr bool NAME = false;
  struct Case {
    std::string_view enumeration;
    bool by_text;
    std::string_view query;
    std::optional<std::string_view> member;  // none: the look-up fails
  };
  const std::vector<Case> cases = {
      {"ChargePointErrorCode", TEXT, "NoError", "no_error"},
      {"ChargePointErrorCode", NAME, "no_error", "no_error"},
      {"ChargePointErrorCode", NAME, "noError", "no_error"},
      {"AuthorizationStatus", TEXT, "Accepted", "accepted"},
      {"AuthorizationStatus", TEXT, "accepted", std::nullopt},
      {"AuthorizationStatus", NAME, "Accepted", std::nullopt},
      {"AuthorizationStatus", NAME, "accepted", "accepted"},
      {"AuthorizationStatus", TEXT, "", std::nullopt},
      {"AuthorizationStatus", NAME, "", std::nullopt},
      {"AuthorizationStatus", TEXT, "Accepted ", std::nullopt},
      // Status enumerations: aliases only where the tables list them.
      {"ConfigurationStatus", TEXT, "NotSupported", "not_supported"},
      {"ConfigurationStatus", NAME, "notSupported", "not_supported"},
      {"ConfigurationStatus", NAME, "rebootRequired", "reboot_required"},
      {"UpdateStatus", NAME, "versionMismatch", "version_mismatch"},
      {"UnlockStatus", NAME, "unlockFailed", "unlock_failed"},
      {"UnlockStatus", TEXT, "Accepted", std::nullopt},
      {"AuthorizationStatus", TEXT, "Rejected", std::nullopt},
      {"ClearChargingProfileStatus", TEXT, "Rejected", std::nullopt},
      {"DeleteCertificateStatus", TEXT, "Rejected", std::nullopt},
      {"GetInstalledCertificateStatus", TEXT, "Rejected", std::nullopt},
      {"UpdateStatus", TEXT, "Rejected", std::nullopt},
      {"AuthorizationStatus", NAME, "concurrentTx", std::nullopt},
      {"DeleteCertificateStatus", NAME, "notFound", std::nullopt},
      {"GetInstalledCertificateStatus", NAME, "notFound", std::nullopt},
      {"LogStatus", NAME, "acceptedCanceled", std::nullopt},
      {"UpdateFirmwareStatus", NAME, "invalidCertificate", std::nullopt},
      // Connector, transaction, firmware and security enumerations.
      {"ChargePointStatus", NAME, "suspendedevse", "suspended_evse"},
      {"ChargePointStatus", NAME, "suspendedEvse", std::nullopt},
      {"ChargePointStatus", TEXT, "SuspendedEVSE", "suspended_evse"},
      {"Reason", NAME, "deAuthorized", "de_authorized"},
      {"Reason", TEXT, "deAuthorized", std::nullopt},
      {"Reason", TEXT, "DeAuthorized", "de_authorized"},
      {"FirmwareStatus", NAME, "downloadFailed", "download_failed"},
      {"FirmwareStatus", NAME, "downloadScheduled", std::nullopt},
      {"FirmwareStatus", NAME, "signature_verified", "signature_verified"},
      {"MessageTrigger", TEXT, "SignCertificate", std::nullopt},
      {"MessageTrigger", TEXT, "SignChargePointCertificate", "sign_charge_point_certificate"},
      {"MessageTrigger", NAME, "signChargePointCertificate", std::nullopt},
      {"MessageTrigger", NAME, "logStatusNotification", std::nullopt},
      {"MessageTrigger", NAME, "bootNotification", "boot_notification"},
      {"UploadLogStatus", TEXT, "UploadFailed", std::nullopt},
      {"UploadLogStatus", TEXT, "UploadFailure", "upload_failure"},
      {"DiagnosticsStatus", TEXT, "UploadFailure", std::nullopt},
      {"HashAlgorithm", TEXT, "SHA256", "sha256"},
      {"HashAlgorithm", TEXT, "sha256", std::nullopt},
      // Metering.
      {"Measurand", NAME, "energyActiveImportRegister", "energy_active_import_register"},
      {"Measurand", TEXT, "Energy.Active.Import.Register", "energy_active_import_register"},
      {"Measurand", TEXT, "energy_active_import_register", std::nullopt},
      {"Measurand", TEXT, "SoC", "soc"},
      {"Measurand", TEXT, "RPM", "rpm"},
      {"Measurand", NAME, "SoC", std::nullopt},
      {"UnitOfMeasure", TEXT, "kWh", "kwh"},
      {"UnitOfMeasure", TEXT, "kwh", std::nullopt},
      {"UnitOfMeasure", TEXT, "W", "w"},
      {"UnitOfMeasure", TEXT, "varh", "varh"},
      {"UnitOfMeasure", NAME, "varh", "varh"},
      {"Phase", TEXT, "N", "n"},
      {"Phase", TEXT, "L1-N", "l1_n"},
      {"Phase", NAME, "l1n", "l1_n"},
      {"Phase", NAME, "l1N", std::nullopt},
      {"ReadingContext", NAME, "sampleClock", "sample_clock"},
      {"ValueFormat", NAME, "signedData", "signed_data"},
      // Charging profiles.
      {"ChargingRateUnitType", TEXT, "W", "watts"},
      {"ChargingRateUnitType", TEXT, "watts", std::nullopt},
      {"ChargingRateUnitType", TEXT, "w", std::nullopt},
      {"ChargingRateUnitType", NAME, "W", std::nullopt},
      {"ChargingProfilePurposeType", TEXT, "TxProfile", "tx_profile"},
      {"ChargingProfilePurposeType", NAME, "tx_profile", "tx_profile"},
      {"ChargingProfilePurposeType", NAME, "txprofile", "tx_profile"},
      {"ChargingProfilePurposeType", NAME, "txProfile", std::nullopt},
      {"RecurrencyKind", TEXT, "daily", std::nullopt},
      {"RecurrencyKind", TEXT, "Daily", "daily"},
      // Configuration keys.
      {"ConfigurationKey", TEXT, "HeartbeatInterval", "heartbeat_interval"},
      {"ConfigurationKey", TEXT, "heartbeatInterval", std::nullopt},
      {"ConfigurationKey", NAME, "heartbeatInterval", std::nullopt},
      {"ConfigurationKey", TEXT, "ISO15118PnCEnabled", "iso_15118_pnc_enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enumeration) + (c.by_text ? " text " : " name ") +
                 std::string(c.query));
    const auto& view = catalog().by_name.at(c.enumeration);
    const auto& look_up = c.by_text ? view.from_text : view.from_name;
    if (c.member) {
      EXPECT_EQ(look_up(c.query), *c.member);
    } else if (c.by_text) {
      EXPECT_THROW(look_up(c.query), ValueError);
    } else {
      EXPECT_THROW(look_up(c.query), KeyError);
    }
  }
}

TEST(EnumTables, FailuresNameTheValueAndTheEnumeration) {
  try {
    enum_from_text<AuthorizationStatus>("accepted");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'accepted' is not a valid AuthorizationStatus");
  }
  try {
    enum_from_text<HashAlgorithm>("");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'' is not a valid HashAlgorithm");
  }
  try {
    enum_from_name<AuthorizationStatus>("Accepted");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "Accepted");
  }
}

TEST(EnumTables, ActionNamesAreItsWireTexts) {
  for (Action action : enum_members<Action>()) {
    EXPECT_EQ(enum_from_name<Action>(wire_text(action)), action);
    EXPECT_EQ(enum_from_text<Action>(wire_text(action)), action);
    EXPECT_EQ(member_name(action), wire_text(action));
  }
  // A member of another enumeration serves as its text.
  EXPECT_EQ(enum_from_text<Action>(MessageTrigger::heartbeat), Action::Heartbeat);
  EXPECT_THROW(enum_from_text<Action>(MessageTrigger::sign_charge_point_certificate), ValueError);
}

TEST(EnumTables, AliasesNameTheirMemberAndKeepItsName) {
  static_assert(ChargePointErrorCode::noError == ChargePointErrorCode::no_error);
  static_assert(member_name(ChargePointStatus::suspendedevse) == "suspended_evse");
  static_assert(wire_text(ChargingProfilePurposeType::txdefaultprofile) == "TxDefaultProfile");
  // Look-ups are constants too.
  static_assert(find_by_text<Phase>("L1-N") == Phase::l1_n);
  static_assert(!find_by_text<Phase>("l1-n").has_value());
  static_assert(find_by_name<Reason>("deAuthorized") == Reason::de_authorized);
  EXPECT_EQ(member_name(enum_from_name<ConfigurationStatus>("notSupported")), "not_supported");
}

// The naming rules: a member name is the wire text in snake case; an alias name is its member's
// name in camel case or, in three enumerations, run together in lower case.
std::string snake_case(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '-' || c == '_' || c == ' ') {
      flush();
      continue;
    }
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && !word.empty()) {
      const char before = text[i - 1];
      const bool after_lower = std::islower(static_cast<unsigned char>(before)) != 0 ||
                               std::isdigit(static_cast<unsigned char>(before)) != 0;
      const bool ends_capital_run = std::isupper(static_cast<unsigned char>(before)) != 0 &&
                                    i + 1 < text.size() &&
                                    std::islower(static_cast<unsigned char>(text[i + 1])) != 0;
      if (after_lower || ends_capital_run) {
        flush();
      }
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  flush();
  std::string out;
  for (const auto& w : words) {
    out += out.empty() ? "" : "_";
    out += w;
  }
  return out;
}

std::string camel_case(std::string_view member) {
  std::string out;
  bool upper_next = false;
  for (char c : member) {
    if (c == '_') {
      upper_next = true;
    } else {
      out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper_next = false;
    }
  }
  return out;
}

std::string run_together(std::string_view member) {
  std::string out;
  for (char c : member) {
    if (c != '_') {
      out += c;
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(EnumTables, NamesFollowTheNamingRules) {
  EXPECT_EQ(snake_case("EVCommunicationError"), "ev_communication_error");
  EXPECT_EQ(snake_case("Energy.Active.Import.Register"), "energy_active_import_register");
  EXPECT_EQ(snake_case("SHA256"), "sha256");

  // Mixed-case abbreviations count as one token.
  const std::set<std::string_view> one_token = {"SoC"};
  const std::set<std::string_view> run_together_aliases = {"ChargePointStatus",
                                                           "ChargingProfilePurposeType", "Phase"};
  for (const auto& view : catalog().ordered) {
    SCOPED_TRACE(view.name);
    for (const auto& [name, text] : view.members) {
      std::string expected = snake_case(text);
      if (view.name == "Action") {
        expected = text;
      } else if (view.name == "UnitOfMeasure" || one_token.contains(text)) {
        expected = lower(text);
      } else if (view.name == "ChargingRateUnitType") {
        expected = text == "W" ? "watts" : text == "A" ? "amps" : "?";
      } else if (text == "ISO15118PnCEnabled") {
        expected = "iso_15118_pnc_enabled";
      } else if (text == "ConnectorSwitch3to1PhaseSupported") {
        expected = "connector_switch_3to1_phase_supported";
      }
      EXPECT_EQ(name, expected) << "wire text " << text;
    }
    for (std::size_t i = view.members.size(); i < view.names.size(); ++i) {
      const auto& [alias, member] = view.names[i];
      const std::string expected =
          run_together_aliases.contains(view.name) ? run_together(member) : camel_case(member);
      EXPECT_EQ(alias, expected) << "alias of " << member;
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16
