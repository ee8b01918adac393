#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet::notifications {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The error text a parse ends with, or "" when it passes.
std::string failure(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

constexpr const char* SHORT = "Less payload than expected!";

TEST(V2gParsers, SessionLevelGoldenTables) {
  const Bytes id{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(parse_session_started(hex("01 0102030405060708 00")), (SessionStarted{1, id, {}}));
  EXPECT_EQ(parse_session_started(hex("01 0102030405060708 01 aa")),
            (SessionStarted{1, id, {0xAA}}));

  EXPECT_EQ(parse_payment_selected(hex("00")), (PaymentSelected{0}));
  EXPECT_EQ(parse_payment_selected(hex("02")), (PaymentSelected{2}));
  EXPECT_EQ(parse_payment_selected(hex("01 00 00 00 00")),
            (PaymentSelected{1, Bytes{}, Bytes{}, Bytes{}, std::string()}));
  EXPECT_EQ(failure([] { parse_payment_selected(hex("01")); }), SHORT);
  EXPECT_THROW(parse_payment_selected(hex("01 00 00 00 01 ff")), dcf::ValueError);  // emaid

  EXPECT_EQ(parse_authorization_status_requested(hex("00 00 01 00")).timeout, 256u);
  EXPECT_EQ(failure([] { parse_authorization_status_requested(hex("00 00 01 00 00")); }),
            "More payload than expected! (read: 4, length: 5)");
  EXPECT_EQ(to_text(AuthorizationStatusRequested{10}), "{'timeout': 10}");

  EXPECT_EQ(parse_stop_charging_requested(hex("00 00 00 0a 02")),
            (StopChargingRequested{10, false}));
  EXPECT_EQ(parse_stop_charging_requested(hex("00 00 00 0a 01")),
            (StopChargingRequested{10, true}));
  EXPECT_EQ(parse_certificate_requested(hex("05 00 03 aa bb cc")),
            (CertificateRequested{5, {0xAA, 0xBB, 0xCC}}));
  EXPECT_EQ(parse_schedules_requested(hex("00 00 00 05 00 0c")), (SchedulesRequested{5, 12}));
  EXPECT_EQ(parse_cable_check_requested(hex("00 00 00 07")).timeout, 7u);
  EXPECT_EQ(parse_session_stopped(hex("02")).closure_type, 2);
  EXPECT_EQ(parse_session_error(hex("05")).error_code, 5);
  EXPECT_EQ(parse_request_evse_id(hex("00 00 00 01 02")), (RequestEvseId{1, 2}));
  EXPECT_EQ(parse_metering_receipt_status(hex("01")).status, true);
  EXPECT_EQ(parse_metering_receipt_status(hex("02")).status, false);
  EXPECT_EQ(failure([] { parse_session_stopped({}); }), SHORT);
}

TEST(V2gParsers, EnergyTransferModeSelected) {
  const EnergyTransferModeSelected none = parse_energy_transfer_mode_selected(
      hex("00 00 0064 01 00 0014 00 00 02 2710 00 00 00 01 00 32"));
  EXPECT_EQ(none,
            (EnergyTransferModeSelected{
                std::nullopt, std::nullopt, std::int64_t{1000}, std::nullopt, std::int64_t{20},
                std::nullopt, 2, std::int64_t{10000}, std::nullopt, std::nullopt, true, 0, 50}));
  const Bytes all =
      hex("01 00000e10 01 0064 02 0190 00 01 0001 00 00c8 00 01 1f40 01 02 2710 00 01 5a 01 50 01 "
          "00 32");
  ASSERT_EQ(all.size(), 34u);
  const EnergyTransferModeSelected full = parse_energy_transfer_mode_selected(all);
  EXPECT_EQ(full.departure_time, 3600u);
  EXPECT_EQ(full.energy_request, Value(std::int64_t{10000}));
  EXPECT_EQ(full.min_current, Value(std::int64_t{1}));
  EXPECT_EQ(full.max_power, Value(std::int64_t{80000}));
  EXPECT_EQ(full.full_soc, 90);
  EXPECT_EQ(full.bulk_soc, 80);
  // A presence byte 02 reads as absent; the departure time's bytes are read as what follows.
  EXPECT_NE(failure([] {
              parse_energy_transfer_mode_selected(
                  hex("02 00000e10 00 0064 01 00 0014 00 00 02 2710 00 00 00 01 00 32"));
            }),
            "");
}

TEST(V2gParsers, DcChargeParametersChanged) {
  // max 400 V, 200 A, no power; ready; error 0; soc 50; targets; no socs; complete 02; nothing
  // more.
  const auto payload = [](const char* target_voltage, const char* target_current) {
    return hex(std::string("0004 02 0002 02 00 01 00 32 ") + target_voltage + " " + target_current +
               " 00 00 02 00 00 00");
  };
  const DCChargeParametersChanged record =
      parse_dc_charge_parameters_changed(payload("0fa0ff", "0fa001"));
  EXPECT_EQ(record.target_voltage, Value(400.0));
  EXPECT_EQ(record.target_current, Value(std::int64_t{40000}));
  EXPECT_EQ(record.charging_complete, 2);
  EXPECT_TRUE(record.ready);
  const DCChargeParametersChanged zeros =
      parse_dc_charge_parameters_changed(payload("000000", "000000"));
  EXPECT_EQ(zeros.target_voltage, Value(std::int64_t{0}));
  EXPECT_EQ(failure([&] { parse_dc_charge_parameters_changed(payload("ffff00", "000000")); }),
            "Invalid target voltage: -1");
  EXPECT_EQ(failure([&] { parse_dc_charge_parameters_changed(payload("fffbff", "000000")); }),
            "Invalid target voltage: -0.5");
  EXPECT_EQ(failure([&] { parse_dc_charge_parameters_changed(payload("000000", "ffffFB")); }),
            "Invalid target current: -1e-05");
  // The negative target is reported although the payload ends right after it.
  EXPECT_EQ(failure([] {
              parse_dc_charge_parameters_changed(hex("0004 02 0002 02 00 01 00 32 ffff00"));
            }),
            "Invalid target voltage: -1");
  // A ready byte 02 is false.
  EXPECT_FALSE(parse_dc_charge_parameters_changed(
                   hex("0004 02 0002 02 00 02 00 32 000000 000000 00 00 00 00 00 00"))
                   .ready);
}

TEST(V2gParsers, StartChargingAndAc) {
  EXPECT_EQ(parse_start_charging_requested(hex("0000000a ffff 00")),
            (StartChargingRequested{10, 65535, {}}));
  EXPECT_EQ(
      parse_start_charging_requested(hex("0000000a 0001 02 00000000 0064 02 00000e10 0032 02")),
      (StartChargingRequested{10, 1, {{0, std::int64_t{10000}}, {3600, std::int64_t{5000}}}}));
  EXPECT_EQ(
      failure([] { parse_start_charging_requested(hex("0000000a 0001 02 00000000 0064 02")); }),
      SHORT);
  const Bytes twelve = hex("0004 02 0001 00 0020 00 0fa5 ff");
  EXPECT_EQ(
      parse_ac_charge_parameters_changed(twelve),
      (ACChargeParametersChanged{std::int64_t{400}, std::int64_t{1}, std::int64_t{32}, 400.5}));
  EXPECT_EQ(
      failure([&] { parse_ac_charge_parameters_changed(Bytes(twelve.begin(), twelve.end() - 1)); }),
      SHORT);
  Bytes thirteen = twelve;
  thirteen.push_back(0);
  EXPECT_EQ(failure([&] { parse_ac_charge_parameters_changed(thirteen); }),
            "More payload than expected! (read: 12, length: 13)");
}

}  // namespace
}  // namespace dcf::evse::whitebeet::notifications
