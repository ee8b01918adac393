#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::ConfigurationStatus;

class MeterValuesManager;

// A function run after each write of a configuration key, with the name its log lines show. It
// gets the key and the value written in its typed form (a boolean, an integer or the text).
struct KeyChangeCallback {
  std::string name;
  std::function<void(std::string_view key, const toolbox::Json& value)> fn;
};

// The answer to GetConfiguration: the reported keys and the names asked for that the store
// lacks.
struct ConfigurationKeys {
  // {"key": <name>, "readonly": <bool>, "value": <stored text>} per reported key, in the form
  // of the answer's configuration keys.
  toolbox::Json configuration_keys = toolbox::Json::array();
  std::vector<std::string> unknown_keys;
};

// The outcome of one validation rule: whether the value passed, and the value the next rules see
// and that is finally stored (a rule may hand on a boolean or an integer in place of the text).
struct RuleResult {
  bool passed;
  toolbox::Json value;
};

// A configuration key that the cloud knows under a name of its own.
struct ReportedKey {
  std::string_view pty_name_ocpp;  // the configuration key
  std::string_view pty_name_iot;   // the cloud name
  bool operator==(const ReportedKey&) const = default;
};

// The keys that the cloud reads and changes under its own names. The OCPP keys number the
// connectors from 1, the cloud names from 0.
struct ReportedKeys {
  static constexpr ReportedKey URL{"URL", "ocpp_addr"};
  static constexpr ReportedKey ID{"ID", "ocpp_id"};
  static constexpr ReportedKey FREE_MODE{"OcppFreeMode", "ocpp_freemode"};
  static constexpr ReportedKey FREE_MODE_CONNECTOR_1{"OcppFreeModeConnector1",
                                                     "ocpp_freemode_rfid_0"};
  static constexpr ReportedKey FREE_MODE_CONNECTOR_2{"OcppFreeModeConnector2",
                                                     "ocpp_freemode_rfid_1"};

  // Every member by its name, in this order: the order of every mapping and loop over them.
  static constexpr std::array<std::pair<std::string_view, ReportedKey>, 5> ALL{{
      {"URL", URL},
      {"ID", ID},
      {"FREE_MODE", FREE_MODE},
      {"FREE_MODE_CONNECTOR_1", FREE_MODE_CONNECTOR_1},
      {"FREE_MODE_CONNECTOR_2", FREE_MODE_CONNECTOR_2},
  }};
};

using KeyMapping = std::vector<std::pair<std::string_view, std::string_view>>;

// The store of the station's OCPP configuration keys: the hash "OCPP:keys" of the persistent
// server, one text per key as the store codec writes it. It fills in and resets the keys at each
// start, answers GetConfiguration, validates and writes ChangeConfiguration with the key-change
// callbacks, and serves the keys that the cloud knows under names of its own.
//
// One instance per process; a forked child inherits its parent's. Reads and writes take no lock
// (each command is one step on the server); the callbacks of a write run under the store's
// callback lock, which registration takes as well. The lock is not re-entrant: a callback must
// neither register a callback nor change a key. Redis failures reach the caller.
class OCPPConfigHandler : public toolbox::Singleton<OCPPConfigHandler> {
 public:
  static constexpr std::string_view OCPP_KEYS = "OCPP:keys";

  // The persistent server's socket, before the first instance; the station's by default (also
  // for an empty path).
  static void configure(std::string redis_persistent_sock);
  static const std::string& persistent_sock() { return _persistent_sock; }

  // --- the store ---------------------------------------------------------------------------

  // Keeps the charge point's measurer adapter (which must outlive the store) for the measurand
  // rule, then fills in the keys: every key of the table that the hash lacks gets its default,
  // the five reset keys get theirs, GetConfigurationMaxKeys the number of fields. Only what
  // changes is written; every other stored text stays byte for byte.
  void configure(const MeasurerAdapter& ma);
  // Keeps the charge point's meter-values manager (none until the Core profile is configured).
  // The measurand rule does not need it: it reads the measurer adapter given to configure.
  void set_meter_values_manager(const MeterValuesManager* mvm);
  const MeterValuesManager* meter_values_manager() const {
    return _mvm.load(std::memory_order_acquire);
  }
  // The fill-in alone, for a process that writes keys without the OCPP client (the measurand
  // rule then stays unavailable).
  void _initialize_configuration();

  // Registers `callback` for `key` (any name, not checked against the table); it runs after each
  // write of that key, after the callbacks registered before it. Registered twice, it runs twice.
  void add_key_change_callback(std::string_view key, KeyChangeCallback callback);

  // The key's value decoded by the store codec ("true" gives true, "60" the integer 60, other
  // texts stay text); null when the hash lacks the key.
  toolbox::Json get_ocpp_configuration(std::string_view key) const;
  // The key's stored text as it is, for readers of text keys (an ID "1E3" stays "1E3"); none when
  // the hash lacks the key.
  std::optional<std::string> get_ocpp_configuration_text(std::string_view key) const;

  // The GetConfiguration answer: without names (none, or an empty list) every field of the hash
  // in the server's order; else each name in the order given, once per time it is asked. The
  // write-only keys are never reported, neither as keys nor as unknown ones. Values are the
  // stored texts.
  ConfigurationKeys get_configuration_keys(
      const std::optional<std::vector<std::string>>& keys = std::nullopt) const;

  // --- ChangeConfiguration -----------------------------------------------------------------

  // Validates `value` for `key`, stores an accepted value, runs the key's callbacks and answers
  // Accepted, or RebootRequired for the keys that need one. NotSupported for a key the hash lacks
  // (names match exactly, case included), Rejected for a refused value; then nothing is written.
  ConfigurationStatus change_configuration(std::string_view key, const toolbox::Json& value);
  // (NotSupported, null), (Rejected, null) or (Accepted, the value to store).
  std::pair<ConfigurationStatus, toolbox::Json> _validate_new_key(std::string_view key,
                                                                  const toolbox::Json& value);

  // The rules. Each refuses a value of the wrong kind rather than failing.
  // At most as many comma-separated items as the key "<key>MaxLength" holds (the empty text has
  // none). dcf::ValueError when that key does not hold a whole number.
  RuleResult _validate_max_length(std::string_view key, const toolbox::Json& value) const;
  // A boolean, or one of "true", "false", "True", "False"; hands on the boolean.
  static RuleResult _validate_bool(std::string_view key, const toolbox::Json& value);
  // A whole number (a text with blanks around it and a sign allowed) within the key's bounds,
  // both included; hands on the integer.
  static RuleResult _validate_range(std::string_view key, const toolbox::Json& value);
  // Every item names a measurand that the measurer adapter supports, each once.
  // dcf::RuntimeError before configure gave the adapter.
  RuleResult _validate_measurand(std::string_view key, const toolbox::Json& value) const;

  // Stores `value` without any check (a text as it is, anything else as its JSON text), then
  // runs the key's callbacks in order under the callback lock; a failing one is logged and the
  // next still runs.
  void _set_ocpp_key(std::string_view key, const toolbox::Json& value);

  // --- the keys the cloud knows under names of its own ---------------------------------------

  static std::vector<std::pair<std::string_view, ReportedKey>> get_all_reported_ocpp_keys();
  // Configuration key -> cloud name, in table order.
  static KeyMapping ocpp2iot_key_mapping();
  // Cloud name -> configuration key, in table order.
  static KeyMapping iot2ocpp_key_mapping();

  // Cloud name -> current value, in table order: the stored text of the text keys, the decoded
  // boolean of OcppFreeMode.
  toolbox::Json get_ocpp_reported_keys() const;
  // The entry of the external property interface: `key` is a cloud name or else a configuration
  // key. A refused value shows only in the log lines.
  void set_ocpp_config_external(std::string_view key, const toolbox::Json& value);
  // Changes the key whose cloud name is `key` (nothing for a name outside the table); a new URL or
  // ID, accepted or not, asks for a reboot with reason "ocpp_conf".
  void change_configuration_from_iot(std::string_view key, const toolbox::Json& value);
  // Registers `callback` for each of the five keys; it gets the configuration key, not the cloud
  // name. dcf::ValueError "Provided callback: <name> is not callable." for an empty function.
  void subscribe_to_reported_keys_change(const KeyChangeCallback& callback);

  // The keys that describe the station, brought to the given values at each start, outside the
  // validation: SupportedFeatureProfiles and SupportedFeatureProfilesMaxLength (both written when
  // either differs from the stored text), NumberOfConnectors, the limit AUTH_MAX_TAGS under
  // SendLocalListMaxLength and LocalAuthListMaxLength, and the profile store's limits under the
  // five SmartCharging keys (each written when it differs).
  void set_supported_features_profiles_config(std::string_view supported_profiles,
                                              std::int64_t max_length,
                                              std::int64_t number_of_connectors);

 private:
  friend class toolbox::Singleton<OCPPConfigHandler>;
  OCPPConfigHandler();

  // Writes `value` when the stored text differs from its stored form.
  void set_if_changed(std::string_view key, const toolbox::Json& value);

  inline static std::string _persistent_sock{REDIS_PERSISTENT_SOCK};

  log::Logger& _log;
  redis_utils::RedisInterface _ri;
  std::atomic<const MeasurerAdapter*> _ma{nullptr};  // set by configure
  std::atomic<const MeterValuesManager*> _mvm{nullptr};
  std::mutex _lock;  // guards _change_cb; held while callbacks run
  std::map<std::string, std::vector<KeyChangeCallback>, std::less<>> _change_cb;
};

}  // namespace dcf::ocpp16
