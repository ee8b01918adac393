#include "src/utils/constants.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "src/utils/installation_settings.hpp"
#include "toolbox/errors.hpp"

namespace dcf::utils {
namespace {

using toolbox::Json;

constexpr const char* ENVIRONMENT_VARIABLE = "environment";
constexpr const char* DEFAULT_ENVIRONMENT = "production";

constexpr std::string_view HOME_DIR = "/home/pi";

std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string path(base);
  for (std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return path;
}

std::string config_directory() {
  return join(HOME_DIR, {"config"});
}

// What is read once per process, on first use of the constants.
struct Loaded {
  std::string environment;
  InstallationSettings secrets;
};

const Loaded& loaded() {
  static const Loaded instance = [] {
    Loaded result;
    const char* env = std::getenv(ENVIRONMENT_VARIABLE);
    result.environment = env != nullptr ? env : DEFAULT_ENVIRONMENT;
    try {
      result.secrets = read_installation_settings(installation_settings_path(config_directory()));
    } catch (const dcf::Error&) {
      // A malformed file leaves the secrets empty; the start-up check refuses it by name.
    }
    return result;
  }();
  return instance;
}

Json pair(int first, int second) {
  return Json::array({first, second});
}

Json tag_cfg() {
  static constexpr std::pair<const char*, const char*> TAGS[] = {
      {"MAC", "mac"},
      {"N_CONECTORES", "n_connectors"},
      {"RFID_FB", "rfid_fb"},
      {"MIN_POWER_FB", "min_power_fb"},
      {"MAX_POWER_FB", "max_power_fb"},
      {"PEDIDO", "hostname"},
      {"MODEL", "model"},
      {"ENABLE_DC_PIN", "enable_dc_pin"},
      {"WIFI_POWER_ON_PIN", "wifi_power_on_pin"},
      {"BLUETOOTH_POWER_ON_PIN", "bluetooth_power_on_pin"},
      {"CPUP_4G_STATUS_PIN", "cpup_4g_status_pin"},
      {"CPUP_4G_DC_ON_PIN", "cpup_4g_dc_on_pin"},
      {"CPUP_4G_POWER_ON_PIN", "cpup_4g_power_on_pin"},
      {"CPUP_4G_RESET_PIN", "cpup_4g_reset_pin"},
      {"CPUP_4G_BOOT_PIN", "cpup_4g_boot_pin"},
      {"WHITEBEET_IFACE", "whitebeet_iface"},
      {"WHITEBEET_GPIO", "whitebeet_gpio"},
      {"STM32_GPIO", "stm32_gpio"},
      {"STM32_SPI", "stm32_spi"},
      {"RFID_GPIO", "rfid_gpio"},
      {"RFID_SPI", "rfid_spi"},
      {"SSH_PORT", "ssh"},
      {"CREATION_TIMESTAMP", "creation_timestamp"},
  };
  Json rows = Json::array();
  for (const auto& [tag, property] : TAGS) {
    rows.push_back(Json::array({tag, property}));
  }
  return rows;
}

// The error text for looking a name up in a value that is not a table, by the value's kind:
// "string indices must be integers, not 'str'", "'int' object is not subscriptable", ...
std::string not_a_table(const Json& value) {
  if (value.is_string()) {
    return "string indices must be integers, not 'str'";
  }
  if (value.is_array()) {
    return "list indices must be integers or slices, not str";
  }
  if (value.is_number_float()) {
    return "'float' object is not subscriptable";
  }
  if (value.is_boolean()) {
    return "'bool' object is not subscriptable";
  }
  if (value.is_null()) {
    return "'NoneType' object is not subscriptable";
  }
  return "'int' object is not subscriptable";
}

// The table of the environment in force, built once; look-ups hand out copies of its parts.
const Json& table_in_force() {
  static const Json table = get_constant_dict();
  return table;
}

}  // namespace

BaseConfig::BaseConfig() {
  const InstallationSettings& secrets = loaded().secrets;
  const std::string home_dir(HOME_DIR);
  const std::string dc_faxon_dir = join(home_dir, {"dc_faxon"});
  const std::string shared_lib_path = join(dc_faxon_dir, {"src", "shared"});
  const std::string ramdisk_dir = join(home_dir, {"ramdisk"});
  const std::string config_directory = dcf::utils::config_directory();
  const std::string shared_ui_resources_path = join(shared_lib_path, {"ui_resources"});

  // In the order of definition; the table is keyed in byte order of the names.
  std::vector<std::pair<std::string, Json>> entries;
  entries.reserve(40);
  entries.emplace_back("log_level", 10);
  entries.emplace_back("network_iface_cfg", Json{{"ethernet", {{"metric", 100}}},
                                                 {"wlan", {{"metric", 300}}},
                                                 {"mobile", {{"metric", 600}}}});
  entries.emplace_back("access_point_cfg", Json{{"reachable_time", 15},
                                                {"ip", "192.168.4.5"},
                                                {"netmask", "255.255.255.0"},
                                                {"dhcp_range", pair(5, 50)}});
  entries.emplace_back("datetime_fmt", "%Y-%m-%d %H:%M:%S");
  entries.emplace_back("log_fmt",
                       "%(asctime)s [%(process)d][%(levelname)s][%(name)s][(%(filename)s:%(lineno)"
                       "d)]: %(message)s");
  entries.emplace_back("home_dir", home_dir);
  entries.emplace_back("dc_faxon_dir", dc_faxon_dir);
  entries.emplace_back("version_file_path", join(dc_faxon_dir, {"VERSION"}));
  entries.emplace_back("shared_lib_path", shared_lib_path);
  entries.emplace_back("wb_firmware_path", join(dc_faxon_dir, {"firmware", "whitebeet"}));
  entries.emplace_back("ramdisk_dir", ramdisk_dir);
  entries.emplace_back("config_directory", config_directory);
  entries.emplace_back("config_path", join(config_directory, {"config.cfg"}));
  entries.emplace_back("config_backup_dir", join(home_dir, {".config_backups"}));
  entries.emplace_back("static_cfg_path", join(config_directory, {"config_static.cfg"}));
  entries.emplace_back("data_dir", join(home_dir, {".data"}));
  entries.emplace_back("dc_faxon_zip_dir", join(home_dir, {".dc_faxon_zip"}));
  entries.emplace_back("updater_files_path", join(dc_faxon_dir, {"src/updater/files"}));
  entries.emplace_back("max_size_update", 104857600);
  entries.emplace_back("reboot_time", "03:00:00");
  entries.emplace_back("secret_key", secrets.secret_key);
  entries.emplace_back("flask_app_port", 80);
  entries.emplace_back("shared_ui_resources_path", shared_ui_resources_path);
  entries.emplace_back("shared_ui_resources_templates_path",
                       join(shared_ui_resources_path, {"templates"}));
  entries.emplace_back("shared_ui_resources_static_path",
                       join(shared_ui_resources_path, {"static"}));
  entries.emplace_back("flask_static_dir", "static");
  entries.emplace_back("flask_template_dir", "templates");
  entries.emplace_back("flask_uploads_dir", "uploads");
  entries.emplace_back("gunicorn_pidfile", join(ramdisk_dir, {"gunicorn.pid"}));
  entries.emplace_back("max_gunicorn_log_size", 10485760);
  entries.emplace_back("gunicorn_log_file", join(ramdisk_dir, {"gunicorn.log"}));
  entries.emplace_back("master_user",
                       Json{{"username", "kastel"}, {"password", secrets.master_password}});
  entries.emplace_back("rfid_ttl", 60);
  entries.emplace_back("evse", Json{{"DeltaVoltage", 0.5},
                                    {"DeltaCurrent", 0.5},
                                    {"MaxVoltage", 1000},
                                    {"MaxCurrent", 133},
                                    {"MaxPower", 40000}});
  entries.emplace_back("redis",
                       Json{{"volatile_socket", "/var/run/redis/volatile/redis-server.sock"},
                            {"persistent_socket", "/var/run/redis/persistent/redis-server.sock"},
                            {"cfg_change_channel", "cfg_change"}});
  entries.emplace_back("log", Json{{"rotated_log_dir", join(home_dir, {"logs"})},
                                   {"log_file", join(ramdisk_dir, {"DC_Faxon.log"})},
                                   {"max_log_size", 10485760},
                                   {"max_log_folder_size", 524288000}});
  entries.emplace_back("iot_hub_max_messages", 1000);
  entries.emplace_back("stm32_gpio",
                       Json{{"pulse_interval", 60}, {"pulse_length", 0.1}, {"log_level", "INFO"}});
  entries.emplace_back("reboot_variance", 3600);
  entries.emplace_back("tag_cfg", tag_cfg());

  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  _cfg = Json::object();
  for (auto& [name, value] : entries) {
    _cfg.emplace(std::move(name), std::move(value));
  }
}

Production::Production() {
  _cfg["log_fmt"] = "%(asctime)s [%(levelname)s][%(name)s]: %(message)s";
  _cfg["log"]["max_log_folder_size"] = 104857600;
}

const std::string& loaded_environment() {
  return loaded().environment;
}

Json get_constant_dict(const std::optional<std::string>& env) {
  const std::string& name = env ? *env : loaded().environment;
  if (name == "emulator") {
    return Emulator().cfg();
  }
  if (name == "development") {
    return Development().cfg();
  }
  if (name == "production") {
    return Production().cfg();
  }
  throw dcf::KeyError(name);
}

Json get_constant(std::initializer_list<std::string_view> keys) {
  const Json* value = &table_in_force();
  for (std::string_view key : keys) {
    if (!value->is_object()) {
      throw dcf::TypeError(not_a_table(*value));
    }
    const auto found = value->find(key);
    if (found == value->end()) {
      throw dcf::KeyError(std::string(key));
    }
    value = &*found;
  }
  return *value;
}

}  // namespace dcf::utils
