#include "src/ui_resources/ui_definitions.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "config/handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "src/evse/api/evse_api.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::ui_resources {

namespace markup = dcf::ui_resources::markup;
using webserver::BaseHTMLElement;
using webserver::ButtonField;
using webserver::CheckboxField;
using webserver::ConnectorFieldGetter;
using webserver::FieldGetter;
using webserver::LabeledInputField;
using webserver::LabelField;
using webserver::LockCheckboxField;
using webserver::MeasuresField;
using webserver::SliderField;
using webserver::StatusButtonField;
using webserver::TimeThingField;

namespace {

constexpr std::string_view INDENTED_CARD_OPEN = "\n            <div class=\"cardCol h-auto mb-3\">";
constexpr std::string_view CENTRED_CARD_OPEN = "\n          <div class=\"cardCol text-center\">";
constexpr std::string_view TIME_TYPE_ERROR =
    "total_seconds must be int, float, or datetime.timedelta";

std::string text(std::string_view view) {
  return std::string(view);
}

config::ConfigHandler& store() {
  return config::ConfigHandler::instance();
}

// The live fields are asked for one connector; the set-up data command makes sure one is given.
int connector(std::optional<int> conn_id) {
  if (!conn_id) {
    throw dcf::ValueError("a connector id is required");
  }
  return *conn_id;
}

ConnectorFieldGetter connector_setting(std::string pty) {
  return [pty = std::move(pty)](std::optional<int> conn_id) {
    return store().get_config("BASIC", pty, connector(conn_id));
  };
}

Json charge_data_member(std::optional<int> conn_id, const char* member) {
  const Json data = evse::api::EvseApi().get_current_charge_data(connector(conn_id));
  return data.is_object() && data.contains(member) ? data.at(member) : Json(0);
}

// The stored text of one of the OCPP client's keys, null when it has none.
Json ocpp_key_text(std::string_view key) {
  const auto stored = ocpp16::OCPPConfigHandler::instance().get_ocpp_configuration_text(key);
  return stored ? Json(*stored) : Json(nullptr);
}

std::int64_t whole_seconds(double seconds) {
  if (std::isnan(seconds)) {
    throw dcf::TypeError(text(TIME_TYPE_ERROR));
  }
  const double truncated = std::trunc(seconds);
  // 2^63 is exactly representable; everything below it fits.
  if (std::isinf(seconds) || truncated >= 9223372036854775808.0 ||
      truncated < -9223372036854775808.0) {
    throw dcf::OverflowError("cannot convert float infinity or a too large value to integer");
  }
  return static_cast<std::int64_t>(truncated);
}

std::int64_t whole_seconds_of_text(std::string_view digits) {
  const auto first = digits.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) {
    throw dcf::TypeError(text(TIME_TYPE_ERROR));
  }
  digits = digits.substr(first, digits.find_last_not_of(" \t\n\r\f\v") - first + 1);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw dcf::TypeError(text(TIME_TYPE_ERROR));
  }
  return value;
}

std::string format_whole_seconds(std::int64_t seconds) {
  const bool negative = seconds < 0;
  // Unsigned, so that the smallest integer has an absolute value too.
  const std::uint64_t n =
      negative ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  char out[48];
  std::snprintf(out, sizeof out, "%s%02llu:%02llu:%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(n / 3600),
                static_cast<unsigned long long>(n % 3600 / 60),
                static_cast<unsigned long long>(n % 60));
  return out;
}

}  // namespace

std::string get_screen_format_time_from_seconds(const Json& total_seconds) {
  switch (total_seconds.type()) {
    case Json::value_t::number_integer:
      return format_whole_seconds(total_seconds.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto value = total_seconds.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw dcf::OverflowError("the number of seconds is too large");
      }
      return format_whole_seconds(static_cast<std::int64_t>(value));
    }
    case Json::value_t::number_float:
      return format_whole_seconds(whole_seconds(total_seconds.get<double>()));
    case Json::value_t::boolean:
      return format_whole_seconds(total_seconds.get<bool>() ? 1 : 0);
    case Json::value_t::string:
      return format_whole_seconds(
          whole_seconds_of_text(total_seconds.get_ref<const std::string&>()));
    default:
      throw dcf::TypeError(text(TIME_TYPE_ERROR));
  }
}

std::string get_screen_format_time_from_seconds(std::chrono::duration<double> total_seconds) {
  return format_whole_seconds(whole_seconds(total_seconds.count()));
}

Json measures_card(const Json& measures) {
  // A phase's number, or 0.0 when the reading lacks it.
  const auto phase = [](const Json& phases, const char* name) {
    return phases.is_object() && phases.contains(name) && phases.at(name).is_number()
               ? phases.at(name).get<double>()
               : 0.0;
  };
  const auto phase_sum = [&](const Json& phases) {
    return phases.is_number() ? phases.get<double>()
                              : phase(phases, "L1") + phase(phases, "L2") + phase(phases, "L3");
  };
  Json card = Json::array();
  if (!measures.is_object()) {
    return card;
  }
  // The station's DC output has one voltage, which the meter gives each phase; its current and
  // power are the meter's whole ones (the current as its three thirds).
  if (const auto voltage = measures.find("voltage"); voltage != measures.end()) {
    card.push_back(
        {{"Voltage (V)", voltage->is_number() ? voltage->get<double>() : phase(*voltage, "L1")}});
  }
  if (const auto power = measures.find("power"); power != measures.end()) {
    card.push_back({{"Power (kW)", phase_sum(*power)}});
  }
  if (const auto intensity = measures.find("intensity"); intensity != measures.end()) {
    card.push_back({{"Intensity (A)", phase_sum(*intensity)}});
  }
  return card;
}

Json get_measures_setup_screen_helper(int connector_id) {
  return measures_card(evse::api::EvseApi().get_measures(connector_id, true, true));
}

FieldList PROJECT_HOME_FIELDS() {
  FieldList fields;
  // The device id as stored: an id such as "0042" stays that text.
  fields.emplace_back(LabelField{
      {.id = "charger_id",
       .label = "Connector A",
       .getter = FieldGetter([] { return Json(store().get_static_text("IOT", "device_id", 0)); }),
       .start_additional_html = text(markup::CARD_OPEN)}});
  fields.emplace_back(LabelField{{.id = "ocpp_connected",
                                  .label = "OCPP Connectivity Central System",
                                  .getter = FieldGetter([] { return Json("COMING SOON!"); })}});
  return fields;
}

FieldList PROJECT_OCPP_FIELDS() {
  FieldList fields;
  fields.emplace_back(
      CheckboxField{{.id = "ocpp",
                     .label = "Activate Ocpp",
                     .getter = FieldGetter([] { return store().get_config("BASIC", "ocpp"); }),
                     .start_additional_html = text(markup::CARD_AND_SWITCH_OPEN),
                     .end_additional_html = text(markup::INNER_CARD_OPEN)},
                    {.layout = "ocpp"}});
  fields.emplace_back(
      LabeledInputField{{.id = "ocpp_addr", .label = "OCPP Address", .getter = FieldGetter([] {
                                                                       return ocpp_key_text("URL");
                                                                     })}});
  fields.emplace_back(
      LabeledInputField{{.id = "ocpp_id", .label = "OCPP ID", .getter = FieldGetter([] {
                                                                return ocpp_key_text("ID");
                                                              })}});
  fields.emplace_back(ButtonField{{.id = "ocpp_subtab_button",
                                   .label = "Save ocpp settings",
                                   .start_additional_html = text(markup::THREE_CLOSES)},
                                  {.js_func = "apiCommand('ocpp', 'ocpp_subtab', 'general')"}});
  fields.emplace_back(CheckboxField{
      {.id = "ocpp_freemode",
       .label = "Activate OCPP Freemode",
       .getter = FieldGetter([] {
         return ocpp16::OCPPConfigHandler::instance().get_ocpp_configuration("OcppFreeMode");
       }),
       .start_additional_html = text(markup::CARD_AND_SWITCH_OPEN),
       .end_additional_html = text(markup::INNER_CARD_OPEN)},
      {.layout = "ocpp"}});
  fields.emplace_back(LabeledInputField{
      {.id = "ocpp_freemode_rfid",
       .label = "Connector A",
       .getter = FieldGetter([] { return ocpp_key_text("OcppFreeModeConnector1"); })}});
  fields.emplace_back(
      ButtonField{{.id = "ocpp_subtab_freemode_button",
                   .label = "Save ocpp freemode settings",
                   .start_additional_html = text(markup::THREE_CLOSES)},
                  {.js_func = "apiCommand('ocpp', 'ocpp_freemode_morlan_subtab', 'freemode')"}});
  return fields;
}

FieldList PROJECT_RFID_FIELDS() {
  FieldList fields;
  fields.emplace_back(CheckboxField{
      {.id = "rfid_enable",
       .label = "RFID enabled",
       .getter = FieldGetter([] { return store().get_config("RFID", "rfid_enable"); }),
       .start_additional_html = text(INDENTED_CARD_OPEN)},
      {.layout = "horizontal",
       .onclick = "apiCommand('rfid', 'rfid_settings_subtab', 'enable', ['rfid_enable'])"}});
  return fields;
}

FieldList PROJECT_LIVE_FIELDS() {
  FieldList fields;
  fields.emplace_back(StatusButtonField{{.id = "pause", .getter = connector_setting("pause")},
                                        {.title = "Current status",
                                         .span_id = "ispause_lb",
                                         .onclick = "checkPause('0')",
                                         .checkbox_id = "ispause_ck"}});
  fields.emplace_back(SliderField{
      {.id = "power",
       .label = "Power",
       .getter = connector_setting("power"),
       .start_additional_html = text(CENTRED_CARD_OPEN),
       .end_additional_html = text(markup::CARD_CLOSE)},
      {.js_func = "()=>setSliderValue('power')", .min_val = 0, .max_val = 1, .unit = "W"}});
  fields.emplace_back(LockCheckboxField{
      {.id = "locked", .getter = connector_setting("locked")},
      {.title = "e-Charger locking", .span_id = "islock_lb", .checkbox_id = "islock_ck"}});
  fields.emplace_back(TimeThingField{
      {.id = "charging_time",
       .label = "Charging time",
       .getter = ConnectorFieldGetter([](std::optional<int> conn_id) {
         return Json(get_screen_format_time_from_seconds(charge_data_member(conn_id, "elapsed")));
       })}});
  fields.emplace_back(MeasuresField{{.id = "measures_card",
                                     .label = "Measurer info",
                                     .getter = ConnectorFieldGetter([](std::optional<int> conn_id) {
                                       return get_measures_setup_screen_helper(connector(conn_id));
                                     })}});
  fields.emplace_back(
      BaseHTMLElement{.id = "measurer_error_locked",
                      .getter = ConnectorFieldGetter([](std::optional<int>) { return Json(0); })});
  fields.emplace_back(BaseHTMLElement{
      .id = "charge_state", .getter = ConnectorFieldGetter([](std::optional<int> conn_id) {
                              return charge_data_member(conn_id, "cp_state");
                            })});
  return fields;
}

UiFields build_ui_fields() {
  const auto joined = [](FieldList own, FieldList shared) {
    own.insert(own.end(), std::make_move_iterator(shared.begin()),
               std::make_move_iterator(shared.end()));
    return own;
  };
  // Built in the order home, OCPP, RFID, live, then the shared lists.
  FieldList home = PROJECT_HOME_FIELDS();
  FieldList ocpp = PROJECT_OCPP_FIELDS();
  FieldList rfid = PROJECT_RFID_FIELDS();
  FieldList live = PROJECT_LIVE_FIELDS();
  UiFields fields;
  fields.emplace("home", joined(std::move(home), dcf::ui_resources::SHARED_HOME_FIELDS()));
  fields.emplace("live", std::move(live));
  fields.emplace("network", dcf::ui_resources::SHARED_NETWORK_FIELDS());
  fields.emplace("rfid", joined(std::move(rfid), dcf::ui_resources::SHARED_RFID_FIELDS()));
  fields.emplace("ocpp", std::move(ocpp));
  fields.emplace("system", dcf::ui_resources::SHARED_SYSTEM_FIELDS());
  return fields;
}

UiFields& ui_fields_for_update() {
  static UiFields* const fields = new UiFields(build_ui_fields());
  return *fields;
}

const UiFields& UI_FIELDS() {
  return ui_fields_for_update();
}

}  // namespace dcf::morlan::ui_resources
