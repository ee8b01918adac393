#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"

#include <algorithm>
#include <utility>

#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/safe_values.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

using ocpp::v16::EnumValue;
using ocpp::v16::Nested;
using toolbox::Json;

constexpr std::string_view REJECTED = "validate_charging_profile| Rejected due to ";

// The member `key` of `map`, or nullptr when it is missing or null. A map that is no JSON object
// fails here, at its first read.
const Json* member(const Json& map, std::string_view key, std::string_view of) {
  if (!map.is_object()) {
    throw TypeError(std::string(of) + " is read from a JSON object, not " +
                    std::string(toolbox::py_type_name(map)));
  }
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::int64_t> optional_integer(const Json& map, std::string_view key,
                                             std::string_view of) {
  const Json* value = member(map, key, of);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_number_integer()) {
    throw TypeError(std::string(of) + "." + std::string(key) + " takes an integer, not " +
                    std::string(toolbox::py_type_name(*value)));
  }
  return value->get<std::int64_t>();
}

std::int64_t required_integer(const Json& map, std::string_view key, std::string_view of) {
  const std::optional<std::int64_t> value = optional_integer(map, key, of);
  if (!value) {
    throw KeyError(std::string(of) + " has no " + std::string(key));
  }
  return *value;
}

std::optional<std::string> optional_text(const Json& map, std::string_view key,
                                         std::string_view of) {
  const Json* value = member(map, key, of);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    throw TypeError(std::string(of) + "." + std::string(key) + " takes a text, not " +
                    std::string(toolbox::py_type_name(*value)));
  }
  return value->get<std::string>();
}

// The member whose text equals the value exactly; dcf::ValueError otherwise (also when absent).
template <class E>
E required_member(const Json& map, std::string_view key, std::string_view of) {
  const Json* value = member(map, key, of);
  if (value != nullptr && value->is_string()) {
    if (const std::optional<E> found = ocpp::v16::find_by_text<E>(value->get<std::string>())) {
      return *found;
    }
  }
  throw ValueError(toolbox::py_repr(value != nullptr ? *value : Json()) + " is not a valid " +
                   std::string(ocpp::v16::TextEnumInfo<E>::NAME));
}

std::optional<double> optional_real(const Json& map, std::string_view key, std::string_view of) {
  const Json* value = member(map, key, of);
  if (value == nullptr) {
    return std::nullopt;
  }
  return toolbox::to_float(*value);
}

ChargingSchedulePeriod deserialize_period(const Json& period) {
  static constexpr std::string_view OF = "ChargingSchedulePeriod";
  const std::int64_t start_period = required_integer(period, "start_period", OF);
  const Json* limit = member(period, "limit", OF);
  if (limit == nullptr) {
    throw KeyError("ChargingSchedulePeriod has no limit");
  }
  const double limit_value = toolbox::to_float(*limit);
  return ChargingSchedulePeriod(start_period, limit_value,
                                optional_integer(period, "number_phases", OF));
}

ChargingSchedule deserialize_schedule(const Json& schedule) {
  static constexpr std::string_view OF = "ChargingSchedule";
  const auto unit = required_member<ChargingRateUnitType>(schedule, "charging_rate_unit", OF);
  const Json* periods = member(schedule, "charging_schedule_period", OF);
  if (periods == nullptr || !periods->is_array()) {
    throw TypeError("ChargingSchedule.charging_schedule_period takes a list, not " +
                    std::string(toolbox::py_type_name(periods != nullptr ? *periods : Json())));
  }
  std::vector<Nested<ChargingSchedulePeriod>> built;
  built.reserve(periods->size());
  for (const Json& period : *periods) {
    built.emplace_back(deserialize_period(period));
  }
  std::optional<std::int64_t> duration = optional_integer(schedule, "duration", OF);
  std::optional<std::string> start = optional_text(schedule, "start_schedule", OF);
  std::optional<double> min_rate = optional_real(schedule, "min_charging_rate", OF);
  return ChargingSchedule(unit, std::move(built), duration, std::move(start), min_rate);
}

const ChargingSchedule& schedule_of(const ChargingProfile& profile) {
  const ChargingSchedule* schedule = profile.charging_schedule.record();
  if (schedule == nullptr) {
    throw TypeError("ChargingProfile.charging_schedule holds no schedule record");
  }
  return *schedule;
}

Json optional_json(const auto& value) {
  return value ? Json(*value) : Json();
}

Json period_json(const ChargingSchedulePeriod& period) {
  Json json = Json::object();
  json["start_period"] = period.start_period;
  json["limit"] = period.limit;
  json["number_phases"] = optional_json(period.number_phases);
  return json;
}

Json schedule_json(const ChargingSchedule& schedule) {
  Json periods = Json::array();
  for (const Nested<ChargingSchedulePeriod>& period : schedule.charging_schedule_period) {
    if (const ChargingSchedulePeriod* record = period.record()) {
      periods.push_back(period_json(*record));
    } else {
      periods.push_back(period_json(deserialize_period(*period.received())));
    }
  }
  Json json = Json::object();
  json["charging_rate_unit"] = schedule.charging_rate_unit.text();
  json["charging_schedule_period"] = std::move(periods);
  json["duration"] = optional_json(schedule.duration);
  json["start_schedule"] = optional_json(schedule.start_schedule);
  json["min_charging_rate"] = optional_json(schedule.min_charging_rate);
  return json;
}

}  // namespace

SmartChargingProfilesHandler::SmartChargingProfilesHandler(
    TransactionsCacheHandler& transactions_cache, std::int64_t num_connectors,
    std::string_view redis_persistent_sock)
    : _log(log::get_logger("OCPP_SmartChargingProfilesHandler")),
      _num_connectors(num_connectors),
      _transactions_cache(transactions_cache),
      _client(redis_persistent_sock) {}

std::string SmartChargingProfilesHandler::_profile_key(std::int64_t connector_id) {
  return "OCPP:charging_profiles_connector_" + std::to_string(connector_id);
}

std::string SmartChargingProfilesHandler::profile_text(const ChargingProfile& profile) {
  Json json = Json::object();
  json["charging_profile_id"] = profile.charging_profile_id;
  json["stack_level"] = profile.stack_level;
  json["charging_profile_purpose"] = profile.charging_profile_purpose.text();
  json["charging_profile_kind"] = profile.charging_profile_kind.text();
  json["charging_schedule"] = schedule_json(schedule_of(profile));
  json["transaction_id"] = optional_json(profile.transaction_id);
  json["recurrency_kind"] =
      profile.recurrency_kind ? Json(profile.recurrency_kind->text()) : Json();
  json["valid_from"] = optional_json(profile.valid_from);
  json["valid_to"] = optional_json(profile.valid_to);
  return toolbox::dump_json(json);
}

ChargingProfile SmartChargingProfilesHandler::deserialize_charging_profile(const Json& profile) {
  static constexpr std::string_view OF = "ChargingProfile";
  const std::int64_t id = required_integer(profile, "charging_profile_id", OF);
  const std::int64_t stack_level = required_integer(profile, "stack_level", OF);
  const auto purpose =
      required_member<ChargingProfilePurposeType>(profile, "charging_profile_purpose", OF);
  const auto kind = required_member<ChargingProfileKindType>(profile, "charging_profile_kind", OF);
  const std::optional<std::int64_t> transaction_id =
      optional_integer(profile, "transaction_id", OF);
  std::optional<EnumValue<RecurrencyKind>> recurrency_kind;
  if (const Json* value = member(profile, "recurrency_kind", OF)) {
    if (value->is_object()) {
      throw TypeError("ChargingProfile.recurrency_kind takes a text, not dict");
    }
    if (value->is_string()) {
      if (const auto found = ocpp::v16::find_by_text<RecurrencyKind>(value->get<std::string>())) {
        recurrency_kind = *found;
      }
    }
  }
  std::optional<std::string> valid_from = optional_text(profile, "valid_from", OF);
  std::optional<std::string> valid_to = optional_text(profile, "valid_to", OF);
  const auto schedule_member = profile.find("charging_schedule");
  ChargingSchedule schedule =
      deserialize_schedule(schedule_member == profile.end() ? Json::object() : *schedule_member);
  return ChargingProfile(id, stack_level, purpose, kind, std::move(schedule), transaction_id,
                         std::move(recurrency_kind), std::move(valid_from), std::move(valid_to));
}

ChargingProfile SmartChargingProfilesHandler::_deserialize_charging_profile(
    std::string_view charging_profile) {
  return deserialize_charging_profile(toolbox::parse_json(charging_profile));
}

ChargingProfileStatus SmartChargingProfilesHandler::set_charging_profile(
    std::int64_t connector_id, const ChargingProfile& charging_profile,
    TxProfileFor tx_profile_for) {
  if (_validate_profile(connector_id, charging_profile, tx_profile_for) !=
      ChargingProfileStatus::accepted) {
    return ChargingProfileStatus::rejected;
  }
  _clear_profile_overlap(connector_id, charging_profile);
  _add_charging_profile(connector_id, charging_profile);
  return ChargingProfileStatus::accepted;
}

void SmartChargingProfilesHandler::_add_charging_profile(std::int64_t connector_id,
                                                         const ChargingProfile& profile) {
  _client.hset(_profile_key(connector_id), std::to_string(profile.charging_profile_id),
               Json(profile_text(profile)), redis_utils::ConversionOptions{.conversion = false});
}

bool SmartChargingProfilesHandler::_remove_charging_profile(std::int64_t connector_id,
                                                            std::int64_t profile_id) {
  const std::string field = std::to_string(profile_id);
  return _client.hdel(_profile_key(connector_id), {std::string_view(field)}) > 0;
}

bool SmartChargingProfilesHandler::_remove_all(std::int64_t connector_id) {
  return _client.delete_(Json(_profile_key(connector_id))) > 0;
}

std::vector<ChargingProfile> SmartChargingProfilesHandler::get_profiles(std::int64_t connector_id) {
  const std::string key = _profile_key(connector_id);
  const redis_utils::Dict stored = _client.hgetall(key, {.conversion = false});
  std::vector<ChargingProfile> profiles;
  profiles.reserve(stored.size());
  for (const auto& [field, value] : stored) {
    try {
      profiles.push_back(_deserialize_charging_profile(value.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      _log.error("get_profiles| skipped the unreadable profile in hash " + key + ", field " +
                 toolbox::py_str(field) + ": " + log::describe_current_exception());
    }
  }
  return profiles;
}

void SmartChargingProfilesHandler::_clear_profile_overlap(std::int64_t connector_id,
                                                          const ChargingProfile& charging_profile) {
  for (const ChargingProfile& stored : get_profiles(connector_id)) {
    if (stored.charging_profile_purpose == charging_profile.charging_profile_purpose &&
        stored.stack_level == charging_profile.stack_level) {
      _remove_charging_profile(connector_id, stored.charging_profile_id);
    }
  }
}

void SmartChargingProfilesHandler::delete_obsolete_profiles() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(platform::clock().system_now());
  const Clock::time_point steady_now = platform::clock().steady_now();
  for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
    const bool has_transaction = _transactions_cache.get_cached_transaction(conn_id).has_value();
    if (has_transaction) {
      _release_holds(conn_id);
    }
    for (const ChargingProfile& profile : get_profiles(conn_id)) {
      if (profile.valid_to && !profile.valid_to->empty()) {
        try {
          if (toolbox::safe_str_to_utc(*profile.valid_to).instant() < now) {
            _remove_charging_profile(conn_id, profile.charging_profile_id);
          }
        } catch (const ValueError&) {
          _log.error("delete_obsolete_profiles| kept profile " +
                     std::to_string(profile.charging_profile_id) + " of " + _profile_key(conn_id) +
                     ": its valid_to '" + *profile.valid_to + "' is no date-time");
        }
      }
      if (profile.charging_profile_purpose == ChargingProfilePurposeType::tx_profile &&
          !has_transaction && !_held(conn_id, profile.charging_profile_id, steady_now)) {
        _remove_charging_profile(conn_id, profile.charging_profile_id);
      }
    }
  }
}

void SmartChargingProfilesHandler::hold_tx_profile(std::int64_t connector_id,
                                                   std::int64_t profile_id,
                                                   std::chrono::seconds patience) {
  std::lock_guard lock(_holds_mutex);
  _holds[connector_id][profile_id] = platform::clock().steady_now() + patience;
}

bool SmartChargingProfilesHandler::_held(std::int64_t connector_id, std::int64_t profile_id,
                                         Clock::time_point now) {
  std::lock_guard lock(_holds_mutex);
  const auto connector = _holds.find(connector_id);
  if (connector == _holds.end()) {
    return false;
  }
  const auto hold = connector->second.find(profile_id);
  if (hold == connector->second.end()) {
    return false;
  }
  if (now < hold->second) {
    return true;
  }
  connector->second.erase(hold);
  return false;
}

void SmartChargingProfilesHandler::_release_holds(std::int64_t connector_id) {
  std::lock_guard lock(_holds_mutex);
  _holds.erase(connector_id);
}

ChargingProfileStatus SmartChargingProfilesHandler::_validate_profile(
    std::int64_t connector_id, const ChargingProfile& profile, TxProfileFor tx_profile_for) {
  _log.info("g | Validating profile: " + profile.repr());
  const auto reject = [&](const std::string& reason) {
    _log.error(std::string(REJECTED) + reason);
    return ChargingProfileStatus::rejected;
  };
  const auto& purpose = profile.charging_profile_purpose;
  const auto& kind = profile.charging_profile_kind;
  const ChargingSchedule& schedule = schedule_of(profile);
  std::vector<ChargingSchedulePeriod> periods;
  for (const Nested<ChargingSchedulePeriod>& period : schedule.charging_schedule_period) {
    periods.push_back(period.record() != nullptr ? *period.record()
                                                 : deserialize_period(*period.received()));
  }

  if (connector_id < 0 || connector_id > _num_connectors) {
    return reject("connector_id being out of value range.");
  }
  if (purpose == ChargingProfilePurposeType::charge_point_max_profile && connector_id != 0) {
    return reject("profile with purpose ChargePointMaxProfile and connector id not 0.");
  }
  if (purpose == ChargingProfilePurposeType::tx_profile &&
      _transactions_cache.get_transaction_id(connector_id) != profile.transaction_id) {
    return reject(
        "profile with purpose TxProfile and no active transaction of given transaction id.");
  }
  if (purpose == ChargingProfilePurposeType::tx_profile && connector_id == 0) {
    return reject("being a TxProfile and connector_id was set to 0.");
  }
  if (purpose == ChargingProfilePurposeType::tx_profile &&
      tx_profile_for == TxProfileFor::running_transaction &&
      !_transactions_cache.get_cached_transaction(connector_id)) {
    return reject("profile with purpose TxProfile and no transaction on connector " +
                  std::to_string(connector_id) + ".");
  }
  if (kind == ChargingProfileKindType::recurring && !profile.recurrency_kind) {
    return reject("charging profile kind being " + std::string(kind.text()) +
                  " and not having a recurrency kind set.");
  }
  if (kind == ChargingProfileKindType::relative && connector_id == 0) {
    return reject("charging profile kind being " + std::string(kind.text()) +
                  " and connector id being 0.");
  }
  if (periods.empty()) {
    return reject("a schedule without any period.");
  }
  if (periods.front().start_period != 0) {
    return reject("first charging schedule period start period " +
                  std::to_string(periods.front().start_period) + " being different than 0.");
  }
  if ((kind == ChargingProfileKindType::recurring || kind == ChargingProfileKindType::absolute) &&
      !schedule.start_schedule) {
    return reject(
        "charging profile kind being Recurring or Absolute and not having a set start_schedule.");
  }
  if (!_is_schedule_start_period_incrementing(schedule.charging_schedule_period)) {
    return reject("a start period of a schedule being smaller than a previous start period.");
  }
  for (const ChargingSchedulePeriod& period : periods) {
    if (period.number_phases && (*period.number_phases < 1 || *period.number_phases > 3)) {
      return reject("a number of phases outside 1 to 3.");
    }
  }
  if (profile.stack_level > CHARGE_PROFILE_MAX_STACK_LEVEL) {
    return reject("stack level " + std::to_string(profile.stack_level) +
                  " being above ChargeProfileMaxStackLevel " +
                  std::to_string(CHARGE_PROFILE_MAX_STACK_LEVEL) + ".");
  }
  if (periods.size() > static_cast<std::size_t>(CHARGING_SCHEDULE_MAX_PERIODS)) {
    return reject(std::to_string(periods.size()) +
                  " schedule periods being more than ChargingScheduleMaxPeriods " +
                  std::to_string(CHARGING_SCHEDULE_MAX_PERIODS) + ".");
  }
  if (_installed_with(connector_id, profile) > MAX_CHARGING_PROFILES_INSTALLED) {
    return reject("more than MaxChargingProfilesInstalled " +
                  std::to_string(MAX_CHARGING_PROFILES_INSTALLED) + " profiles being installed.");
  }
  _log.info("validate_charging_profile| Accepted. All checks passed.");
  return ChargingProfileStatus::accepted;
}

std::int64_t SmartChargingProfilesHandler::_installed_with(std::int64_t connector_id,
                                                           const ChargingProfile& profile) {
  std::int64_t count = 1;
  for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
    const std::string key = _profile_key(conn_id);
    count += _client.client().command({"HLEN", std::string_view(key)})->integer;
  }
  // What the new profile displaces on its connector goes.
  for (const ChargingProfile& stored : get_profiles(connector_id)) {
    if (stored.charging_profile_id == profile.charging_profile_id ||
        (stored.charging_profile_purpose == profile.charging_profile_purpose &&
         stored.stack_level == profile.stack_level)) {
      --count;
    }
  }
  return count;
}

bool SmartChargingProfilesHandler::_is_schedule_start_period_incrementing(
    const std::vector<Nested<ChargingSchedulePeriod>>& periods) {
  std::int64_t reference = -1;
  for (const Nested<ChargingSchedulePeriod>& period : periods) {
    const std::int64_t start = period.record() != nullptr
                                   ? period.record()->start_period
                                   : deserialize_period(*period.received()).start_period;
    if (start <= reference) {
      return false;
    }
    reference = start;
  }
  return true;
}

ClearChargingProfileStatus SmartChargingProfilesHandler::clear_smart_charging_profiles(
    std::optional<std::int64_t> profile_id, std::optional<std::int64_t> connector_id,
    std::optional<std::string> purpose, std::optional<std::int64_t> stack_level) {
  // Accepted when a profile went, Unknown when none matched.
  bool removed = false;
  const auto outcome = [&removed] {
    return removed ? ClearChargingProfileStatus::accepted : ClearChargingProfileStatus::unknown;
  };
  if (profile_id) {
    for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
      removed = _remove_charging_profile(conn_id, *profile_id) || removed;
    }
    return outcome();
  }
  if (!purpose && !stack_level) {
    if (connector_id) {
      removed = _remove_all(*connector_id);
    } else {
      for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
        removed = _remove_all(conn_id) || removed;
      }
    }
    return outcome();
  }
  std::vector<std::int64_t> connectors;
  if (connector_id) {
    connectors.push_back(*connector_id);
  } else {
    for (std::int64_t conn_id = 0; conn_id <= _num_connectors; ++conn_id) {
      connectors.push_back(conn_id);
    }
  }
  for (const std::int64_t conn_id : connectors) {
    for (const ChargingProfile& profile : get_profiles(conn_id)) {
      const bool purpose_matches = !purpose || profile.charging_profile_purpose.text() == *purpose;
      const bool stack_matches = !stack_level || profile.stack_level == *stack_level;
      if (purpose_matches && stack_matches) {
        removed = _remove_charging_profile(conn_id, profile.charging_profile_id) || removed;
      }
    }
  }
  return outcome();
}

using Instant = SmartChargingProfilesHandler::Instant;

std::optional<Instant> SmartChargingProfilesHandler::bound_instant(
    const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return toolbox::safe_str_to_utc(*text).instant();
}

std::optional<std::chrono::seconds> SmartChargingProfilesHandler::recurrence_step(
    const ChargingProfile& profile) {
  if (!profile.recurrency_kind) {
    return std::nullopt;
  }
  if (*profile.recurrency_kind == RecurrencyKind::daily) {
    return std::chrono::seconds(86'400);
  }
  if (*profile.recurrency_kind == RecurrencyKind::weekly) {
    return std::chrono::seconds(604'800);
  }
  return std::nullopt;
}

std::optional<Instant> SmartChargingProfilesHandler::get_schedule_start(
    const ChargingProfile& profile, std::int64_t connector_id) {
  if (const std::optional<Instant> start = bound_instant(schedule_of(profile).start_schedule)) {
    return start;
  }
  const std::optional<TransactionData> transaction =
      _transactions_cache.get_cached_transaction(connector_id);
  if (!transaction) {
    return std::nullopt;
  }
  return bound_instant(transaction->start);
}

SmartChargingProfilesHandler::PeriodBounds SmartChargingProfilesHandler::get_period_bounds(
    const ChargingProfile& profile, Instant schedule_start, const ChargingSchedulePeriod& period,
    const ChargingSchedulePeriod* next_period) {
  const ChargingSchedule& schedule = schedule_of(profile);
  std::optional<std::chrono::seconds> length;
  if (schedule.duration && *schedule.duration != 0) {
    length = std::chrono::seconds(*schedule.duration);
  }
  if (const std::optional<std::chrono::seconds> step = recurrence_step(profile)) {
    length = length ? std::min(*length, *step) : *step;
  }
  std::optional<Instant> end;
  if (length) {
    end = schedule_start + *length;
  }
  if (next_period != nullptr) {
    const Instant next_start = schedule_start + std::chrono::seconds(next_period->start_period);
    end = end ? std::min(*end, next_start) : next_start;
  }
  return {schedule_start + std::chrono::seconds(period.start_period), end};
}

std::optional<SmartChargingProfilesHandler::PeriodBounds>
SmartChargingProfilesHandler::get_period_bounds(const ChargingProfile& profile,
                                                std::int64_t connector_id,
                                                const ChargingSchedulePeriod& period,
                                                const ChargingSchedulePeriod* next_period) {
  const std::optional<Instant> start = get_schedule_start(profile, connector_id);
  if (!start) {
    return std::nullopt;
  }
  return get_period_bounds(profile, *start, period, next_period);
}

std::vector<std::chrono::seconds> SmartChargingProfilesHandler::get_profile_recurring_deltas(
    const ChargingProfile& profile, Instant schedule_start, std::int64_t duration, Instant now) {
  const std::optional<std::chrono::seconds> step = recurrence_step(profile);
  if (!step) {
    return {std::chrono::seconds(0)};
  }
  std::optional<Instant> end_time;
  try {
    end_time = bound_instant(profile.valid_to);
  } catch (const ValueError&) {
  }
  const Instant end = end_time ? *end_time : now + std::chrono::seconds(duration);
  // The first recurrence that does not lie wholly before now.
  std::int64_t first = 0;
  if (now > schedule_start) {
    first = std::chrono::floor<std::chrono::seconds>(now - schedule_start) / *step;
  }
  std::vector<std::chrono::seconds> deltas;
  for (std::int64_t k = first; schedule_start + k * *step < end; ++k) {
    deltas.push_back(k * *step);
  }
  return deltas;
}

bool SmartChargingProfilesHandler::_is_time_valid(const ChargingProfile& profile,
                                                  Instant time_to_check) {
  const std::optional<Instant> valid_from = bound_instant(profile.valid_from);
  const std::optional<Instant> valid_to = bound_instant(profile.valid_to);
  return (!valid_from || *valid_from <= time_to_check) && (!valid_to || time_to_check <= *valid_to);
}

bool SmartChargingProfilesHandler::_is_schedule_valid(const ChargingProfile& profile,
                                                      std::int64_t connector_id,
                                                      Instant time_to_check) {
  const std::optional<Instant> start = get_schedule_start(profile, connector_id);
  if (!start) {
    return false;
  }
  const std::optional<std::int64_t> duration = schedule_of(profile).duration;
  if (!duration || *duration == 0) {
    return true;
  }
  return time_to_check <= *start + std::chrono::seconds(*duration);
}

SmartChargingProfilesHandler::RankedProfiles SmartChargingProfilesHandler::get_ranked_profiles(
    std::int64_t connector_id, Instant time_to_check) {
  std::vector<ChargingProfile> in_force;
  for (ChargingProfile& profile : get_profiles(connector_id)) {
    if (_is_time_valid(profile, time_to_check)) {
      in_force.push_back(std::move(profile));
    }
  }
  std::erase_if(in_force, [&](const ChargingProfile& profile) {
    return !_is_schedule_valid(profile, connector_id, time_to_check);
  });
  std::stable_sort(in_force.begin(), in_force.end(),
                   [](const ChargingProfile& a, const ChargingProfile& b) {
                     return a.stack_level > b.stack_level;
                   });
  return _split_profiles_by_purpose(in_force);
}

SmartChargingProfilesHandler::RankedProfiles
SmartChargingProfilesHandler::_split_profiles_by_purpose(
    const std::vector<ChargingProfile>& profiles) {
  RankedProfiles split;
  for (const ChargingProfile& profile : profiles) {
    const auto purpose = ocpp::v16::enum_from_text<ChargingProfilePurposeType>(
        profile.charging_profile_purpose.text());
    auto entry = std::find_if(split.begin(), split.end(),
                              [&](const auto& pair) { return pair.first == purpose; });
    if (entry == split.end()) {
      split.emplace_back(purpose, std::vector<ChargingProfile>{});
      entry = std::prev(split.end());
    }
    entry->second.push_back(profile);
  }
  return split;
}

}  // namespace dcf::ocpp16
