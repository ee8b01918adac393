// The user settings of one plain value: switches, bounded numbers and bounded texts. Each is
// refused, with its field's message, when the command API or the cloud writes something that the
// setting cannot hold.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/configschema.hpp"
#include "config/schema/validators.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

namespace {

using schema::Field;

// Off (0) or on (1), as the on/off settings hold them.
Field on_off(std::string name) {
  return schema::integer(std::move(name)).validate(schema::range(0, 1));
}

Field whole(std::string name, int64_t min, int64_t max) {
  return schema::integer(std::move(name)).validate(schema::range(min, max));
}

Field text(std::string name, std::optional<std::size_t> min, std::size_t max) {
  return schema::string(std::move(name)).validate(schema::length(min, max));
}

// An 802.11 network name: at most 32 bytes of its UTF-8 text.
Field ssid(std::string name) {
  return schema::string(std::move(name)).validate([](const Json& value, const schema::Context&) {
    if (value.get_ref<const std::string&>().size() > 32) {
      throw schema::ValidationError("A network name (SSID) is at most 32 bytes.");
    }
  });
}

// A host name or an IPv4 address: the destination of the reverse tunnel's command line.
Field host(std::string name) {
  return schema::string(std::move(name)).validate(dcf::config::configschema::host_name());
}

using Settings = std::map<std::string, schema::Schema, std::less<>>;

Settings make_settings() {
  Settings settings;
  const auto add = [&](Field field) {
    std::string name = field.name();
    settings.emplace(std::move(name), schema::Schema({std::move(field).required()}));
  };
  // BASIC; the set-up page offers the language codes 0 to 10.
  add(whole("language", 0, 10));
  for (const char* name : {"payment_mode", "local_load_balancing", "dynamic", "powerbytram",
                           "locked", "pause", "programed", "wire_connected"}) {
    add(on_off(name));
  }
  // INSTALLATION: the meter's address on its serial bus, one byte.
  add(whole("serial_address", 0, 255));
  // NETWORK. The set-up login's rules are the set-up page's (manual_apn has a schema of its own).
  add(ssid("ssid"));
  add(schema::string("wifisecret").validate(dcf::config::configschema::wpa_pass_phrase(true)));
  add(text("user_id", 4, 64));
  add(text("user_pass", 8, 64));
  add(on_off("dhcp"));
  add(on_off("ssh_toggleable"));
  add(host("autossh_domain"));
  add(whole("autossh_server_port", 1, 65535));
  add(on_off("usbnet_ip_mode"));
  // RFID: the calibration's wait per gain, in seconds (0: no limit).
  add(on_off("rfid_enable"));
  add(schema::floating("antenna_calibration_timeout").validate(schema::range(0, 3600)));
  // STM: the control-pilot levels handed to the power stage, 16-bit words.
  for (const char* name :
       {"control_pilot_12v", "control_pilot_9v", "control_pilot_6v", "control_pilot_4v"}) {
    add(whole(name, 0, 65535));
  }
  return settings;
}

}  // namespace

const schema::Schema* get_setting_schema(std::string_view pty) {
  static const Settings SETTINGS = make_settings();
  const auto found = SETTINGS.find(pty);
  return found == SETTINGS.end() ? nullptr : &found->second;
}

}  // namespace dcf::morlan::config
