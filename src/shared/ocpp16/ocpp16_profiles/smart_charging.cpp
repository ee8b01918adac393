/*
 * Turns stored charging profiles into limits, either as the values in force now or as a composite
 * schedule. Requests that set or clear profiles go to the handler in _scph, which keeps them. For
 * a question about limits, _get_limiting_periods expands the profiles of one connector into
 * absolute time spans grouped by purpose, and _get_limit_at picks the limit that holds at one
 * instant. get_smart_charging_limits does this once per connector for the present.
 * on_get_composite_schedule does it at every instant where a span starts or ends, found by
 * _get_breakpoints, and joins the results into schedule periods. Connector 0 stands for the
 * station as a whole.
 */
#include "ocpp16/ocpp16_profiles/smart_charging.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "toolbox/misc/safe_values.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::Action;

// Integers are printed as numbers; other types must offer text(), as the enum values of the
// requests do.
template <class T>
std::string text_or_none(const std::optional<T>& value) {
  if (!value) {
    return "None";
  }
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(*value);
  } else {
    return std::string(value->text());
  }
}

// The seconds a remote start waits for its car: the key ConnectionTimeOut, else its default.
std::chrono::seconds connection_timeout(log::Logger& log) {
  try {
    return std::chrono::seconds(
        toolbox::to_int(OCPPConfigHandler::instance().get_ocpp_configuration("ConnectionTimeOut")));
  } catch (const std::exception&) {
    log.error("add_tx_profile| ConnectionTimeOut unreadable, its default applies: " +
              log::describe_current_exception());
    // This runs outside the try block, so a default that is itself unreadable would throw to the
    // caller. The key must have a default, since the result of key_default is dereferenced
    // untested.
    return std::chrono::seconds(
        toolbox::to_int(toolbox::Json(std::string(*key_default("ConnectionTimeOut")))));
  }
}

// The instant the program clock gives now.
Instant now_instant() {
  return std::chrono::floor<std::chrono::microseconds>(platform::clock().system_now());
}

// Any text other than "W" is taken as amps.
ChargingRateUnitType unit_of(const ocpp::v16::EnumValue<ChargingRateUnitType>& unit) {
  return unit.text() == "W" ? ChargingRateUnitType::watts : ChargingRateUnitType::amps;
}

// The largest multiple of 0.1 not above `value` (the answer's schema takes tenths only).
double tenths_down(double value) {
  // For 16.27 the product is about 162.7 and the floor 162; as 16.3 is above the value, the result
  // is 16.2. Rounding down keeps a reported limit from exceeding the real one.
  double tenths = std::floor(value * 10.0);
  if ((tenths + 1.0) / 10.0 <= value) {
    tenths += 1.0;  // value * 10 rounded below a whole number
  }
  return tenths / 10.0;
}

// `rate`, given in the unit of `limit`'s schedule, in `unit` with the phases of that limit.
double rate_in(double rate, const ChargeLimit& limit, ChargingRateUnitType unit) {
  // A temporary limit borrows the conversion of ChargeLimit, so the rate is converted with the
  // same unit and phase count as the limit it belongs to.
  const ChargeLimit converted{rate, limit.unit, limit.num_phases, std::nullopt};
  return unit == ChargingRateUnitType::amps ? converted.amp_limit() : converted.watt_limit();
}

std::string optional_limit_text(const std::optional<ChargeLimit>& limit) {
  return limit ? limit->repr() : "None";
}

}  // namespace

// The transaction controller behind chargepoint.tc is dereferenced here, so the charge point must
// have set it up before it creates this profile. The connector count is taken once and fixed for
// get_smart_charging_limits.
SmartCharging::SmartCharging(ChargePoint& chargepoint)
    : _log(log::get_logger("OCPP_SmartCharging")),
      _cp(chargepoint),
      _num_connectors(chargepoint.num_connectors()),
      _scph(std::make_unique<SmartChargingProfilesHandler>(*chargepoint.tc, _num_connectors,
                                                           chargepoint.rdis_sock)) {}

ocpp::RouteTable<SmartCharging> SmartCharging::routes() {
  ocpp::RouteTable<SmartCharging> table;
  table.on(Action::ClearChargingProfile, &SmartCharging::on_clear_charging_profile);
  table.on(Action::SetChargingProfile, &SmartCharging::on_set_charging_profile);
  table.on(Action::GetCompositeSchedule, &SmartCharging::on_get_composite_schedule);
  return table;
}

call_result::ClearChargingProfilePayload SmartCharging::on_clear_charging_profile(
    const call::ClearChargingProfilePayload& request) {
  _log.info("on_clear_charging_profile| profile_id: " + text_or_none(request.id) +
            " - connector_id: " + text_or_none(request.connector_id) +
            " - charging_profile_purpose: " + text_or_none(request.charging_profile_purpose) +
            " - stack_level: " + text_or_none(request.stack_level));
  // A field missing from the request is passed on as nullopt, which keeps "not given" apart from a
  // value such as connector 0.
  std::optional<std::string> purpose;
  if (request.charging_profile_purpose) {
    purpose = std::string(request.charging_profile_purpose->text());
  }
  const ClearChargingProfileStatus status = _scph->clear_smart_charging_profiles(
      request.id, request.connector_id, purpose, request.stack_level);
  return call_result::ClearChargingProfilePayload(status);
}

call_result::SetChargingProfilePayload SmartCharging::on_set_charging_profile(
    const call::SetChargingProfilePayload& request) {
  _log.info("on_set_charging_profile| connector_id: " + std::to_string(request.connector_id) +
            " - cs_charging_profiles: " + toolbox::py_str(request.cs_charging_profiles));
  // The payload is turned into a profile before the store is touched, so a payload that fails here
  // changes nothing.
  const ChargingProfile profile =
      SmartChargingProfilesHandler::deserialize_charging_profile(request.cs_charging_profiles);
  const ChargingProfileStatus status = _scph->set_charging_profile(request.connector_id, profile);
  return call_result::SetChargingProfilePayload(status);
}

ChargingProfileStatus SmartCharging::add_tx_profile(std::int64_t conn_id,
                                                    const ChargingProfile& charging_profile) {
  // The last argument tells the handler that the transaction is still to come, unlike the call in
  // on_set_charging_profile, which leaves it at its default.
  const ChargingProfileStatus status = _scph->set_charging_profile(
      conn_id, charging_profile, SmartChargingProfilesHandler::TxProfileFor::coming_transaction);
  _log.info("add_tx_profile| profile: " + charging_profile.repr() +
            " - res: " + std::string(wire_text(status)));
  // A hold is needed only while the profile waits for its transaction: it must have been accepted,
  // be a TxProfile, and find no cached transaction on the connector. The hold lasts as long as a
  // remote start waits for its car.
  if (status == ChargingProfileStatus::accepted &&
      charging_profile.charging_profile_purpose == ChargingProfilePurposeType::tx_profile &&
      !_cp.tc->get_cached_transaction(conn_id)) {
    _scph->hold_tx_profile(conn_id, charging_profile.charging_profile_id, connection_timeout(_log));
  }
  return status;
}

std::optional<std::vector<std::optional<double>>> SmartCharging::get_smart_charging_limits(
    ocpp::v16::UnitOfMeasure unit) {
  // One instant serves all connectors, so the entries of the result describe the same moment.
  const Instant now = now_instant();
  const bool watts = wire_text(unit) == "W";
  _scph->delete_obsolete_profiles();
  std::vector<std::optional<double>> limits;
  // The index in the result is the connector id, so it has one entry more than there are
  // connectors. Entry 0 is the station's own limit and is not folded into the others here.
  for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
    const LimitingPeriods periods = _get_limiting_periods(conn_id, 3600, now);
    if (_log.is_enabled_for(log::DEBUG)) {
      _log.debug("get_smart_charging_limits| limiting_periods: " + periods.repr());
    }
    const std::optional<ChargeLimit> limit = _get_limit_at(periods, now);
    if (_log.is_enabled_for(log::DEBUG)) {
      _log.debug("get_smart_charging_limits| limit: " + optional_limit_text(limit));
    }
    if (!limit) {
      // An empty entry means no limit. It has to be added all the same, or the later connectors
      // would move to a wrong index.
      limits.emplace_back();
      continue;
    }
    // Cutting off the fraction keeps the value from rising above the limit: 16.9 becomes 16.
    limits.emplace_back(std::trunc(watts ? limit->watt_limit() : limit->amp_limit()));
  }
  return limits;
}

// Expands each profile into spans with absolute start and end. A span comes from one schedule
// period, moved by one recurrence delta and then cut to the validity of the profile. Spans are
// half open: the start belongs to them, the end does not.
LimitingPeriods SmartCharging::_get_limiting_periods(std::int64_t connector_id,
                                                     std::int64_t duration, Instant now) {
  LimitingPeriods limiting_periods;
  for (const ChargingProfile& profile : _scph->get_profiles(connector_id)) {
    try {
      const ChargingSchedule& schedule = *profile.charging_schedule.record();
      const std::optional<Instant> schedule_start =
          _scph->get_schedule_start(profile, connector_id);
      if (!schedule_start) {
        continue;  // a Relative profile whose transaction has not started
      }
      const std::optional<Instant> valid_from =
          SmartChargingProfilesHandler::bound_instant(profile.valid_from);
      // valid_to is inclusive: the period is in force up to and including that instant.
      std::optional<Instant> valid_until =
          SmartChargingProfilesHandler::bound_instant(profile.valid_to);
      // Ends are exclusive, so one microsecond is added to keep valid_to itself inside: a valid_to
      // of 12:00:00 gives the end 12:00:00.000001.
      if (valid_until) {
        *valid_until += std::chrono::microseconds(1);
      }
      const auto purpose = ocpp::v16::enum_from_text<ChargingProfilePurposeType>(
          profile.charging_profile_purpose.text());
      std::optional<ocpp::v16::RecurrencyKind> recurrency;
      if (profile.recurrency_kind) {
        recurrency = profile.recurrency_kind->member();
      }
      // Spans are collected here first and handed over only when the whole profile has been worked
      // through, so a profile that throws halfway leaves no partial set behind.
      std::vector<LimitingPeriod> built;
      const auto& periods = schedule.charging_schedule_period;
      for (const std::chrono::seconds delta :
           SmartChargingProfilesHandler::get_profile_recurring_deltas(profile, *schedule_start,
                                                                      duration, now)) {
        for (std::size_t i = 0; i < periods.size(); ++i) {
          const ChargingSchedulePeriod& period = *periods[i].record();
          // The following period is passed along because its start ends this one; the last period
          // has none and passes nullptr.
          const ChargingSchedulePeriod* next =
              i + 1 < periods.size() ? periods[i + 1].record() : nullptr;
          const auto bounds = SmartChargingProfilesHandler::get_period_bounds(
              profile, *schedule_start, period, next);
          Instant start = bounds.start + delta;
          std::optional<Instant> end;
          if (bounds.end) {
            end = *bounds.end + delta;
          }
          // Cutting to the validity comes after the shift by delta, since valid_from and valid_to
          // are fixed instants that do not recur. A span from 10:00 to 12:00 with valid_from 11:00
          // becomes 11:00 to 12:00.
          if (valid_from && start < *valid_from) {
            start = *valid_from;
          }
          // A span without an end takes the end of the validity, if there is one; otherwise it
          // stays open.
          if (valid_until && (!end || *valid_until < *end)) {
            end = valid_until;
          }
          if (end && *end <= start) {
            continue;  // never in force
          }
          built.push_back(
              LimitingPeriod{profile.stack_level,
                             ChargeLimit{period.limit, unit_of(schedule.charging_rate_unit),
                                         period.number_phases, schedule.min_charging_rate},
                             purpose, start, end, recurrency});
        }
      }
      std::vector<LimitingPeriod>& list = limiting_periods[purpose];
      list.insert(list.end(), built.begin(), built.end());
    } catch (const std::exception&) {
      _log.error("_get_limiting_periods| left out profile " +
                 std::to_string(profile.charging_profile_id) + " of connector " +
                 std::to_string(connector_id) + ": " + log::describe_current_exception());
    }
  }
  return limiting_periods;
}

// Collects the instants at which the limit can change, with both ends of the window included. For
// a window from 10:00 to 11:00, a span from 10:15 to 12:00 gives 10:15 only. The result is sorted
// but may hold the same instant several times, and it does not add the window's start by itself.
std::vector<Instant> SmartCharging::_get_breakpoints(const LimitingPeriods& limiting_periods,
                                                     Instant start, Instant end) {
  const bool debug = _log.is_enabled_for(log::DEBUG);
  const bool info = _log.is_enabled_for(log::INFO);
  if (debug) {
    _log.debug("_get_breakpoints| start: " + instant_text(start) + " - end: " + instant_text(end));
    _log.debug("_get_breakpoints| limiting_periods.values(): " + limiting_periods.values_repr());
  }
  std::vector<Instant> breakpoints;
  for (const ChargingProfilePurposeType purpose : LimitingPeriods::PURPOSES) {
    for (const LimitingPeriod& period : limiting_periods[purpose]) {
      if (info) {
        _log.info("_get_breakpoints| period: " + period.repr() +
                  " - start: " + instant_text(start) + " - end: " + instant_text(end));
      }
      if (start <= period.start && period.start <= end) {
        breakpoints.push_back(period.start);
      }
      if (period.end && start <= *period.end && *period.end <= end) {
        breakpoints.push_back(*period.end);
      }
    }
  }
  std::sort(breakpoints.begin(), breakpoints.end());
  return breakpoints;
}

// The purposes do not rank alike. A TxProfile limit replaces the default limit even when it is
// higher, and the station maximum then caps the outcome. With a maximum of 32 A, a default of 10 A
// and a transaction limit of 16 A the result is 16 A; without the transaction limit it is 10 A.
std::optional<ChargeLimit> SmartCharging::_get_limit_at(const LimitingPeriods& limiting_periods,
                                                        Instant check_time) {
  const std::optional<ChargeLimit> chargepoint_limit = _get_purpose_limit_at(
      limiting_periods, ChargingProfilePurposeType::charge_point_max_profile, check_time);
  const std::optional<ChargeLimit> default_limit = _get_purpose_limit_at(
      limiting_periods, ChargingProfilePurposeType::tx_default_profile, check_time);
  const std::optional<ChargeLimit> transaction_limit =
      _get_purpose_limit_at(limiting_periods, ChargingProfilePurposeType::tx_profile, check_time);
  if (_log.is_enabled_for(log::DEBUG)) {
    _log.debug("_get_limit_at| chargepoint_limit: " + optional_limit_text(chargepoint_limit) +
               " - default_limit: " + optional_limit_text(default_limit) +
               " - transaction_limit: " + optional_limit_text(transaction_limit));
  }
  return toolbox::safe_min(
      {chargepoint_limit, transaction_limit ? transaction_limit : default_limit});
}

// Among the spans of one purpose the highest stack level wins, whatever its limit. On equal levels
// the span that comes first in the list stays, because the comparison is strict.
std::optional<ChargeLimit> SmartCharging::_get_purpose_limit_at(const LimitingPeriods& limits,
                                                                ChargingProfilePurposeType purpose,
                                                                Instant check_time) {
  const LimitingPeriod* best = nullptr;
  for (const LimitingPeriod& period : limits[purpose]) {
    // The extra test makes the end exclusive. Where one span ends at 11:00 and the next starts at
    // 11:00, only the second counts at that instant; otherwise the old one could still win.
    const bool in_force = period.is_valid(check_time) && !(period.end && *period.end == check_time);
    if (in_force && (best == nullptr || period.stack > best->stack)) {
      best = &period;
    }
  }
  return best != nullptr ? std::optional<ChargeLimit>(best->limit) : std::nullopt;
}

call_result::GetCompositeSchedulePayload SmartCharging::on_get_composite_schedule(
    const call::GetCompositeSchedulePayload& request) {
  _log.info("on_get_composite_schedule| connector_id: " + std::to_string(request.connector_id) +
            " - duration: " + std::to_string(request.duration) +
            " - charging_rate_unit: " + text_or_none(request.charging_rate_unit));
  if (request.connector_id > _cp.num_connectors()) {
    _log.error("on_get_composite_schedule| connector_id: " + std::to_string(request.connector_id) +
               " is higher than num_connectors");
    return call_result::GetCompositeSchedulePayload(
        ocpp::v16::GetCompositeScheduleStatus::rejected);
  }
  // The schedule start, the window and all offsets below are measured from this one instant.
  const Instant start = now_instant();
  _scph->delete_obsolete_profiles();
  const LimitingPeriods connector_periods =
      _get_limiting_periods(request.connector_id, request.duration, start);
  _log.info("on_get_composite_schedule| limiting_periods: " + connector_periods.repr() + " ");
  const LimitingPeriods station_periods = _get_limiting_periods(0, request.duration, start);
  // The merged spans serve only to find breakpoints and for the log. Limits are taken from the two
  // sets separately, because in a merged list a high stack level on the connector would hide a
  // station limit of the same purpose.
  LimitingPeriods combined;
  for (const ChargingProfilePurposeType purpose : LimitingPeriods::PURPOSES) {
    combined[purpose] = connector_periods[purpose];
    combined[purpose].insert(combined[purpose].end(), station_periods[purpose].begin(),
                             station_periods[purpose].end());
  }
  _log.info("on_get_composite_schedule| combined_limiting_periods: " + combined.repr() + " ");

  const Instant end = start + std::chrono::seconds(request.duration);
  // The start comes first so that the opening limit is examined even if nothing changes there. The
  // found instants are sorted and not before the start, so the whole list is ascending, as the
  // loop below needs.
  std::vector<Instant> breakpoints = {start};
  const std::vector<Instant> found = _get_breakpoints(combined, start, end);
  breakpoints.insert(breakpoints.end(), found.begin(), found.end());
  if (_log.is_enabled_for(log::INFO)) {
    std::string text = "[";
    for (const Instant breakpoint : breakpoints) {
      text += (text.size() > 1 ? ", " : "") + instant_text(breakpoint);
    }
    _log.info("on_get_composite_schedule| breakpoints: " + text + "]");
  }

  // Amps are used when the request names no unit.
  const ChargingRateUnitType unit = request.charging_rate_unit
                                        ? unit_of(*request.charging_rate_unit)
                                        : ChargingRateUnitType::amps;
  std::vector<ChargingSchedulePeriod> periods;
  double min_charging_rate = 0;
  // The schedule ends where the limits first stop: a period list cannot say "no limit".
  std::int64_t duration = request.duration;
  for (const Instant breakpoint : breakpoints) {
    const std::optional<ChargeLimit> connector_limit = _get_limit_at(connector_periods, breakpoint);
    // For connector 0 both sets hold the same station profiles, so a second look would add
    // nothing.
    const std::optional<ChargeLimit> station_limit =
        request.connector_id != 0 ? _get_limit_at(station_periods, breakpoint) : std::nullopt;
    const std::optional<ChargeLimit> limit = toolbox::safe_min({connector_limit, station_limit});
    if (!limit) {
      // A limit that stops before the end of the window shortens the schedule: a stop 30 minutes
      // after the start gives a duration of 1800. If there is none at the start itself, the
      // duration is 0, no period remains and the request is refused below, even if a limit begins
      // later.
      if (breakpoint < end) {
        duration = std::chrono::floor<std::chrono::seconds>(breakpoint - start).count();
        // Offsets are whole seconds, so a limit that starts and stops within one second would
        // leave a period that begins at the very end of the schedule.
        std::erase_if(periods, [&](const ChargingSchedulePeriod& period) {
          return period.start_period >= duration;
        });
        break;
      }
      continue;
    }
    // The schedule has a single minimum rate, so the highest one met on the way is kept, converted
    // to the unit of the answer first. Without any it stays 0.
    if (limit->min_charging_rate) {
      min_charging_rate =
          std::max(min_charging_rate, rate_in(*limit->min_charging_rate, *limit, unit));
    }
    const double value =
        tenths_down(unit == ChargingRateUnitType::amps ? limit->amp_limit() : limit->watt_limit());
    const std::int64_t start_period =
        std::chrono::floor<std::chrono::seconds>(breakpoint - start).count();
    // This has to come before the comparison below, which must see the period that really
    // precedes. With 16 A from 0 and 10 A from 600, a later instant in second 600 that gives 16 A
    // removes the 10 A period, and the first one simply goes on.
    if (!periods.empty() && periods.back().start_period == start_period) {
      periods.pop_back();  // the later instant of the same second holds for the rest of it
    }
    // Both values come from tenths_down, so comparing them exactly is sound. Limits of 16, 16 and
    // 10 A at 0, 600 and 1200 seconds give two periods, starting at 0 and 1200. A change in the
    // number of phases alone also starts a new period.
    if (!periods.empty() && periods.back().limit == value &&
        periods.back().number_phases == limit->num_phases) {
      continue;  // the same limit goes on
    }
    periods.emplace_back(start_period, value, limit->num_phases);
  }
  if (_log.is_enabled_for(log::INFO)) {
    std::string text = "[";
    for (const ChargingSchedulePeriod& period : periods) {
      text += (text.size() > 1 ? ", " : "") + period.repr();
    }
    _log.info("on_get_composite_schedule| charging_schedule_periods: " + text + "]");
  }
  if (periods.empty()) {
    // No limit at the start: no schedule to report (it holds one period at least).
    _log.info("on_get_composite_schedule| no charging profile limits connector " +
              std::to_string(request.connector_id) + " from now on: Rejected");
    return call_result::GetCompositeSchedulePayload(
        ocpp::v16::GetCompositeScheduleStatus::rejected);
  }
  // The same text goes into the schedule and into the reply, so both name the same start.
  const std::string schedule_start =
      format_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(start));
  std::vector<ocpp::v16::Nested<ChargingSchedulePeriod>> nested(periods.begin(), periods.end());
  // The duration here is the shortened one if the limits stopped early, not the one requested.
  const ChargingSchedule schedule(unit, std::move(nested), duration, schedule_start,
                                  tenths_down(min_charging_rate));
  return call_result::GetCompositeSchedulePayload(ocpp::v16::GetCompositeScheduleStatus::accepted,
                                                  request.connector_id, schedule_start,
                                                  schedule.to_field_dict());
}

}  // namespace dcf::ocpp16
