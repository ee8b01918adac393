#include "ui_resources/ui_definitions.hpp"

#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "cloudiot/handler.hpp"
#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/network.hpp"
#include "rfid/handler.hpp"
#include "system/system.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/syscaller.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::ui_resources {

using webserver::ButtonField;
using webserver::CheckboxField;
using webserver::DropdownField;
using webserver::LabeledInputField;
using webserver::LabelField;
using webserver::LabelListField;
using webserver::SliderField;
using webserver::UiField;
using webserver::field_attrs::DropdownChoice;

Json collect_field_values(std::span<const UiField> fields, std::optional<int> arg) {
  Json values = Json::object();
  for (const UiField& record : fields) {
    const webserver::BaseHTMLElement& field = webserver::base_of(record);
    const auto* plain = std::get_if<webserver::FieldGetter>(&field.getter);
    const auto* per_connector = std::get_if<webserver::ConnectorFieldGetter>(&field.getter);
    if ((plain == nullptr || !*plain) && (per_connector == nullptr || !*per_connector)) {
      continue;
    }
    try {
      values[field.id] = plain != nullptr ? (*plain)() : (*per_connector)(arg);
    } catch (const std::exception& e) {
      values[field.id] = std::string("Error: ") + e.what();
    }
  }
  return values;
}

Json build_subtab_data(std::span<const UiField> project_fields,
                       std::span<const std::string> subtab_ids) {
  std::map<std::string_view, const UiField*> by_id;
  for (const UiField& record : project_fields) {
    by_id[webserver::base_of(record).id] = &record;  // the later of two records wins
  }
  Json data = Json::array();
  for (const std::string& id : subtab_ids) {
    if (const auto found = by_id.find(id); found != by_id.end()) {
      data.push_back(webserver::to_dict(*found->second));
    }
  }
  return data;
}

std::vector<DropdownChoice> get_dropdown_timezones() {
  std::vector<DropdownChoice> choices{{"Detect automatically", ""}};
  toolbox::CallResult listing;
  try {
    listing = toolbox::SysCaller().call("timedatectl list-timezones", {.log_output = false});
  } catch (const std::exception& e) {
    // The station must start without the listing: only the automatic choice is offered then.
    log::get_logger("UIDefinitions")
        .error(std::string("The time zones cannot be listed: ") + e.what());
    return choices;
  }
  if (listing.exit_code != 0) {
    return choices;
  }
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) {
      const auto first = line.find_first_not_of(" \t\r\f\v");
      const auto last = line.find_last_not_of(" \t\r\f\v");
      std::string zone = line.substr(first, last - first + 1);
      choices.emplace_back(zone, zone);
    }
  }
  return choices;
}

namespace {

std::string text(std::string_view view) {
  return std::string(view);
}

Json user_setting(std::string_view section, std::string_view pty) {
  return config::ConfigHandler::instance().get_config(section, pty);
}

// One entry of the stored Ethernet settings; a map without it fails this field alone.
webserver::FieldGetter ethernet_entry(std::string key) {
  return [key = std::move(key)]() -> Json { return user_setting("BASIC", "wifi_static").at(key); };
}

Json empty_text() {
  return "";
}

std::vector<DropdownChoice> phase_choices() {
  return {{"1", 1}, {"2", 2}, {"3", 3}};
}

}  // namespace

FieldList SHARED_HOME_FIELDS() {
  FieldList fields;
  fields.emplace_back(LabelField{
      {.id = "eth_mac", .label = "Ethernet MAC", .getter = webserver::FieldGetter([] {
                                                   return Json(
                                                       network::Network::instance().get_eth0_mac());
                                                 })}});
  fields.emplace_back(LabelField{
      {.id = "imei", .label = "IMEI", .getter = webserver::FieldGetter([] {
                                        const auto imei = network::Network::instance().get_imei();
                                        return imei ? Json(*imei) : Json(nullptr);
                                      })}});
  fields.emplace_back(
      LabelField{{.id = "system_time",
                  .label = "System Time",
                  .getter = webserver::FieldGetter([] {
                    return Json(toolbox::isoformat(toolbox::local_now(), ' ').substr(0, 16));
                  })}});
  fields.emplace_back(LabelField{{.id = "temperature",
                                  .label = "CPU Temperature (°C)",
                                  .getter = webserver::FieldGetter([] {
                                    return Json(system::System::instance().get_cpu_temperature());
                                  })}});
  fields.emplace_back(LabelField{{.id = "hdd_usage",
                                  .label = "Hard Drive Usage",
                                  .getter = webserver::FieldGetter([] {
                                    return Json(system::System::instance().get_hdd_usage());
                                  })}});
  fields.emplace_back(LabelField{{.id = "cpu_frequency",
                                  .label = "CPU Frequency (MHz)",
                                  .getter = webserver::FieldGetter([] {
                                    return Json(system::System::instance().get_cpu_freq());
                                  })}});
  fields.emplace_back(LabelField{{.id = "version",
                                  .label = "Version",
                                  .getter = webserver::FieldGetter([] {
                                    return Json(toolbox::VersionManager::instance().version());
                                  }),
                                  .end_additional_html = text(markup::CARD_CLOSE)}});
  fields.emplace_back(LabelField{
      {.id = "azure_connected",
       .label = "Connectivity Cloud",
       .getter = webserver::FieldGetter([] {
         return Json(cloudiot::CloudIoTHandler::instance().azure_connected() ? "Connected"
                                                                             : "Disconnected");
       }),
       .start_additional_html = text(markup::CARD_OPEN)}});
  fields.emplace_back(LabelField{{.id = "network_status",
                                  .label = "Network Active interface",
                                  .getter = webserver::FieldGetter([] {
                                    return Json(network::Network::instance().get_network_status());
                                  }),
                                  .end_additional_html = text(markup::CARD_CLOSE)}});
  fields.emplace_back(ButtonField{
      {.id = "reboot", .label = "Reboot", .start_additional_html = text(markup::CARD_OPEN)},
      {.js_func = "apiCommand('home', '', 'reboot')", .btn_style = "btnDark"}});
  fields.emplace_back(ButtonField{
      {.id = "screen_rotation", .label = "Rotate Screen"},
      {.js_func = "showToast('Functionality coming soon!', 'info')", .btn_style = "btnDark"}});
  return fields;
}

FieldList SHARED_NETWORK_FIELDS() {
  FieldList fields;
  fields.emplace_back(CheckboxField{{.id = "static_mode",
                                     .label = "Static Ip",
                                     .getter = ethernet_entry("static_mode"),
                                     .start_additional_html = text(markup::CARD_AND_SWITCH_OPEN),
                                     .end_additional_html = text(markup::INNER_CARD_OPEN)},
                                    {.layout = "horizontal"}});
  const std::pair<const char*, const char*> addresses[] = {{"static_ip", "Static Ip Address"},
                                                           {"gateway", "Gateway"},
                                                           {"mask", "Subnet Mask"},
                                                           {"dns_1", "DNS 1"},
                                                           {"dns_2", "DNS 2"}};
  for (const auto& [id, label] : addresses) {
    fields.emplace_back(
        LabeledInputField{{.id = id, .label = label, .getter = ethernet_entry(id)}});
  }
  fields.emplace_back(
      ButtonField{{.id = "ethernet",
                   .label = "Save ethernet ip settings",
                   .start_additional_html = text(markup::THREE_CLOSES)},
                  {.js_func = "apiCommand('network', 'ethernet_subtab', 'ethernet')"}});
  fields.emplace_back(LabeledInputField{
      {.id = "ssid",
       .label = "SSID (WiFi name)",
       .getter = webserver::FieldGetter([] { return user_setting("NETWORK", "ssid"); }),
       .start_additional_html = text(markup::CARD_OPEN)}});
  // A stored pass phrase never goes to the page: the input starts empty.
  fields.emplace_back(LabeledInputField{
      {.id = "wifisecret", .label = "WiFi password", .getter = webserver::FieldGetter(empty_text)},
      {.input_type = "password"}});
  fields.emplace_back(ButtonField{{.id = "wifi",
                                   .label = "Save WiFi settings",
                                   .start_additional_html = text(markup::CARD_CLOSE)},
                                  {.js_func = "apiCommand('network', 'wifi_subtab', 'wifi')"}});
  fields.emplace_back(LabeledInputField{
      {.id = "manual_apn",
       .label = "APN",
       .getter = webserver::FieldGetter([] { return user_setting("NETWORK", "manual_apn"); }),
       .start_additional_html = text(markup::CARD_OPEN)}});
  fields.emplace_back(ButtonField{{.id = "mobile",
                                   .label = "Save cellular settings",
                                   .start_additional_html = text(markup::CARD_CLOSE)},
                                  {.js_func = "apiCommand('network', 'mobile_subtab', 'mobile')"}});
  return fields;
}

FieldList SHARED_RFID_FIELDS() {
  FieldList fields;
  fields.emplace_back(SliderField{
      {.id = "antenna_gain",
       .label = "Rfid Antenna Gain",
       .getter = webserver::FieldGetter([] {
         const auto gain = rfid::RfidHandler::instance().antenna_gain();
         return gain ? Json(*gain) : Json(nullptr);
       })},
      {.js_func =
           "()=>apiCommand('rfid', 'rfid_settings_subtab', 'antenna_gain', ['antenna_gain'])",
       .min_val = 1,
       .max_val = 7,
       .unit = "Gain"}});
  fields.emplace_back(
      ButtonField{{.id = "rfid_autocalibrate",
                   .label = "Autocalibrate RFID gain",
                   .end_additional_html = text(markup::CARD_CLOSE)},
                  {.js_func = "apiCommand('rfid', 'rfid_settings_subtab', 'rfid_autocalibrate')",
                   .btn_style = "btnDark"}});
  fields.emplace_back(LabeledInputField{{.id = "rfid_register_tag",
                                         .label = "Register RFID Card",
                                         .getter = webserver::FieldGetter(empty_text),
                                         .start_additional_html = text(markup::CARD_OPEN)}});
  fields.emplace_back(
      ButtonField{{.id = "rfid_register",
                   .label = "Start RFID registration",
                   .start_additional_html = text(markup::CARD_CLOSE)},
                  {.js_func = "apiCommand('rfid', 'register_subtab', 'register')"}});
  fields.emplace_back(LabeledInputField{{.id = "tag_name",
                                         .label = "Add RFID Tag",
                                         .getter = webserver::FieldGetter(empty_text),
                                         .start_additional_html = text(markup::CARD_OPEN)}});
  fields.emplace_back(LabeledInputField{
      {.id = "tag_id", .label = "Add RFID Code", .getter = webserver::FieldGetter(empty_text)}});
  fields.emplace_back(ButtonField{{.id = "rfid_add",
                                   .label = "Add RFID Card",
                                   .start_additional_html = text(markup::RFID_ADD_ADVICE)},
                                  {.js_func = "\n            apiCommand('rfid', 'add_subtab', "
                                              "'add');\n            validateRfidForm();"}});
  fields.emplace_back(LabelListField{
      {.id = "rfid_tags",
       .label = "Rfid Cards (Tag - Code)",
       .getter = webserver::FieldGetter([] {
         Json cards = Json::array();
         for (const rfid::RfidTag& tag : rfid::RfidHandler::instance().get_registered_tags()) {
           cards.push_back(tag.tag_name.value_or("") + " - " + tag.tag_id);
         }
         return cards;
       }),
       .start_additional_html = text(markup::RFID_TAGS_CARD_OPEN),
       .end_additional_html = text(markup::CARD_CLOSE)},
      {.html_id = "rfid_tags_list"}});
  return fields;
}

FieldList SHARED_SYSTEM_FIELDS() {
  FieldList fields;
  fields.emplace_back(DropdownField{
      {.id = "language",
       .label = "Language",
       .getter = webserver::FieldGetter([] { return user_setting("BASIC", "language"); }),
       .start_additional_html = text(markup::CARD_OPEN)},
      {.options = {{"English", 0},
                   {"Spanish", 1},
                   {"Portuguese", 2},
                   {"French", 3},
                   {"Italian", 4},
                   {"Romanian", 6},
                   {"Basque", 10}}}});
  fields.emplace_back(
      ButtonField{{.id = "language_button",
                   .label = "Save Language settings",
                   .start_additional_html = text(markup::CARD_CLOSE)},
                  {.js_func = "apiCommand('system', 'language_subtab', 'language')"}});
  fields.emplace_back(DropdownField{
      {.id = "phase_map",
       .label = "Type of e-Charger",
       .getter = webserver::FieldGetter([] { return user_setting("BASIC", "phase_map"); }),
       .start_additional_html = text(markup::CARD_OPEN)},
      {.options = {{"Single-phase", 0}, {"Three-phase", 1}},
       .onchange_js = "handlePhaseMapSelector(this.value)"}});
  fields.emplace_back(
      DropdownField{{.id = "phase_1", .label = "Phase 1"}, {.options = phase_choices()}});
  fields.emplace_back(DropdownField{{.id = "phase_2",
                                     .label = "Phase 2",
                                     .start_additional_html = text(markup::PHASES_WRAPPER_OPEN)},
                                    {.options = phase_choices()}});
  fields.emplace_back(DropdownField{{.id = "phase_3",
                                     .label = "Phase 3",
                                     .end_additional_html = text(markup::PHASES_WRAPPER_CLOSE)},
                                    {.options = phase_choices()}});
  fields.emplace_back(
      ButtonField{{.id = "phase_map_button",
                   .label = "Save phase map settings",
                   .start_additional_html = text(markup::CARD_CLOSE)},
                  {.js_func = "apiCommand('system', 'phase_map_subtab', 'phase_map')"}});
  std::vector<DropdownChoice> zones = get_dropdown_timezones();
  fields.emplace_back(DropdownField{
      {.id = "timezone",
       .label = "Time Zone",
       .getter = webserver::FieldGetter([] { return user_setting("BASIC", "timezone"); }),
       .start_additional_html = text(markup::CARD_OPEN)},
      {.options = std::move(zones)}});
  fields.emplace_back(
      ButtonField{{.id = "timezone_button",
                   .label = "Save timezone settings",
                   .start_additional_html = text(markup::CARD_CLOSE)},
                  {.js_func = "apiCommand('system', 'timezone_subtab', 'timezone')"}});
  fields.emplace_back(LabeledInputField{
      {.id = "credential_user",
       .label = "User",
       .getter = webserver::FieldGetter([] { return user_setting("NETWORK", "user_id"); }),
       .start_additional_html = text(markup::CARD_OPEN)}});
  // The stored password (its hash) never goes to the page: the input starts empty.
  fields.emplace_back(LabeledInputField{{.id = "credential_password",
                                         .label = "Password",
                                         .getter = webserver::FieldGetter(empty_text)},
                                        {.input_type = "password"}});
  fields.emplace_back(
      ButtonField{{.id = "credential_button",
                   .label = "Save credential settings",
                   .start_additional_html = text(markup::USER_ADVICE)},
                  {.js_func = "apiCommand('system', 'credential_subtab', 'credentials')"}});
  return fields;
}

}  // namespace dcf::ui_resources
