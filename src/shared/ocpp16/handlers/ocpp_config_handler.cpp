/*
 * Keeps the OCPP configuration in one Redis hash, OCPP_KEYS, and controls how its values are
 * filled, changed, listed and reported under cloud names. A requested change passes an existence
 * check and then a table of rules, each of which may convert the value. What survives is written
 * to the hash and handed to the callbacks registered for that key. Values the program sets itself
 * go straight to the write step, past the rules. The handler takes its socket path when it is
 * constructed, and it must be given a measurer adapter through configure before a measurand list
 * can be checked. The callback table is shared between threads under _lock, while the adapter and
 * manager pointers are atomics.
 */
#include "ocpp16/handlers/ocpp_config_handler.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "log/mask.hpp"
#include "ocpp16/managers/meter_values_manager.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/fork_guard.hpp"
#include "system/reboot.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

namespace {

using toolbox::Json;

// Matched without regard to case by shown(), so another spelling of the key in a request does not
// put its value in a log line.
constexpr std::string_view SECRET_KEY = "AuthorizationKey";
constexpr std::string_view MAX_KEYS = "GetConfigurationMaxKeys";
constexpr std::string_view REBOOT_REASON = "ocpp_conf";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // std::tolower is undefined for negative arguments other than EOF, and a plain char above 127
  // may be negative, hence the casts. The size test comes first because std::equal gets no end for
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value as a log line shows it: the secret key's value never, any other value with the
// secrets a text may carry (a URL's password) masked.
std::string shown(std::string_view key, const Json& value) {
  if (same_ignoring_case(key, SECRET_KEY)) {
    return std::string(log::kSecretMask);
  }
  return log::mask_secrets(toolbox::py_str(value));
}

std::string bool_text(bool value) {
  return value ? "True" : "False";
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer that the caller owns, so the deleter is std::free
  // and not delete. On failure the pointer is null and the raw type name is returned instead.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Items of a comma-separated text; items are not trimmed and empty ones count.
std::size_t item_count(std::string_view text) {
  // One more than the number of commas: "a,b" gives 2, "a,,b" gives 3 and an empty text gives 1. A
  // caller that wants 0 for an empty text must test for it first, as _validate_max_length does.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

// Turns the null that stands for an absent field into an empty optional, so callers can tell a
// missing key from one stored as an empty text.
std::optional<std::string> text_of(const Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

// One entry of the validation table: the keys it holds and the rule it applies to them.
struct Validation {
  // This name and func serve the log lines built by entry_text; applies and rule alone decide what
  // happens to a key.
  std::string_view kw_list;
  std::string_view func;
  // Plain function pointers, so the lambdas in the table must stay free of captures; that also
  // lets the table be constexpr.
  bool (*applies)(std::string_view key);
  // Gives the verdict and the value to carry on with. After a pass that value replaces the input
  // for the following entries and finally for the store, so a rule that changes nothing must hand
  // its input back.
  RuleResult (*rule)(const OCPPConfigHandler& handler, std::string_view key, const Json& value);
};

// Fails whatever the value is; it serves the key lists whose members may not be changed by
// request.
RuleResult refuse(const OCPPConfigHandler&, std::string_view, const Json&) {
  return {false, nullptr};
}

// The entries in the order they apply; a key may be held by several.
constexpr std::array<Validation, 6> VALIDATIONS{{
    {"READ_ONLY_KW", "refuse", [](std::string_view key) { return key_in(READ_ONLY_KW, key); },
     &refuse},
    {"CHECK_MAX_LENGTH_KW", "_validate_max_length",
     [](std::string_view key) { return key_in(CHECK_MAX_LENGTH_KW, key); },
     [](const OCPPConfigHandler& h, std::string_view key, const Json& value) {
       return h._validate_max_length(key, value);
     }},
    {"BOOLEAN_VALIDATION_KW", "_validate_bool",
     [](std::string_view key) { return key_in(BOOLEAN_VALIDATION_KW, key); },
     [](const OCPPConfigHandler&, std::string_view key, const Json& value) {
       return OCPPConfigHandler::_validate_bool(key, value);
     }},
    {"RANGED_VALIDATION_KW", "_validate_range",
     [](std::string_view key) { return key_range(key) != nullptr; },
     [](const OCPPConfigHandler&, std::string_view key, const Json& value) {
       return OCPPConfigHandler::_validate_range(key, value);
     }},
    {"MEASURAND_VALIDATION_KW", "_validate_measurand",
     [](std::string_view key) { return key_in(MEASURAND_VALIDATION_KW, key); },
     [](const OCPPConfigHandler& h, std::string_view key, const Json& value) {
       return h._validate_measurand(key, value);
     }},
    {"BLACKLIST_KW", "refuse", [](std::string_view key) { return key_in(BLACKLIST_KW, key); },
     &refuse},
}};

std::string entry_text(const Validation& entry) {
  return "{kw_list: " + std::string(entry.kw_list) + ", func: " + std::string(entry.func) + "}";
}

std::optional<std::string_view> find_mapped(const KeyMapping& mapping, std::string_view name) {
  // The first exact match wins, and case counts.
  for (const auto& [from, to] : mapping) {
    if (from == name) {
      return to;
    }
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------------------------ the store

void OCPPConfigHandler::configure(std::string redis_persistent_sock) {
  // The constructor passes this path to the Redis interface, so it has to be set before the
  // handler is built. An empty argument selects the default socket.
  _persistent_sock = redis_persistent_sock.empty() ? std::string(REDIS_PERSISTENT_SOCK)
                                                   : std::move(redis_persistent_sock);
}

OCPPConfigHandler::OCPPConfigHandler()
    : _log(log::get_logger("OCPP_OCPPConfigHandler")), _ri(_persistent_sock) {
  platform::register_fork_guarded(_lock);
  _log.info("Initializing OCPPConfigHandler redis_persistent_sock: " + _persistent_sock);
}

void OCPPConfigHandler::configure(const MeasurerAdapter& ma) {
  // Keeps the address and takes no ownership: the adapter must outlive its use here. The release
  // store pairs with the acquire load in _validate_measurand, so a thread that sees the pointer
  // also sees the adapter as it was set up before this call.
  _ma.store(&ma, std::memory_order_release);
  _initialize_configuration();
  _log.info("OCPPConfigHandler configured| ma: " + type_name(typeid(ma)));
}

void OCPPConfigHandler::set_meter_values_manager(const MeterValuesManager* mvm) {
  // Not owned either. Null is accepted and leaves the handler without a manager.
  _mvm.store(mvm, std::memory_order_release);
  _log.info(std::string("OCPPConfigHandler set_meter_values_manager| mvm: ") +
            (mvm != nullptr ? "<MeterValuesManager>" : "None"));
}

void OCPPConfigHandler::_initialize_configuration() {
  // Without conversion the values stay the exact stored texts, which the comparisons with the
  // default texts below rely on.
  const redis_utils::Dict fields = _ri.hgetall(OCPP_KEYS, {.conversion = false});
  std::unordered_map<std::string, std::string> stored;
  stored.reserve(fields.size());
  for (const auto& [name, text] : fields) {
    stored.emplace(name.get<std::string>(), text.get<std::string>());
  }
  // Only what changes is written: a stored text decoded and written again would not always come
  // back the same ("1E3" would become "1000.0").
  Json changes = Json::object();
  std::size_t count = stored.size();
  for (const KeyDefault& entry : OCPP_REQUIRED_KW) {
    // Two cases lead to a write: a required key that is absent gets its default, and a key in
    // OVERRIDE_KW goes back to its default whenever the stored text differs. Other stored values
    // survive a restart.
    const auto it = stored.find(std::string(entry.key));
    if (it == stored.end()) {
      changes[std::string(entry.key)] = entry.default_value;
      // An added key raises the total; an overridden one is already part of stored.size(). With 40
      // stored fields and 2 required keys missing, count ends at 42.
      ++count;
    } else if (key_in(OVERRIDE_KW, entry.key) && it->second != entry.default_value) {
      changes[std::string(entry.key)] = entry.default_value;
    }
  }
  const std::string count_text = std::to_string(count);
  const auto max_keys = stored.find(std::string(MAX_KEYS));
  if (max_keys == stored.end() || max_keys->second != count_text) {
    // Assigned after the loop, so the real count replaces any default the loop may have put there
    // for this key.
    changes[std::string(MAX_KEYS)] = count_text;
  }
  if (!changes.empty()) {
    // All changes go out in one call, and none is made when nothing differs. This path does not
    // use _set_ocpp_key, so no change callback runs for these writes.
    _ri.hset(OCPP_KEYS, changes, {.conversion = false});
  }
}

void OCPPConfigHandler::add_key_change_callback(std::string_view key, KeyChangeCallback callback) {
  // Logged before the callback is moved into the list below, since its name may be gone
  // afterwards.
  _log.debug("Adding OCPP key: " + std::string(key) + " change callback " + callback.name);
  std::lock_guard guard(_lock);
  auto it = _change_cb.find(key);
  if (it == _change_cb.end()) {
    it = _change_cb.emplace(std::string(key), std::vector<KeyChangeCallback>{}).first;
  }
  // Callbacks of a key run in the order they were added. Nothing filters duplicates, so one that
  // is added twice runs twice per change.
  it->second.push_back(std::move(callback));
}

// Returns the decoded value, so a text that looks like a number comes back as a number. Use
// get_ocpp_configuration_text where the exact characters matter.
Json OCPPConfigHandler::get_ocpp_configuration(std::string_view key) const {
  return _ri.hget(OCPP_KEYS, key);
}

std::optional<std::string> OCPPConfigHandler::get_ocpp_configuration_text(
    std::string_view key) const {
  return text_of(_ri.hget(OCPP_KEYS, key, {.conversion = false}));
}

ConfigurationKeys OCPPConfigHandler::get_configuration_keys(
    const std::optional<std::vector<std::string>>& keys) const {
  const redis_utils::Dict fields = _ri.hgetall(OCPP_KEYS, {.conversion = false});
  ConfigurationKeys answer;
  const auto report = [&answer](const std::string& key, const Json& text) {
    Json record = Json::object();
    record["key"] = key;
    record["readonly"] = key_in(READ_ONLY_KW, key);
    record["value"] = text;
    answer.configuration_keys.push_back(std::move(record));
  };
  // An empty list of names means the same as none at all: report every key except the write-only
  // ones.
  if (!keys || keys->empty()) {
    for (const auto& [name, text] : fields) {
      const std::string& key = name.get_ref<const std::string&>();
      if (!key_in(WRITE_ONLY_KW, key)) {
        report(key, text);
      }
    }
    return answer;
  }
  // Holds views of the names and pointers to the values inside fields, so fields must stay alive
  // and unmodified while this index is in use.
  std::unordered_map<std::string_view, const Json*> by_name;
  by_name.reserve(fields.size());
  for (const auto& [name, text] : fields) {
    by_name.emplace(name.get_ref<const std::string&>(), &text);
  }
  for (const std::string& key : *keys) {
    // A write-only key is left out of both lists: its value must not be reported, and calling it
    // unknown would be untrue. The other names are answered in the order asked, and a name asked
    // for twice appears twice.
    if (key_in(WRITE_ONLY_KW, key)) {
      continue;
    }
    if (const auto it = by_name.find(key); it != by_name.end()) {
      report(key, *it->second);
    } else {
      answer.unknown_keys.push_back(key);
    }
  }
  return answer;
}

// ------------------------------------------------------------------------ ChangeConfiguration

ConfigurationStatus OCPPConfigHandler::change_configuration(std::string_view key,
                                                            const Json& value) {
  // On any refusal new_value is null, so the line below shows the status without the refused
  // value.
  auto [status, new_value] = _validate_new_key(key, value);
  _log.info("change_configuration| key: " + std::string(key) + " | validation_status: " +
            std::string(wire_text(status)) + " | new_value: " + shown(key, new_value));
  if (status != ConfigurationStatus::accepted) {
    return status;
  }
  // The value is stored and its callbacks have run before the answer is chosen; reboot_required
  // therefore reports a change already made, not one still waiting.
  _set_ocpp_key(key, new_value);
  return key_in(REBOOT_REQUIRED_KW, key) ? ConfigurationStatus::reboot_required
                                         : ConfigurationStatus::accepted;
}

std::pair<ConfigurationStatus, Json> OCPPConfigHandler::_validate_new_key(std::string_view key,
                                                                          const Json& value) {
  // Only keys already in the hash can be changed, so a request cannot create one. This test comes
  // before the null test: an unknown key with no value is answered not_supported, not rejected.
  if (!get_ocpp_configuration_text(key)) {
    return {ConfigurationStatus::not_supported, nullptr};
  }
  const std::string key_text(key);
  if (value.is_null()) {
    // No key takes an absent value: it could only be stored as the text "null".
    _log.info("validate_new_key| key: " + key_text + " | value: None | refused: no value");
    return {ConfigurationStatus::rejected, nullptr};
  }
  // Each matching rule works on the result of the one before. The text "true" for a boolean key
  // becomes the boolean true here, and that boolean is what later rules see and what is finally
  // stored.
  Json current = value;
  // Three lines per entry: written only when someone reads them.
  const bool logged = _log.is_enabled_for(log::INFO);
  for (const Validation& entry : VALIDATIONS) {
    const std::string entry_line = logged ? entry_text(entry) : std::string();
    if (logged) {
      _log.info("validate_new_key| key: " + key_text + " | value: " + shown(key, current) +
                " | validation: " + entry_line);
    }
    if (!entry.applies(key)) {
      continue;
    }
    if (logged) {
      _log.info("validate_new_key|validating key: " + key_text +
                " | value: " + shown(key, current) + " | validation: " + entry_line);
    }
    RuleResult result = entry.rule(*this, key, current);
    current = std::move(result.value);
    if (logged) {
      _log.info("validate_new_key| key: " + key_text + " | validation: " + entry_line +
                " | res: " + bool_text(result.passed) + " | value: " + shown(key, current));
    }
    // The first failing rule ends the walk, and whatever earlier rules converted is dropped.
    if (!result.passed) {
      return {ConfigurationStatus::rejected, nullptr};
    }
  }
  return {ConfigurationStatus::accepted, std::move(current)};
}

// The limit is itself a configuration value, stored under the key's name plus "MaxLength", and it
// bounds the number of items, not of characters. With a limit of 3, "a,b,c" passes and "a,b,c,d"
// does not.
RuleResult OCPPConfigHandler::_validate_max_length(std::string_view key, const Json& value) const {
  if (!value.is_string()) {
    return {false, nullptr};
  }
  const std::string limit_key = std::string(key) + "MaxLength";
  const Json limit = get_ocpp_configuration(limit_key);
  // A limit that is absent or not a whole number is a fault of the configuration and not of the
  // request, so it throws instead of answering rejected.
  if (!limit.is_number_integer()) {
    throw ValueError("The limit " + limit_key +
                     " holds no whole number: " + toolbox::py_repr(limit));
  }
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t count = text.empty() ? 0 : item_count(text);
  // The sign is tested before the cast, because a limit of -1 cast to unsigned would become the
  // largest possible value and let everything through. A negative limit refuses even an empty
  // text, which counts as 0 items.
  const bool passed = limit.is_number_unsigned()
                          ? count <= limit.get<std::uint64_t>()
                          : limit.get<std::int64_t>() >= 0 &&
                                count <= static_cast<std::uint64_t>(limit.get<std::int64_t>());
  return {passed, value};
}

// Takes a boolean or exactly one of four spellings and yields a real boolean. "TRUE", "1" and the
// number 1 are refused.
RuleResult OCPPConfigHandler::_validate_bool(std::string_view, const Json& value) {
  if (value.is_boolean()) {
    return {true, value};
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "True" || text == "true") {
      return {true, true};
    }
    if (text == "False" || text == "false") {
      return {true, false};
    }
  }
  return {false, nullptr};
}

// Accepts a whole number or a text that parses as one and passes on the number, so "42" continues
// as 42. A fraction such as 4.0 held as a floating-point value is refused.
RuleResult OCPPConfigHandler::_validate_range(std::string_view key, const Json& value) {
  std::int64_t n = 0;
  if (value.is_number_integer()) {
    // An unsigned value above the signed 64-bit maximum would turn negative in the conversion
    // below and could then fall inside a range, so it is refused first.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {false, nullptr};
    }
    n = value.get<std::int64_t>();
  } else if (value.is_string()) {
    try {
      n = toolbox::parse_int(value.get_ref<const std::string&>());
    } catch (const ValueError&) {
      return {false, nullptr};
    }
  } else {
    return {false, nullptr};
  }
  const KeyRange* range = key_range(key);
  if (range == nullptr) {
    return {false, nullptr};
  }
  // Both bounds belong to the range: with 0 and 10, the values 0 and 10 pass and 11 fails.
  return {range->lower <= n && n <= range->upper, n};
}

// Passes when each comma-separated item is a distinct measurand that the adapter supports. For a
// list of three items with one repeated, item_count gives 3 but the parsed list holds 2, so it
// fails. The text is handed on as received, not rebuilt from the parsed list.
RuleResult OCPPConfigHandler::_validate_measurand(std::string_view, const Json& value) const {
  if (!value.is_string()) {
    return {false, nullptr};
  }
  const MeasurerAdapter* ma = _ma.load(std::memory_order_acquire);
  // Without an adapter there is nothing to compare with, so this throws instead of rejecting a
  // value that may be valid.
  if (ma == nullptr) {
    throw RuntimeError("The measurand rule needs the measurer adapter: configure the store first");
  }
  const std::string& text = value.get_ref<const std::string&>();
  const std::vector<Measurand> supported = ma->supported_measurands();
  _log.info("validate_measurand| value: " + text +
            " | supported_measurands: " + measurands_text(supported));
  const std::vector<Measurand> measurands = parse_measurands(text);
  _log.info("validate_measurand| measurands: " + measurands_text(measurands));
  // A repeated or unknown item is missing from the parsed list, so the counts differ.
  const bool passed = measurands.size() == item_count(text) &&
                      std::all_of(measurands.begin(), measurands.end(), [&](Measurand m) {
                        return std::find(supported.begin(), supported.end(), m) != supported.end();
                      });
  return {passed, value};
}

void OCPPConfigHandler::_set_ocpp_key(std::string_view key, const Json& value) {
  _log.info("set_ocpp_key| changing occp key " + std::string(key) + " to " + shown(key, value));
  // The write comes before the callbacks: one that reads the store finds the new value, and if the
  // write throws, none of them runs.
  _ri.hset(OCPP_KEYS, key, value);
  // Held through the whole loop, so another thread cannot add a callback and move the vector's
  // elements while they are being called. A slow callback therefore delays registrations and the
  // notifications of other changes.
  std::lock_guard guard(_lock);
  const auto it = _change_cb.find(key);
  if (it == _change_cb.end()) {
    return;
  }
  for (const KeyChangeCallback& callback : it->second) {
    _log.debug("Executing callback " + callback.name);
    // Each callback has its own try block: one that throws is logged, the rest still run, and the
    // change stays in the store.
    try {
      callback.fn(key, value);
    } catch (const std::exception& e) {
      _log.exception("Error executing callback " + callback.name + ". " + e.what());
    } catch (...) {
      _log.exception("Error executing callback " + callback.name + ". unknown error");
    }
  }
}

// ------------------------------------------------------------------------------- cloud names

std::vector<std::pair<std::string_view, ReportedKey>>
OCPPConfigHandler::get_all_reported_ocpp_keys() {
  return {ReportedKeys::ALL.begin(), ReportedKeys::ALL.end()};
}

KeyMapping OCPPConfigHandler::ocpp2iot_key_mapping() {
  KeyMapping mapping;
  for (const auto& [member, key] : ReportedKeys::ALL) {
    mapping.emplace_back(key.pty_name_ocpp, key.pty_name_iot);
  }
  return mapping;
}

KeyMapping OCPPConfigHandler::iot2ocpp_key_mapping() {
  KeyMapping mapping;
  for (const auto& [member, key] : ReportedKeys::ALL) {
    mapping.emplace_back(key.pty_name_iot, key.pty_name_ocpp);
  }
  return mapping;
}

// Builds an object keyed by cloud name, reading each key from the hash separately. A key that is
// not stored appears as null and is not left out.
Json OCPPConfigHandler::get_ocpp_reported_keys() const {
  Json values = Json::object();
  for (const auto& [member, key] : ReportedKeys::ALL) {
    // The id tags, the address and the identity are texts, whatever they look like.
    const std::optional<std::string> text = get_ocpp_configuration_text(key.pty_name_ocpp);
    if (!text) {
      values[std::string(key.pty_name_iot)] = nullptr;
    } else if (key_in(BOOLEAN_VALIDATION_KW, key.pty_name_ocpp)) {
      // Only boolean keys are decoded. An id tag such as "00123" goes through the other branch and
      // keeps its zeros.
      values[std::string(key.pty_name_iot)] = toolbox::convert_str_to_type(*text);
    } else {
      values[std::string(key.pty_name_iot)] = *text;
    }
  }
  return values;
}

void OCPPConfigHandler::set_ocpp_config_external(std::string_view key, const Json& value) {
  // The cloud names are tried first; any other name is taken as a configuration key itself and
  // meets the existence check in _validate_new_key.
  if (find_mapped(iot2ocpp_key_mapping(), key)) {
    change_configuration_from_iot(key, value);
  } else {
    change_configuration(key, value);
  }
}

void OCPPConfigHandler::change_configuration_from_iot(std::string_view key, const Json& value) {
  const std::optional<std::string_view> ocpp_key = find_mapped(iot2ocpp_key_mapping(), key);
  if (!ocpp_key) {
    _log.error("change_configuration_from_iot| no configuration key has the cloud name " +
               std::string(key));
    return;
  }
  change_configuration(*ocpp_key, value);
  if (key_in(REBOOT_REQUIRED_KW, *ocpp_key)) {
    system::RebootRequest request;
    request.reason = std::string(REBOOT_REASON);
    system::Reboot::instance().schedule_reboot(request);
  }
}

void OCPPConfigHandler::subscribe_to_reported_keys_change(const KeyChangeCallback& callback) {
  // Tested before the loop, so an empty function is refused before it is registered for any key.
  if (!callback.fn) {
    throw ValueError("Provided callback: " + callback.name + " is not callable.");
  }
  for (const auto& [member, key] : ReportedKeys::ALL) {
    // Every reported key gets its own copy of the callback, which can tell the keys apart by the
    // key argument it receives; that argument is the OCPP name, not the cloud name.
    add_key_change_callback(key.pty_name_ocpp, callback);
  }
}

void OCPPConfigHandler::set_supported_features_profiles_config(std::string_view supported_profiles,
                                                               std::int64_t max_length,
                                                               std::int64_t number_of_connectors) {
  const std::optional<std::string> profiles =
      get_ocpp_configuration_text("SupportedFeatureProfiles");
  const std::optional<std::string> count =
      get_ocpp_configuration_text("SupportedFeatureProfilesMaxLength");
  // The list and its limit are treated as a pair: a difference in either one writes both and runs
  // the callbacks of both. A missing key compares unequal and so also leads to the write.
  if (profiles != supported_profiles || count != std::to_string(max_length)) {
    // Written through _set_ocpp_key and not change_configuration, so the rules for requests, such
    // as the refusal of read-only keys, do not apply to the program's own values.
    _set_ocpp_key("SupportedFeatureProfiles", std::string(supported_profiles));
    _set_ocpp_key("SupportedFeatureProfilesMaxLength", max_length);
  }
  set_if_changed("NumberOfConnectors", number_of_connectors);
  // This and the next key publish the same constant that LocalAuthListHandler::max_size() returns,
  // so the advertised limits agree with the one applied to list updates.
  set_if_changed("SendLocalListMaxLength", AUTH_MAX_TAGS);
  set_if_changed("LocalAuthListMaxLength", AUTH_MAX_TAGS);
  set_if_changed("ChargeProfileMaxStackLevel", CHARGE_PROFILE_MAX_STACK_LEVEL);
  set_if_changed("ChargingScheduleAllowedChargingRateUnit",
                 Json(std::string(CHARGING_SCHEDULE_ALLOWED_CHARGING_RATE_UNIT)));
  set_if_changed("ChargingScheduleMaxPeriods", CHARGING_SCHEDULE_MAX_PERIODS);
  set_if_changed("ConnectorSwitch3to1PhaseSupported", CONNECTOR_SWITCH_3TO1_PHASE_SUPPORTED);
  set_if_changed("MaxChargingProfilesInstalled", MAX_CHARGING_PROFILES_INSTALLED);
}

void OCPPConfigHandler::set_if_changed(std::string_view key, const Json& value) {
  // Compares texts, because the hash holds texts: the number 2 matches a stored "2" and nothing is
  // written. A match also means no callback runs, while an absent key never matches and is
  // created.
  if (get_ocpp_configuration_text(key) != toolbox::convert_type_to_str(value)) {
    _set_ocpp_key(key, value);
  }
}

}  // namespace dcf::ocpp16
