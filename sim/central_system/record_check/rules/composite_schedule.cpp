#include "sim/central_system/record_check/rules/composite_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dcf::sim::central_system {
namespace {

constexpr double SLACK_S = 1.0;  // the answer's start lies within the second it names
constexpr double LIMIT_SLACK = 1e-6;

std::optional<double> number_member(const Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains(key) || !object[std::string(key)].is_number()) {
    return std::nullopt;
  }
  return object[std::string(key)].get<double>();
}

std::string number_text(double value) {
  return toolbox::dump_json(Json(value));
}

std::string offset_text(double seconds) {
  return "+" + std::to_string(static_cast<long long>(std::floor(seconds))) + " s";
}

// One period of a profile, in seconds since the epoch.
struct Span {
  double start;
  double end;  // infinity: no end
  double limit;
  std::string unit;
  std::string purpose;
  std::int64_t stack;
  std::int64_t connector;
};

struct Limit {
  double value;
  std::string unit;
};

// The periods of the profiles that bear on the connector, or none when one of them is not
// Absolute, recurs, or cannot be read.
std::optional<std::vector<Span>> spans_of(const ProfileModel& model, std::int64_t connector) {
  std::vector<Span> spans;
  for (const InstalledProfile& installed : model.profiles()) {
    const Json& profile = installed.profile;
    const std::string purpose = text_member(profile, "chargingProfilePurpose").value_or("");
    const bool bears = installed.connector == 0
                           ? purpose == "ChargePointMaxProfile" || purpose == "TxDefaultProfile"
                           : installed.connector == connector &&
                                 (purpose == "TxDefaultProfile" || purpose == "TxProfile");
    if (!bears) {
      continue;
    }
    if (text_member(profile, "chargingProfileKind") != "Absolute" ||
        profile.contains("recurrencyKind") || !profile.contains("chargingSchedule")) {
      return std::nullopt;
    }
    const Json& schedule = profile["chargingSchedule"];
    const std::optional<double> start = seconds_of(text_member(schedule, "startSchedule"));
    const std::optional<std::int64_t> stack = integer_member(profile, "stackLevel");
    if (!start || !stack || !schedule.contains("chargingSchedulePeriod") ||
        !schedule["chargingSchedulePeriod"].is_array()) {
      return std::nullopt;
    }
    const double infinite = std::numeric_limits<double>::infinity();
    const std::optional<std::int64_t> duration = integer_member(schedule, "duration");
    const double schedule_end = duration && *duration > 0 ? *start + *duration : infinite;
    const double valid_from = seconds_of(text_member(profile, "validFrom")).value_or(-infinite);
    const double valid_to = seconds_of(text_member(profile, "validTo")).value_or(infinite);
    const Json& periods = schedule["chargingSchedulePeriod"];
    for (std::size_t i = 0; i < periods.size(); ++i) {
      const std::optional<std::int64_t> offset = integer_member(periods[i], "startPeriod");
      const std::optional<double> limit = number_member(periods[i], "limit");
      if (!offset || !limit) {
        return std::nullopt;
      }
      double end = schedule_end;
      if (i + 1 < periods.size()) {
        const std::optional<std::int64_t> next = integer_member(periods[i + 1], "startPeriod");
        if (!next) {
          return std::nullopt;
        }
        end = std::min(end, *start + *next);
      }
      const double from = std::max(*start + *offset, valid_from);
      end = std::min(end, valid_to);
      if (from < end) {
        spans.push_back({from, end, *limit, text_member(schedule, "chargingRateUnit").value_or(""),
                         purpose, *stack, installed.connector});
      }
    }
  }
  return spans;
}

// The limit of one purpose on one connector at `t`: that of its highest stack level in force.
std::optional<Limit> purpose_limit(const std::vector<Span>& spans, const std::string& purpose,
                                   std::int64_t connector, double t) {
  const Span* best = nullptr;
  for (const Span& span : spans) {
    if (span.purpose == purpose && span.connector == connector && span.start <= t && t < span.end &&
        (best == nullptr || span.stack > best->stack)) {
      best = &span;
    }
  }
  return best != nullptr ? std::optional<Limit>(Limit{best->limit, best->unit}) : std::nullopt;
}

// The bound the profiles set at `t`: the station's maximum and the transaction's limit (its
// TxProfile, else the connector's default, else the station's default), the lower when both
// apply; "unit" empty when the two are in different units (no bound to compare with).
std::optional<Limit> bound_at(const std::vector<Span>& spans, std::int64_t connector, double t) {
  const std::optional<Limit> station = purpose_limit(spans, "ChargePointMaxProfile", 0, t);
  std::optional<Limit> transaction = purpose_limit(spans, "TxProfile", connector, t);
  if (!transaction) {
    transaction = purpose_limit(spans, "TxDefaultProfile", connector, t);
  }
  if (!transaction) {
    transaction = purpose_limit(spans, "TxDefaultProfile", 0, t);
  }
  if (!station || !transaction) {
    return station ? station : transaction;
  }
  if (station->unit != transaction->unit) {
    return Limit{std::min(station->value, transaction->value), ""};
  }
  return station->value <= transaction->value ? station : transaction;
}

}  // namespace

std::vector<std::string> composite_schedule_failures(const Json& request, const Json& answer,
                                                     const ProfileModel& model) {
  const std::optional<std::string> start_text = text_member(answer, "scheduleStart");
  if (!start_text || !answer.contains("chargingSchedule")) {
    return {
        "a composite schedule answered Accepted without its scheduleStart and "
        "chargingSchedule"};
  }
  const Json& schedule = answer["chargingSchedule"];
  if (!schedule.contains("chargingSchedulePeriod") ||
      !schedule["chargingSchedulePeriod"].is_array() ||
      schedule["chargingSchedulePeriod"].empty()) {
    return {
        "a composite schedule answered Accepted without any period (a ChargingSchedule has "
        "at least one)"};
  }
  const std::optional<std::int64_t> connector = integer_member(request, "connectorId");
  const std::optional<std::int64_t> window = integer_member(request, "duration");
  const std::optional<double> start = seconds_of(start_text);
  if (!model.known() || !connector || *connector <= 0 || !window || !start) {
    return {};
  }
  const std::optional<std::vector<Span>> spans = spans_of(model, *connector);
  if (!spans) {
    return {};
  }
  // The answer's periods: start offset and limit, in order; its end.
  const std::string unit = text_member(schedule, "chargingRateUnit").value_or("");
  std::vector<std::pair<double, double>> periods;
  for (const Json& period : schedule["chargingSchedulePeriod"]) {
    const std::optional<std::int64_t> offset = integer_member(period, "startPeriod");
    const std::optional<double> limit = number_member(period, "limit");
    if (!offset || !limit) {
      return {};
    }
    periods.emplace_back(static_cast<double>(*offset), *limit);
  }
  const std::optional<std::int64_t> duration = integer_member(schedule, "duration");
  const double end =
      duration ? static_cast<double>(std::min(*duration, *window)) : static_cast<double>(*window);

  // Every instant (from the start) at which the profiles' bound may change.
  std::vector<double> changes;
  for (const Span& span : *spans) {
    for (const double at : {span.start - *start, span.end - *start}) {
      if (at > 0 && at < *window) {
        changes.push_back(at);
      }
    }
  }
  std::sort(changes.begin(), changes.end());
  const auto bound = [&](double offset) { return bound_at(*spans, *connector, *start + offset); };

  std::vector<std::string> failures;
  // Never above: over the part of each period that lies in it whatever the start's fraction.
  for (std::size_t i = 0; i < periods.size() && failures.empty(); ++i) {
    const double from = periods[i].first + SLACK_S;
    const double to = i + 1 < periods.size() ? periods[i + 1].first : end;
    if (from >= to) {
      continue;
    }
    std::vector<double> cuts = {from};
    for (const double at : changes) {
      if (at > from && at < to) {
        cuts.push_back(at);
      }
    }
    cuts.push_back(to);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const std::optional<Limit> limit = bound((cuts[k] + cuts[k + 1]) / 2);
      if (limit && limit->unit == unit && periods[i].second > limit->value + LIMIT_SLACK) {
        failures.push_back("the composite schedule allows " + number_text(periods[i].second) + " " +
                           unit + " at " + offset_text(cuts[k]) + ", where the profiles allow " +
                           number_text(limit->value));
        break;
      }
    }
  }
  // Where the profiles' limit ends, a period begins or the schedule ends.
  for (const double at : changes) {
    if (!bound(at - 1e-3) || bound(at) || at + SLACK_S >= end) {
      continue;
    }
    const bool period_there = std::any_of(periods.begin(), periods.end(), [&](const auto& p) {
      return p.first >= at - 2 * SLACK_S && p.first <= at + SLACK_S;
    });
    const bool ends_there = end >= at - 2 * SLACK_S && end <= at + SLACK_S;
    if (!period_there && !ends_there) {
      failures.push_back("the profiles' limit ends at " + offset_text(at) +
                         ", but the composite schedule goes on with the period before it");
    }
  }
  // No end while the profiles still limit.
  if (end + SLACK_S < static_cast<double>(*window) && bound(end + 1.5 * SLACK_S)) {
    failures.push_back("the composite schedule ends at " + offset_text(end) +
                       " while the profiles still limit");
  }
  return failures;
}

}  // namespace dcf::sim::central_system
