#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ocpp/v16/enums.hpp"

// The values the limit computation of the SmartCharging profile works with.
namespace dcf::ocpp16 {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Volts per phase of the conversions between amperes and watts.
inline constexpr int VOLTS_PER_PHASE = 230;

// One charging-rate limit as one schedule period states it. Limits are ordered by the current
// per phase they allow, whatever their unit, phases or minimum rate.
struct ChargeLimit {
  double limit;
  ocpp::v16::ChargingRateUnitType unit;
  std::optional<std::int64_t> num_phases = 3;
  std::optional<double> min_charging_rate;  // in `unit`, carried unchanged

  // The phases the conversions count: absent (and, from profiles stored before phases were
  // checked, anything outside 1 to 3) counts as 3.
  std::int64_t phases() const;
  double amp_limit() const;
  double watt_limit() const;
  // "ChargeLimit(limit=16.0, unit=ChargingRateUnitType.amps, num_phases=3,
  // min_charging_rate=None)"
  std::string repr() const;

  friend bool operator==(const ChargeLimit& a, const ChargeLimit& b) {
    return a.amp_limit() == b.amp_limit();
  }
  friend auto operator<=>(const ChargeLimit& a, const ChargeLimit& b) {
    return a.amp_limit() <=> b.amp_limit();
  }
};

// The text form of an instant in log lines: "2024-01-01 10:00:00+00:00".
std::string instant_text(Instant instant);

// A stretch of time during which one profile imposes one limit.
struct LimitingPeriod {
  std::int64_t stack;
  ChargeLimit limit;
  ocpp::v16::ChargingProfilePurposeType type;
  Instant start;
  std::optional<Instant> end;  // none: no end
  std::optional<ocpp::v16::RecurrencyKind> recurrency;

  // Whether `time_to_check` lies inside the period, both bounds included.
  bool is_valid(Instant time_to_check) const;
  std::string repr() const;
};

// The limiting periods of one connector by purpose, always the three purposes in this order.
class LimitingPeriods {
 public:
  static constexpr std::array<ocpp::v16::ChargingProfilePurposeType, 3> PURPOSES = {
      ocpp::v16::ChargingProfilePurposeType::charge_point_max_profile,
      ocpp::v16::ChargingProfilePurposeType::tx_default_profile,
      ocpp::v16::ChargingProfilePurposeType::tx_profile};

  std::vector<LimitingPeriod>& operator[](ocpp::v16::ChargingProfilePurposeType purpose);
  const std::vector<LimitingPeriod>& operator[](
      ocpp::v16::ChargingProfilePurposeType purpose) const;
  // "{ChargingProfilePurposeType.charge_point_max_profile: [...], ...}"
  std::string repr() const;
  // "[[...], [...], [...]]"
  std::string values_repr() const;

 private:
  std::array<std::vector<LimitingPeriod>, 3> _lists;
};

}  // namespace dcf::ocpp16
