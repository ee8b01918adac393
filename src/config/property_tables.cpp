#include "src/config/property_tables.hpp"

#include <string>

namespace dcf::morlan::config {

namespace {

enum class Scope { STATION, CONNECTOR };
enum class Report { NO, YES };

Json entry(Json default_value, Report reported, Scope scope, bool publish = false) {
  Json e = Json::object();
  e["default"] = std::move(default_value);
  e["reported"] = reported == Report::YES;
  e["common"] = scope == Scope::STATION;
  if (publish) {
    e["publish"] = true;
  }
  return e;
}

Json static_entry(Json default_value, Scope scope = Scope::STATION) {
  Json e = Json::object();
  e["default"] = std::move(default_value);
  e["common"] = scope == Scope::STATION;
  return e;
}

// A structured default held as its JSON text.
Json json_text(const char* json) {
  return toolbox::dump_json(Json::parse(json));
}

constexpr auto R = Report::YES;
constexpr auto NR = Report::NO;
constexpr auto STATION = Scope::STATION;
constexpr auto CONN = Scope::CONNECTOR;

}  // namespace

Json make_cfg(const utils::InstallationSettings& settings) {
  Json cfg = Json::object();

  Json& basic = cfg["BASIC"];
  basic["language"] = entry(1, R, STATION);
  basic["payment_mode"] = entry(0, R, STATION);
  basic["local_load_balancing"] = entry(0, R, STATION);
  basic["dynamic"] = entry(0, R, STATION);
  basic["ocpp"] = entry(0, R, STATION);
  basic["log_level"] = entry(json_text(R"({"default": 20, "loggers": [
      {"name": "azure.iot", "level": 20}, {"name": "SpiAdapter", "level": 50},
      {"name": "FramingInterface", "level": 50}]})"),
                             R, STATION);
  basic["phase_map"] = entry(json_text(R"({"L1": 1, "L2": 2, "L3": 3})"), R, STATION);
  basic["powerbytram"] = entry(0, R, STATION);
  basic["powerweekday"] = entry(json_text(R"({"tram": [], "type": 0})"), R, STATION);
  basic["powerweekend"] = entry(json_text(R"({"tram": [], "type": 1})"), R, STATION);
  basic["power"] = entry(20000, R, CONN, true);
  basic["locked"] = entry(0, R, CONN, true);
  basic["pause"] = entry(0, R, CONN);
  basic["programed"] = entry(0, R, CONN);
  basic["wire_connected"] = entry(0, R, CONN);
  basic["min_power"] = entry(0, R, CONN);
  basic["max_power"] = entry(20000, R, CONN);
  basic["max_soc"] = entry(100, R, CONN);
  basic["wifi_static"] = entry(json_text(R"({"static_mode": "", "static_ip": "", "gateway": "",
                                             "mask": "", "dns_1": "", "dns_2": ""})"),
                               R, STATION);
  basic["timezone"] = entry(nullptr, NR, STATION);
  // F ends at 2 and so overlaps E: the charging side takes the first band that matches.
  basic["cp_range"] = entry(json_text(R"({"A": {"min": 11, "max": 14}, "B": {"min": 7, "max": 11},
      "C": {"min": 5, "max": 7}, "D": {"min": 2, "max": 5}, "E": {"min": -2, "max": 2},
      "F": {"min": -14, "max": 2}})"),
                            R, STATION);

  Json& installation = cfg["INSTALLATION"];
  installation["serial_address"] = entry(3, R, STATION);
  installation["slave_type"] = entry("null", R, STATION);
  installation["inst_type"] = entry(0, R, STATION);

  cfg["DYNAMIC_CONTROL"]["slave_config"] =
      entry(json_text(R"({"master_mode": false})"), R, STATION);

  Json& network = cfg["NETWORK"];
  network["wifi_disabled"] = entry(false, R, STATION);
  network["ssid"] = entry("", R, STATION);
  network["wifisecret"] = entry("", NR, STATION);
  network["user_id"] = entry("admin", R, STATION);
  network["user_pass"] = entry(settings.default_user_pass, NR, STATION);
  network["access_point_pass"] = entry(settings.default_access_point_pass, NR, STATION);
  network["manual_apn"] = entry("", NR, STATION);
  network["dhcp"] = entry("1", R, STATION);
  network["ssh_toggleable"] = entry(0, R, STATION);
  network["autossh_domain"] = entry(std::string(DEFAULT_AUTOSSH_DOMAIN), R, STATION);
  network["autossh_server_port"] = entry(2222, R, STATION);
  network["mobile_ip"] = entry(Json::parse(R"({"net_addr": 155, "dhcp_start": 100})"), R, STATION);
  network["usbnet_ip_mode"] = entry("0", R, STATION);

  Json& rfid = cfg["RFID"];
  rfid["rfid_enable"] = entry(1, R, STATION, true);
  rfid["antenna_gain"] = entry(nullptr, R, STATION);
  rfid["antenna_calibration_timeout"] = entry(30, NR, STATION);

  Json& stm = cfg["STM"];
  stm["control_pilot_12v"] = entry(3600, R, STATION);
  stm["control_pilot_9v"] = entry(3200, R, STATION);
  stm["control_pilot_6v"] = entry(2800, R, STATION);
  stm["control_pilot_4v"] = entry(2400, R, STATION);

  cfg["EVSE"]["power_derating"] =
      entry(Json::parse(R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"),
            R, STATION);

  cfg["AUTH"]["evcc_id_whitelist"] = entry(Json::array(), R, CONN);
  return cfg;
}

Json make_static_cfg() {
  Json table = Json::object();

  Json& internal = table["INTERNAL"];
  internal["n_connectors"] = static_entry("");
  internal["rfid_fb"] = static_entry(0);
  internal["dynamic_fb"] = static_entry(0);
  internal["min_power_fb"] = static_entry(0);
  internal["max_power_fb"] = static_entry(20000);
  internal["enable_dc_pin"] = static_entry(22);
  internal["wifi_power_on_pin"] = static_entry(29);
  internal["bluetooth_power_on_pin"] = static_entry(28);
  internal["cpup_4g_dc_on_pin"] = static_entry(3);
  internal["cpup_4g_power_on_pin"] = static_entry(4);
  internal["cpup_4g_reset_pin"] = static_entry(5);
  internal["cpup_4g_boot_pin"] = static_entry(43);
  internal["cpup_4g_status_pin"] = static_entry(42);
  internal["whitebeet_iface"] =
      static_entry(json_text(R"({"type": "spi", "bus": 1, "device": 0})"));
  internal["whitebeet_gpio"] =
      static_entry(json_text(R"({"rx_ready": 17, "tx_pending": 23, "alt_cs": 18, "reset": 24})"));
  internal["stm32_gpio"] =
      static_entry(json_text(R"({"reset": 2, "cs": 8, "int": 25, "watchdog": 16, "ready": 26})"));
  internal["stm32_spi"] =
      static_entry(json_text(R"({"bus": 0, "device": 0, "speed": 1000000, "mode": 0})"));
  internal["rfid_gpio"] = static_entry(json_text(R"({"reset": 13, "cs": 7, "int": 12})"));
  internal["rfid_spi"] = static_entry(json_text(R"({"bus": 0, "device": 1, "speed": 1000000})"));
  internal["inst_type"] = static_entry("", CONN);

  Json& iot = table["IOT"];
  iot["model"] = static_entry("");
  iot["environment"] = static_entry("");
  iot["iothub"] = static_entry("");
  iot["device_id"] = static_entry("", CONN);
  iot["sastoken"] = static_entry("", CONN);

  Json& production = table["PRODUCTION"];
  production["creation_timestamp"] = static_entry("");
  production["ssh"] = static_entry("");
  production["hostname"] = static_entry("");
  production["mac"] = static_entry("");
  return table;
}

Json make_dynamic_pty() {
  Json table = Json::object();
  Json& network = table["NETWORK"];
  network["wifi_info"] = entry(
      json_text(
          R"({"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": "", "type": ""})"),
      R, STATION);
  network["iccid"] = entry("", R, STATION);
  network["apn"] = entry("", NR, STATION);
  table["SYSTEM"]["cpu_temp"] = entry(nullptr, NR, STATION);
  Json& basic = table["BASIC"];
  basic["cp_state"] = entry(0, R, STATION);
  basic["emergency_button"] = entry("0", R, CONN);
  table["OCPP"]["max_power"] = entry(40000, NR, CONN);
  return table;
}

const Json& CFG() {
  static const Json table =
      make_cfg(utils::read_installation_settings(utils::installation_settings_path()));
  return table;
}

const Json& STATIC_CFG() {
  static const Json table = make_static_cfg();
  return table;
}

const Json& DYNAMIC_PTY() {
  static const Json table = make_dynamic_pty();
  return table;
}

}  // namespace dcf::morlan::config
