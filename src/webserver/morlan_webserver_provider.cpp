#include "src/webserver/morlan_webserver_provider.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "config/handler.hpp"
#include "src/ui_resources/ui_definitions.hpp"
#include "src/utils/constants.hpp"
#include "src/utils/installation_settings.hpp"
#include "src/webserver/setup.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "ui_resources/ui_definitions.hpp"

namespace dcf::morlan::webserver {

using dcf::webserver::WebserverProviderInterface;
using toolbox::Json;

namespace {

struct SubTab {
  const char* id;
  const char* label;
  std::vector<std::string> field_ids;
};

Json field_maps(const char* tab, const std::vector<std::string>& field_ids) {
  return dcf::ui_resources::build_subtab_data(ui_resources::UI_FIELDS().at(tab), field_ids);
}

// The base record with a row of sub-tabs of the tab's own field list.
TabRecord with_sub_tabs(TabRecord record, const char* tab, const std::vector<SubTab>& sub_tabs) {
  Json data = Json::array();
  for (std::size_t i = 0; i < sub_tabs.size(); ++i) {
    data.push_back(
        {{"id", sub_tabs[i].id},
         {"label", sub_tabs[i].label},
         {"onclick", "activateSubtab(" + std::to_string(i) + ", '" + std::string(tab) + "')"},
         {"data", field_maps(tab, sub_tabs[i].field_ids)}});
  }
  record["render_element"] = {{"render_type", "sub_tabs_tab_nav"}, {"data", std::move(data)}};
  return record;
}

std::string text_constant(std::initializer_list<std::string_view> keys) {
  const Json value = utils::get_constant(keys);
  return value.is_string() ? value.get<std::string>() : toolbox::py_str(value);
}

}  // namespace

std::vector<dcf::webserver::framework::Blueprint> MorlanWebserverProvider::get_blueprints() const {
  const auto provider = std::make_shared<const MorlanWebserverProvider>();
  std::vector<dcf::webserver::framework::Blueprint> blueprints;
  blueprints.push_back(create_setup_entrypoint_blueprint(provider));
  blueprints.push_back(create_setup_blueprint(provider));
  return blueprints;
}

dcf::webserver::WebAppData MorlanWebserverProvider::get_webapp_data() const {
  dcf::webserver::WebAppData data;
  data.shared_ui_resources_path = text_constant({"shared_ui_resources_path"});
  data.shared_ui_resources_template_path = text_constant({"shared_ui_resources_templates_path"});
  data.shared_ui_resources_static_path = text_constant({"shared_ui_resources_static_path"});
  data.web_app_port = utils::get_constant({"flask_app_port"}).get<std::int64_t>();
  data.server_pidfile = text_constant({"gunicorn_pidfile"});
  data.server_log_file = text_constant({"gunicorn_log_file"});
  data.max_server_log_size = utils::get_constant({"max_gunicorn_log_size"}).get<std::int64_t>();
  data.secret_key = text_constant({"secret_key"});
  data.log_file = text_constant({"log", "log_file"});
  data.master_username = text_constant({"master_user", "username"});
  data.master_password = text_constant({"master_user", "password"});
  data.factory_password =
      utils::read_installation_settings(utils::installation_settings_path()).default_user_pass;
  return data;
}

std::string MorlanWebserverProvider::get_rfid_enable_section() const {
  return "RFID";
}

int MorlanWebserverProvider::get_num_connectors() const {
  const Json n = config::ConfigHandler::instance().get_static_config("INTERNAL", "n_connectors");
  if (!n.is_number_integer() && !n.is_number_unsigned()) {
    throw dcf::ValueError("INTERNAL n_connectors is no whole number: " + n.dump());
  }
  return n.get<int>();
}

Json MorlanWebserverProvider::get_render_data() const {
  Json tabs = Json::array();
  Json render = {{"num_connectors", get_num_connectors()}, {"tabs", Json::array()}};
  render["tabs"].push_back(_build_home_tab());
  render["tabs"].push_back(_build_live_tab());
  render["tabs"].push_back(WebserverProviderInterface::_build_log_tab());
  render["tabs"].push_back(_build_network_tab());
  render["tabs"].push_back(_build_rfid_tab());
  render["tabs"].push_back(_build_ocpp_tab());
  render["tabs"].push_back(_build_system_tab());
  render["tabs"].push_back(WebserverProviderInterface::_build_charges_tab());
  render["tabs"].push_back(WebserverProviderInterface::_build_upload_tab());
  const std::string line = toolbox::dump_json(render) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return render;
}

TabRecord MorlanWebserverProvider::_build_home_tab() {
  // The reboot button's start markup opens a card; its end markup closes it. Set once on the
  // shared record, so that request threads building the tab at once only read it.
  static std::once_flag reboot_card_closed;
  std::call_once(reboot_card_closed, [] {
    for (dcf::webserver::UiField& field : ui_resources::ui_fields_for_update().at("home")) {
      dcf::webserver::BaseHTMLElement& base = dcf::webserver::base_of(field);
      if (base.id == "reboot") {
        base.end_additional_html = "</div>";
      }
    }
  });
  return with_sub_tabs(WebserverProviderInterface::_build_home_tab(), "home",
                       {{"info_subtab",
                         "Charger info",
                         {"charger_id", "eth_mac", "imei", "system_time", "hdd_usage",
                          "cpu_frequency", "temperature", "version"}},
                        {"connectivity_subtab",
                         "Cloud connectivity",
                         {"azure_connected", "ocpp_connected", "network_status"}},
                        {"actions_subtab", "Actions", {"reboot"}}});
}

TabRecord MorlanWebserverProvider::_build_live_tab() {
  TabRecord record = WebserverProviderInterface::_build_live_tab();
  record["render_element"] = {
      {"render_type", "layout_fields"},
      {"data", field_maps("live", {"pause", "power", "locked", "charging_time", "measures_card"})}};
  return record;
}

TabRecord MorlanWebserverProvider::_build_network_tab() {
  return with_sub_tabs(
      WebserverProviderInterface::_build_network_tab(), "network",
      {{"ethernet_subtab",
        "Ethernet IP Settings",
        {"static_mode", "static_ip", "gateway", "mask", "dns_1", "dns_2", "ethernet"}},
       {"mobile_subtab", "Cellular Settings", {"manual_apn", "mobile"}}});
}

TabRecord MorlanWebserverProvider::_build_rfid_tab() {
  return with_sub_tabs(
      WebserverProviderInterface::_build_rfid_tab(), "rfid",
      {{"rfid_settings_subtab",
        "RFID Settings",
        {"rfid_enable", "antenna_gain", "rfid_autocalibrate"}},
       {"register_subtab", "RFID Register", {"rfid_register_tag", "rfid_register"}},
       {"add_subtab", "RFID Add", {"tag_name", "tag_id", "rfid_add"}},
       {"show_subtab", "RFID Registered Cards", {"rfid_tags"}}});
}

TabRecord MorlanWebserverProvider::_build_ocpp_tab() {
  return with_sub_tabs(
      WebserverProviderInterface::_build_ocpp_tab(), "ocpp",
      {{"ocpp_subtab", "Settings", {"ocpp", "ocpp_addr", "ocpp_id", "ocpp_subtab_button"}},
       {"ocpp_freemode_morlan_subtab",
        "Freemode",
        {"ocpp_freemode", "ocpp_freemode_rfid", "ocpp_subtab_freemode_button"}}});
}

TabRecord MorlanWebserverProvider::_build_system_tab() {
  return with_sub_tabs(WebserverProviderInterface::_build_system_tab(), "system",
                       {{"language_subtab", "Language", {"language", "language_button"}},
                        {"phase_map_subtab",
                         "Phase Map",
                         {"phase_map", "phase_1", "phase_2", "phase_3", "phase_map_button"}},
                        {"timezone_subtab", "Time zone", {"timezone", "timezone_button"}},
                        {"credential_subtab",
                         "Credentials",
                         {"credential_user", "credential_password", "credential_button"}}});
}

}  // namespace dcf::morlan::webserver
