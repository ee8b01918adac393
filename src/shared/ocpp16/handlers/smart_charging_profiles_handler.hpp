#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/datatypes.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::ChargingProfile;
using ocpp::v16::ChargingProfileKindType;
using ocpp::v16::ChargingProfilePurposeType;
using ocpp::v16::ChargingProfileStatus;
using ocpp::v16::ChargingRateUnitType;
using ocpp::v16::ChargingSchedule;
using ocpp::v16::ChargingSchedulePeriod;
using ocpp::v16::ClearChargingProfileStatus;
using ocpp::v16::RecurrencyKind;

// The charging profiles of the charge point, one hash per OCPP connector id (0 is the station)
// on the persistent server: field = profile id in decimal, value = the profile's JSON text. The
// store keeps nothing of the profiles in memory; it only remembers, until their transaction
// starts, the transaction profiles a remote start installed (see hold_tx_profile).
class SmartChargingProfilesHandler {
 public:
  using Clock = std::chrono::steady_clock;

  SmartChargingProfilesHandler(TransactionsCacheHandler& transactions_cache,
                               std::int64_t num_connectors,
                               std::string_view redis_persistent_sock = REDIS_PERSISTENT_SOCK);

  // "OCPP:charging_profiles_connector_<id>".
  static std::string _profile_key(std::int64_t connector_id);
  // The stored JSON text of a profile: every member in record order, absent ones as null, the
  // limits and the minimum rate as reals.
  static std::string profile_text(const ChargingProfile& profile);

  // Builds a record from a map with snake_case keys (a stored object or a received profile).
  // Fails at the first member that cannot be read, in record order (id, stack level, purpose,
  // kind, transaction id, recurrency kind, validity; then the schedule's unit, periods, duration,
  // start, minimum rate): dcf::ValueError, dcf::TypeError or dcf::KeyError.
  static ChargingProfile deserialize_charging_profile(const toolbox::Json& profile);
  static ChargingProfile _deserialize_charging_profile(std::string_view charging_profile);

  // Whether a TxProfile needs the transaction of its connector to run already (the central
  // system's SetChargingProfile), or belongs to the transaction a remote start is beginning.
  enum class TxProfileFor { running_transaction, coming_transaction };

  // Validates the profile and, when it is admitted, replaces what it displaces on that
  // connector and stores it.
  ChargingProfileStatus set_charging_profile(
      std::int64_t connector_id, const ChargingProfile& charging_profile,
      TxProfileFor tx_profile_for = TxProfileFor::running_transaction);
  void _add_charging_profile(std::int64_t connector_id, const ChargingProfile& profile);
  // Whether a profile of that id was stored there.
  bool _remove_charging_profile(std::int64_t connector_id, std::int64_t profile_id);
  // The connector's readable profiles in the server's order. A value that cannot be read back is
  // left out with one error line naming hash and field; it stays stored until a
  // ClearChargingProfile removes it.
  std::vector<ChargingProfile> get_profiles(std::int64_t connector_id);
  void _clear_profile_overlap(std::int64_t connector_id, const ChargingProfile& charging_profile);
  // Removes the expired profiles and the transaction profiles of connectors without a cached
  // transaction (except those held for a remote start), at one instant of the program clock.
  void delete_obsolete_profiles();

  // The ordered checks; past those of the profile itself, the store's limits
  // (CHARGE_PROFILE_MAX_STACK_LEVEL, CHARGING_SCHEDULE_MAX_PERIODS and, counting the profiles
  // that it would leave stored, MAX_CHARGING_PROFILES_INSTALLED).
  ChargingProfileStatus _validate_profile(
      std::int64_t connector_id, const ChargingProfile& profile,
      TxProfileFor tx_profile_for = TxProfileFor::running_transaction);
  static bool _is_schedule_start_period_incrementing(
      const std::vector<ocpp::v16::Nested<ChargingSchedulePeriod>>& periods);

  // ClearChargingProfile: a profile goes when every criterion given matches it; a purpose or
  // stack level without a connector looks at every connector. "Accepted" when a profile went,
  // "Unknown" when none matched.
  ClearChargingProfileStatus clear_smart_charging_profiles(
      std::optional<std::int64_t> profile_id = std::nullopt,
      std::optional<std::int64_t> connector_id = std::nullopt,
      std::optional<std::string> purpose = std::nullopt,
      std::optional<std::int64_t> stack_level = std::nullopt);

  // Keeps a transaction profile that a remote start stored on a connector without a cached
  // transaction through the sweeps, until that connector's transaction is cached or `patience`
  // has passed, whichever comes first.
  void hold_tx_profile(std::int64_t connector_id, std::int64_t profile_id,
                       std::chrono::seconds patience);

  // --- validity and timing ---

  using Instant = std::chrono::sys_time<std::chrono::microseconds>;
  struct PeriodBounds {
    Instant start;
    std::optional<Instant> end;  // none: no end
    bool operator==(const PeriodBounds&) const = default;
  };
  // The profile's purposes in force at a moment, each with its profiles by descending stack
  // level (ties in store order), purposes in order of their first profile; no empty list.
  using RankedProfiles =
      std::vector<std::pair<ChargingProfilePurposeType, std::vector<ChargingProfile>>>;

  // A date-time text of a profile: none when absent or empty, else its instant (dcf::ValueError
  // when it is no date-time).
  static std::optional<Instant> bound_instant(const std::optional<std::string>& text);
  // The recurrence step of a recurrency kind, none for a profile that does not recur.
  static std::optional<std::chrono::seconds> recurrence_step(const ChargingProfile& profile);
  // Where the schedule starts: its start_schedule, else the start of the transaction cached for
  // the connector, else none. A text that is no date-time throws dcf::ValueError.
  std::optional<Instant> get_schedule_start(const ChargingProfile& profile,
                                            std::int64_t connector_id);
  // The bounds of one period of a schedule starting at `schedule_start`, `next_period` the one
  // after it (nullptr for the last). The end is the earlier of the next period's start and the
  // schedule's end: start plus duration, and for a recurring profile at most one recurrence.
  static PeriodBounds get_period_bounds(const ChargingProfile& profile, Instant schedule_start,
                                        const ChargingSchedulePeriod& period,
                                        const ChargingSchedulePeriod* next_period);
  // The same with the schedule start of get_schedule_start; none when the schedule has none.
  std::optional<PeriodBounds> get_period_bounds(const ChargingProfile& profile,
                                                std::int64_t connector_id,
                                                const ChargingSchedulePeriod& period,
                                                const ChargingSchedulePeriod* next_period);
  // The offsets of the recurrences of a profile whose schedule starts at `schedule_start` that
  // reach `now` or later and begin before its valid_to (else before now plus `duration`
  // seconds): [0 s] for a profile that does not recur. Recurrences count from the schedule's
  // start; those lying wholly before `now` are left out.
  static std::vector<std::chrono::seconds> get_profile_recurring_deltas(
      const ChargingProfile& profile, Instant schedule_start, std::int64_t duration, Instant now);
  // Whether `time_to_check` lies within valid_from..valid_to, both included; an absent or empty
  // bound does not limit. A bound that is no date-time throws dcf::ValueError.
  static bool _is_time_valid(const ChargingProfile& profile, Instant time_to_check);
  // Whether the schedule has a start and has not run past its duration at `time_to_check`.
  bool _is_schedule_valid(const ChargingProfile& profile, std::int64_t connector_id,
                          Instant time_to_check);
  RankedProfiles get_ranked_profiles(std::int64_t connector_id, Instant time_to_check);
  static RankedProfiles _split_profiles_by_purpose(const std::vector<ChargingProfile>& profiles);

  std::int64_t num_connectors() const { return _num_connectors; }
  TransactionsCacheHandler& transactions_cache() { return _transactions_cache; }
  log::Logger& logger() { return _log; }

 private:
  // Whether a hold keeps this transaction profile of a connector without a transaction now; a
  // hold whose patience has run out is forgotten.
  bool _held(std::int64_t connector_id, std::int64_t profile_id, Clock::time_point now);
  void _release_holds(std::int64_t connector_id);
  // How many profiles the station would hold with `profile` stored on the connector.
  std::int64_t _installed_with(std::int64_t connector_id, const ChargingProfile& profile);
  // Removes every field of the connector's hash, readable or not; whether there was one.
  bool _remove_all(std::int64_t connector_id);

  log::Logger& _log;
  std::int64_t _num_connectors;
  TransactionsCacheHandler& _transactions_cache;
  redis_utils::RedisInterface _client;

  std::mutex _holds_mutex;  // guards _holds
  // Per connector: profile id -> the moment its hold ends.
  std::map<std::int64_t, std::map<std::int64_t, Clock::time_point>> _holds;
};

}  // namespace dcf::ocpp16
