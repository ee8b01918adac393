#include "sim/comm_module/car/scenario.hpp"

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::car {
namespace {

using toolbox::Json;

constexpr std::string_view PHASES[] = {
    "plug_in",     "slac",       "session_start",  "authorization", "mode",    "schedules",
    "cable_check", "pre_charge", "current_demand", "stop_charging", "welding",
};
constexpr std::string_view FAULTS[] = {
    "slac_failure", "session_error",  "session_stop",   "unplug", "pilot", "negative_target",
    "malformed",    "no_cable_check", "unoffered_mode", "silent", "slow",
};
// The notifications the car sends with a layout that can be cut short.
constexpr int MALFORMABLE[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x87, 0x89, 0x8A, 0x8C, 0x8E};

// One JSON object of the scenario and the path of its fields, for the messages.
class Fields {
 public:
  Fields(const Json& object, std::string path, const std::string& source)
      : _object(object), _path(std::move(path)), _source(source) {
    if (!object.is_object()) {
      fail(_path.empty() ? "(top)" : _path, "must be an object");
    }
  }

  [[noreturn]] void fail(const std::string& field, const std::string& reason) const {
    throw ScenarioError(_source + ": " + field + ": " + reason);
  }
  std::string name(std::string_view key) const {
    return _path.empty() ? std::string(key) : _path + "." + std::string(key);
  }
  const Json* find(std::string_view key) const {
    const auto found = _object.find(std::string(key));
    return found == _object.end() ? nullptr : &*found;
  }
  const Json& need(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      fail(name(key), "missing");
    }
    return *value;
  }
  // Refuses keys outside `known`: a misspelt field would silently take its default.
  void only(std::initializer_list<std::string_view> known) const {
    for (const auto& [key, value] : _object.items()) {
      bool found = false;
      for (const std::string_view k : known) {
        found = found || k == key;
      }
      if (!found) {
        fail(name(key), "unknown field");
      }
    }
  }
  double number(std::string_view key, double low, double high) const {
    return number_of(need(key), key, low, high);
  }
  double number_or(std::string_view key, double fallback, double low, double high) const {
    const Json* value = find(key);
    return value == nullptr ? fallback : number_of(*value, key, low, high);
  }
  int integer_or(std::string_view key, int fallback, int low, int high) const {
    const Json* value = find(key);
    return value == nullptr ? fallback : integer_of(*value, key, low, high);
  }
  int integer(std::string_view key, int low, int high) const {
    return integer_of(need(key), key, low, high);
  }
  std::string text(std::string_view key) const {
    const Json& value = need(key);
    if (!value.is_string()) {
      fail(name(key), "must be a text");
    }
    return value.get<std::string>();
  }
  std::vector<std::uint8_t> hex(std::string_view key, std::size_t min, std::size_t max) const {
    const std::string digits = text(key);
    if (digits.size() % 2 != 0 || digits.size() / 2 < min || digits.size() / 2 > max) {
      fail(name(key), "must be " + std::to_string(min) + " to " + std::to_string(max) +
                          " bytes in hex digits");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const auto digit = [&](char c) {
        if (c >= '0' && c <= '9')
          return c - '0';
        if (c >= 'a' && c <= 'f')
          return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
          return c - 'A' + 10;
        fail(name(key), "must be hex digits");
      };
      bytes.push_back(static_cast<std::uint8_t>(digit(digits[i]) * 16 + digit(digits[i + 1])));
    }
    return bytes;
  }
  template <std::size_t N>
  std::size_t choice(std::string_view key, const std::string_view (&names)[N]) const {
    const std::string value = text(key);
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == value) {
        return i;
      }
    }
    fail(name(key), "unknown value \"" + value + "\"");
  }

 private:
  double number_of(const Json& value, std::string_view key, double low, double high) const {
    if (!value.is_number()) {
      fail(name(key), "must be a number");
    }
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < low || number > high) {
      fail(name(key), "must be from " + format(low) + " to " + format(high));
    }
    return number;
  }
  int integer_of(const Json& value, std::string_view key, int low, int high) const {
    if (!value.is_number_integer()) {
      fail(name(key), "must be an integer");
    }
    const std::int64_t number = value.get<std::int64_t>();
    if (number < low || number > high) {
      fail(name(key), "must be from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return static_cast<int>(number);
  }
  static std::string format(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  const Json& _object;
  std::string _path;
  const std::string& _source;
};

Fault read_fault(const Json& value, const std::string& path, const std::string& source) {
  const Fields f(value, path, source);
  Fault fault;
  fault.phase = static_cast<Phase>(f.choice("phase", PHASES));
  fault.kind = static_cast<FaultKind>(f.choice("kind", FAULTS));
  fault.after_s = f.number_or("after_s", 0, 0, 3600);
  fault.session = f.integer_or("session", 0, 0, 1000);
  switch (fault.kind) {
    case FaultKind::session_error:
      f.only({"phase", "kind", "after_s", "session", "code"});
      fault.code = static_cast<std::uint8_t>(f.integer("code", 0, 255));
      break;
    case FaultKind::session_stop:
      f.only({"phase", "kind", "after_s", "session", "closure_type"});
      fault.closure_type = static_cast<std::uint8_t>(f.integer_or("closure_type", 0, 0, 255));
      break;
    case FaultKind::pilot: {
      f.only({"phase", "kind", "after_s", "session", "state"});
      const std::string state = f.text("state");
      if (state != "D" && state != "E" && state != "F") {
        f.fail(f.name("state"), "must be D, E or F");
      }
      fault.pilot_state = state[0] - 'A';
      break;
    }
    case FaultKind::malformed: {
      f.only({"phase", "kind", "after_s", "session", "sub_id"});
      fault.sub_id = static_cast<std::uint8_t>(f.integer("sub_id", 0, 255));
      bool known = false;
      for (const int sub : MALFORMABLE) {
        known = known || sub == fault.sub_id;
      }
      if (!known) {
        f.fail(f.name("sub_id"), "not a notification the car sends with a layout");
      }
      break;
    }
    case FaultKind::unoffered_mode:
      f.only({"phase", "kind", "after_s", "session", "mode"});
      fault.mode = static_cast<std::uint8_t>(f.integer("mode", 0, 255));
      break;
    case FaultKind::slow:
      f.only({"phase", "kind", "session", "seconds"});
      if (fault.phase != Phase::authorization && fault.phase != Phase::schedules &&
          fault.phase != Phase::cable_check && fault.phase != Phase::pre_charge) {
        f.fail(f.name("phase"),
               "a slow step is one of authorization, schedules, cable_check, "
               "pre_charge");
      }
      fault.seconds = f.number("seconds", 0, 3600);
      break;
    default:
      f.only({"phase", "kind", "after_s", "session"});
      break;
  }
  return fault;
}

Card read_card(const Json& value, const std::string& path, const std::string& source) {
  const Fields f(value, path, source);
  f.only({"uid", "phase", "after_s", "hold_s", "session"});
  Card card;
  const std::size_t bytes = f.hex("uid", 4, 10).size();
  if (bytes != 4 && bytes != 7 && bytes != 10) {
    f.fail(f.name("uid"), "must be 4, 7 or 10 bytes in hex digits");
  }
  card.uid = f.text("uid");
  card.phase = static_cast<Phase>(f.choice("phase", PHASES));
  card.after_s = f.number_or("after_s", 0, 0, 3600);
  card.hold_s = f.number_or("hold_s", 1, 0, 3600);
  card.session = f.integer_or("session", 0, 0, 1000);
  return card;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  return PHASES[static_cast<std::size_t>(phase)];
}

std::string_view fault_name(FaultKind kind) {
  return FAULTS[static_cast<std::size_t>(kind)];
}

Scenario parse_scenario(std::string_view text, const std::string& source) {
  Json json;
  try {
    json = toolbox::parse_json(text);
  } catch (const dcf::Error& e) {
    throw ScenarioError(source + ": (top): not JSON: " + e.what());
  }
  Scenario s;
  s.source = source;
  const Fields top(json, "", source);
  top.only({"protocol", "evcc_id", "session_id", "battery", "limits", "current_demand",
            "ignores_offer", "energy_transfer_mode", "plug_in_s", "unplug_s", "sessions", "pause_s",
            "loosen", "stop", "module", "faults", "cards"});
  constexpr std::string_view PROTOCOLS[] = {"DIN", "ISO"};
  s.iso = top.choice("protocol", PROTOCOLS) == 1;
  s.evcc_id = top.hex("evcc_id", 1, 255);
  s.session_id = top.hex("session_id", 8, 8);

  const Fields battery(top.need("battery"), "battery", source);
  battery.only({"capacity_wh", "voltage", "initial_soc", "target_soc"});
  s.capacity_wh = battery.number("capacity_wh", 1, 1e6);
  s.battery_voltage = battery.number("voltage", 1, 1500);
  s.initial_soc = battery.number("initial_soc", 0, 100);
  s.target_soc = battery.number("target_soc", 0, 100);

  const Fields limits(top.need("limits"), "limits", source);
  limits.only({"max_voltage", "max_current", "max_power"});
  s.max_voltage = limits.number("max_voltage", 0, 1500);
  s.max_current = limits.number("max_current", 0, 1000);
  s.max_power = limits.number("max_power", 0, 1e6);
  s.current_demand = top.number("current_demand", 0, 1000);
  if (const Json* ignores = top.find("ignores_offer")) {
    if (!ignores->is_boolean()) {
      top.fail("ignores_offer", "must be true or false");
    }
    s.ignores_offer = ignores->get<bool>();
  }
  s.energy_transfer_mode = static_cast<std::uint8_t>(top.integer("energy_transfer_mode", 0, 255));
  s.plug_in_s = top.number_or("plug_in_s", 0, 0, 3600);
  s.unplug_s = top.number_or("unplug_s", 1, 0, 3600);
  s.sessions = top.integer_or("sessions", 1, 1, 1000);
  s.pause_s = top.number_or("pause_s", 1, 0, 3600);

  if (const Json* loosen = top.find("loosen")) {
    const Fields f(*loosen, "loosen", source);
    for (const auto& [name, value] : loosen->items()) {
      const std::optional<Limit> limit = limit_named(name);
      if (!limit) {
        f.fail(f.name(name), "no limit of that name");
      }
      s.loosened[*limit] = f.number(name, standard_seconds(*limit, s.iso), 3600);
    }
  }
  if (const Json* stop = top.find("stop")) {
    const Fields f(*stop, "stop", source);
    constexpr std::string_view STOPS[] = {"target_soc", "duration"};
    if (f.choice("at", STOPS) == 1) {
      f.only({"at", "seconds"});
      s.stop_after_s = f.number("seconds", 0, 86400);
    } else {
      f.only({"at"});
    }
  }
  if (const Json* module = top.find("module")) {
    const Fields f(*module, "module", source);
    f.only({"firmware_version", "boot_ms", "answers"});
    if (f.find("firmware_version") != nullptr) {
      s.firmware_version = f.text("firmware_version");
      if (s.firmware_version->size() > 255) {
        f.fail(f.name("firmware_version"), "at most 255 bytes");
      }
    }
    if (f.find("boot_ms") != nullptr) {
      s.boot_ms = f.integer("boot_ms", 0, 600000);
    }
    if (const Json* answers = f.find("answers")) {
      if (!answers->is_array()) {
        f.fail(f.name("answers"), "must be a list of texts");
      }
      for (std::size_t i = 0; i < answers->size(); ++i) {
        if (!(*answers)[i].is_string()) {
          f.fail(f.name("answers") + "[" + std::to_string(i) + "]", "must be a text");
        }
        s.answers.push_back((*answers)[i].get<std::string>());
      }
    }
  }
  if (const Json* faults = top.find("faults")) {
    if (!faults->is_array()) {
      top.fail("faults", "must be a list");
    }
    for (std::size_t i = 0; i < faults->size(); ++i) {
      s.faults.push_back(read_fault((*faults)[i], "faults[" + std::to_string(i) + "]", source));
    }
  }
  if (const Json* cards = top.find("cards")) {
    if (!cards->is_array()) {
      top.fail("cards", "must be a list");
    }
    for (std::size_t i = 0; i < cards->size(); ++i) {
      s.cards.push_back(read_card((*cards)[i], "cards[" + std::to_string(i) + "]", source));
    }
  }
  return s;
}

Scenario load_scenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError(path + ": (file): cannot be read");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_scenario(text.str(), path);
}

}  // namespace dcf::sim::car
