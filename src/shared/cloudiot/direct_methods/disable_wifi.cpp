#include "cloudiot/direct_methods/disable_wifi.hpp"

#include <exception>
#include <utility>

#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"

namespace dcf::cloudiot {

using toolbox::Json;
namespace schema = config::schema;

namespace {

// The payload's schema: the setting's own, which refuses null and anything but a boolean.
const schema::Schema& payload_schema() {
  if (const schema::Schema* own = config::ConfigHandler::get_pty_schema("wifi_disabled")) {
    return *own;
  }
  static const schema::Schema FALLBACK({schema::boolean("wifi_disabled").required()});
  return FALLBACK;
}

bool is_number_like(const Json& value) {
  return value.is_number() || value.is_boolean();
}

double number_of(const Json& value) {
  return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

// Equal by content; numbers by value, true counting as 1 and false as 0.
bool same_value(const Json& a, const Json& b) {
  if (is_number_like(a) && is_number_like(b)) {
    return number_of(a) == number_of(b);
  }
  return a == b;
}

int pin_number(const Json& value) {
  if (!value.is_number_integer()) {
    throw dcf::ValueError("INTERNAL wifi_power_on_pin is not a line number: " + value.dump());
  }
  return value.get<int>();
}

}  // namespace

DisableWifi::DisableWifi() : DirectMethod("DisableWifi") {}

Json DisableWifi::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(payload_schema(), payload);
  const bool disabled = loaded["wifi_disabled"].get<bool>();
  const Json current = _ch.get_config("NETWORK", "wifi_disabled");
  if (same_value(current, loaded["wifi_disabled"])) {
    _log.warning("wifi_disabled config did not change");
    return answer_record("OK", 200);
  }
  _log.info(std::string(disabled ? "Disabling" : "Enabling") + " WiFi ...");
  _ch.set_config("NETWORK", "wifi_disabled", disabled);
  try {
    drive(pin_number(_ch.get_static_config("INTERNAL", "wifi_power_on_pin")), !disabled);
  } catch (const std::exception& e) {
    _log.error(std::string("Could not switch the WiFi chip's power; wifi_disabled set back. ") +
               e.what());
    _ch.set_config("NETWORK", "wifi_disabled", current);
    throw;
  }
  return answer_record("OK", 200);
}

void DisableWifi::drive(int pin, bool high) {
  const std::lock_guard lock(_line_mutex);
  if (_line && _line->line() != pin) {
    _line.reset();
  }
  if (!_line) {
    _line = platform::request_output(pin, high);
  }
  _line->write(high);
}

}  // namespace dcf::cloudiot
