/*
 * Converts charging-rate limits between amperes and watts, tests whether a period covers an
 * instant and builds the texts of both. The conversions rest on phases() and VOLTS_PER_PHASE, and
 * the comparisons of ChargeLimit rest on amp_limit(), so a change to either also changes how
 * limits are ordered. The lists of periods are stored in the order of PURPOSES, which lookup and
 * text output both follow.
 */
#include "ocpp16/ocpp16_profiles/charge_limits.hpp"

#include "ocpp16/text_enums.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

using ocpp::v16::ChargingProfilePurposeType;
using ocpp::v16::ChargingRateUnitType;

std::string real_text(double value) {
  // Going through Json keeps the decimal point: 16 amperes give "16.0".
  return toolbox::py_repr(toolbox::Json(value));
}

template <class T, class F>
std::string or_none(const std::optional<T>& value, F text) {
  return value ? text(*value) : std::string("None");
}

std::size_t index_of(ChargingProfilePurposeType purpose) {
  for (std::size_t i = 0; i < LimitingPeriods::PURPOSES.size(); ++i) {
    if (LimitingPeriods::PURPOSES[i] == purpose) {
      return i;
    }
  }
  // A value outside PURPOSES shares the first list, so a new purpose needs an entry there.
  return 0;
}

template <class List>
std::string list_repr(const List& list) {
  std::string text = "[";
  for (const LimitingPeriod& period : list) {
    // A length above 1 means that a period already follows the opening bracket.
    if (text.size() > 1) {
      text += ", ";
    }
    text += period.repr();
  }
  return text + "]";
}

}  // namespace

std::int64_t ChargeLimit::phases() const {
  // Both 0 and 4 count as 3, so the divisor in amp_limit() is never zero.
  return num_phases && *num_phases >= 1 && *num_phases <= 3 ? *num_phases : 3;
}

double ChargeLimit::amp_limit() const {
  if (unit == ChargingRateUnitType::amps) {
    return limit;
  }
  // 11040 W on 3 phases: 11040 / (3 * 230) = 16 A per phase.
  return limit / static_cast<double>(phases() * VOLTS_PER_PHASE);
}

double ChargeLimit::watt_limit() const {
  if (unit == ChargingRateUnitType::watts) {
    return limit;
  }
  // 16 A on 1 phase: 16 * 230 = 3680 W in total.
  return limit * static_cast<double>(phases() * VOLTS_PER_PHASE);
}

std::string ChargeLimit::repr() const {
  return "ChargeLimit(limit=" + real_text(limit) + ", unit=" + to_string(unit) +
         ", num_phases=" + or_none(num_phases, [](std::int64_t n) { return std::to_string(n); }) +
         ", min_charging_rate=" + or_none(min_charging_rate, real_text) + ")";
}

std::string instant_text(Instant instant) {
  // The microsecond count is taken over unshifted as local time, which is right only together with
  // the UTC zone.
  const toolbox::DateTime date_time{
      std::chrono::local_time<toolbox::Micros>(instant.time_since_epoch()),
      toolbox::FixedZone::utc()};
  return toolbox::isoformat(date_time, ' ');
}

bool LimitingPeriod::is_valid(Instant time_to_check) const {
  // Two periods that meet at 10:00 are both valid at exactly 10:00.
  return start <= time_to_check && (!end || time_to_check <= *end);
}

std::string LimitingPeriod::repr() const {
  return "LimitingPeriod(stack=" + std::to_string(stack) + ", limit=" + limit.repr() +
         ", type=" + to_string(type) + ", start=" + instant_text(start) +
         ", end=" + or_none(end, instant_text) + ", recurrency=" +
         or_none(recurrency, [](ocpp::v16::RecurrencyKind kind) { return to_string(kind); }) + ")";
}

std::vector<LimitingPeriod>& LimitingPeriods::operator[](ChargingProfilePurposeType purpose) {
  return _lists[index_of(purpose)];
}

const std::vector<LimitingPeriod>& LimitingPeriods::operator[](
    ChargingProfilePurposeType purpose) const {
  return _lists[index_of(purpose)];
}

std::string LimitingPeriods::repr() const {
  std::string text = "{";
  for (std::size_t i = 0; i < PURPOSES.size(); ++i) {
    text += (i > 0 ? ", " : "") + to_string(PURPOSES[i]) + ": " + list_repr(_lists[i]);
  }
  return text + "}";
}

std::string LimitingPeriods::values_repr() const {
  std::string text = "[";
  for (std::size_t i = 0; i < PURPOSES.size(); ++i) {
    text += (i > 0 ? ", " : "") + list_repr(_lists[i]);
  }
  return text + "]";
}

}  // namespace dcf::ocpp16
