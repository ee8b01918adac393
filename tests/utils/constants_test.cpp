#include "src/utils/constants.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

using dcf::toolbox::dump_json;
using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using dcf::utils::get_constant;
using dcf::utils::get_constant_dict;

namespace {

constexpr const char* PROBE_VARIABLE = "DCF_CONSTANTS_PROBE";
const std::string DEV_LOG_FMT =
    "%(asctime)s [%(process)d][%(levelname)s][%(name)s][(%(filename)s:%(lineno)d)]: %(message)s";
const std::string PROD_LOG_FMT = "%(asctime)s [%(levelname)s][%(name)s]: %(message)s";

// What a look-up gives: the value's JSON text, or the error kind and text.
std::string outcome(const std::function<Json()>& lookup) {
  try {
    return dump_json(lookup());
  } catch (const dcf::KeyError& e) {
    return std::string("KeyError ") + e.what();
  } catch (const dcf::TypeError& e) {
    return std::string("TypeError ") + e.what();
  }
}

// Runs the probe below in a new process of this test program, whose environment is this one's
// with `variables` set ("-" unsets); returns the probe's lines by name.
std::map<std::string, std::string> probe(const std::map<std::string, std::string>& variables) {
  std::string unset;
  std::string set;
  for (const auto& [name, value] : variables) {
    if (value == "-") {
      unset += " -u " + name;
    } else {
      set += " " + name + "='" + value + "'";
    }
  }
  std::string command = "env" + unset + set;
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  command += std::string(" ") + PROBE_VARIABLE + "=1 '" + self + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char buf[4096];
  size_t got = 0;
  while (pipe != nullptr && (got = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    output.append(buf, got);
  }
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::map<std::string, std::string> lines;
  size_t pos = 0;
  while ((pos = output.find("PROBE ", pos)) != std::string::npos) {
    const size_t eq = output.find(" = ", pos);
    const size_t end = output.find('\n', eq);
    lines[output.substr(pos + 6, eq - pos - 6)] = output.substr(eq + 3, end - eq - 3);
    pos = end;
  }
  return lines;
}

// The child processes of the tests that need a fresh process (the environment and the
// installation settings are read once per process): this program started with the probe
// variable set reports some look-ups and ends before any test runs.
class Probe : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(PROBE_VARIABLE) == nullptr) {
      return;
    }
    auto report = [](const std::string& name, const std::function<Json()>& lookup) {
      std::printf("PROBE %s = %s\n", name.c_str(), outcome(lookup).c_str());
    };
    report("log_fmt", [] { return get_constant("log_fmt"); });
    report("max_log_folder_size", [] { return get_constant("log", "max_log_folder_size"); });
    report("secret_key", [] { return get_constant("secret_key"); });
    report("password", [] { return get_constant("master_user", "password"); });
    report("dict", [] { return get_constant_dict(); });
    ::setenv("environment", "development", 1);
    report("after_change", [] { return get_constant("log", "max_log_folder_size"); });
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const PROBE =
    ::testing::AddGlobalTestEnvironment(new Probe);

bool environment_known() {
  const std::string& env = dcf::utils::loaded_environment();
  return env == "production" || env == "development" || env == "emulator";
}

}  // namespace

TEST(Constants, EnvironmentChosenOncePerProcess) {
  struct Case {
    const char* environment;
    std::string log_fmt;
    std::string max_log_folder_size;
  };
  const std::vector<Case> cases = {
      {"-", dump_json(PROD_LOG_FMT), "104857600"},
      {"production", dump_json(PROD_LOG_FMT), "104857600"},
      {"development", dump_json(DEV_LOG_FMT), "524288000"},
      {"emulator", dump_json(DEV_LOG_FMT), "524288000"},
      {"Production", "KeyError 'Production'", "KeyError 'Production'"},
      {"", "KeyError ''", "KeyError ''"},
  };
  for (const auto& c : cases) {
    const auto lines = probe({{"environment", c.environment}});
    EXPECT_EQ(lines.at("log_fmt"), c.log_fmt) << c.environment;
    EXPECT_EQ(lines.at("max_log_folder_size"), c.max_log_folder_size) << c.environment;
    // Changing the variable later changes nothing.
    EXPECT_EQ(lines.at("after_change"), c.max_log_folder_size) << c.environment;
  }
}

TEST(Constants, SecretsComeFromTheInstallationSettings) {
  dcf::testing::TempDir dir;
  const auto path = dir.write("installation.cfg",
                              "[INSTALLATION]\nsecret_key = Grey gulls drift south\n"
                              "master_password = pelto_%waverly\n");
  auto lines = probe({{"environment", "-"}, {"DCF_INSTALLATION_CFG", path.string()}});
  EXPECT_EQ(lines.at("secret_key"), "\"Grey gulls drift south\"");
  EXPECT_EQ(lines.at("password"), "\"pelto_%waverly\"");

  // Without the file the table still builds, with empty secrets.
  lines = probe({{"environment", "-"}, {"DCF_INSTALLATION_CFG", (dir / "absent.cfg").string()}});
  EXPECT_EQ(lines.at("secret_key"), "\"\"");
  EXPECT_EQ(lines.at("password"), "\"\"");
  EXPECT_EQ(parse_json(lines.at("dict")).size(), 40u);
}

TEST(Constants, TableOfTheBaseEnvironment) {
  const Json cfg = get_constant_dict("development");
  ASSERT_EQ(cfg.size(), 40u);
  std::string previous;
  for (const auto& [name, value] : cfg.items()) {
    EXPECT_LT(previous, name) << "names in ascending byte order";
    previous = name;
  }
  const std::vector<std::pair<std::vector<std::string>, Json>> expected = {
      {{"log_level"}, 10},
      {{"network_iface_cfg"},
       {{"ethernet", {{"metric", 100}}},
        {"wlan", {{"metric", 300}}},
        {"mobile", {{"metric", 600}}}}},
      {{"access_point_cfg"},
       {{"reachable_time", 15},
        {"ip", "192.168.4.5"},
        {"netmask", "255.255.255.0"},
        {"dhcp_range", Json::array({5, 50})}}},
      {{"datetime_fmt"}, "%Y-%m-%d %H:%M:%S"},
      {{"log_fmt"}, DEV_LOG_FMT},
      {{"dc_faxon_dir"}, "/home/pi/dc_faxon"},
      {{"version_file_path"}, "/home/pi/dc_faxon/VERSION"},
      {{"shared_lib_path"}, "/home/pi/dc_faxon/src/shared"},
      {{"wb_firmware_path"}, "/home/pi/dc_faxon/firmware/whitebeet"},
      {{"config_path"}, "/home/pi/config/config.cfg"},
      {{"config_backup_dir"}, "/home/pi/.config_backups"},
      {{"static_cfg_path"}, "/home/pi/config/config_static.cfg"},
      {{"data_dir"}, "/home/pi/.data"},
      {{"dc_faxon_zip_dir"}, "/home/pi/.dc_faxon_zip"},
      {{"updater_files_path"}, "/home/pi/dc_faxon/src/updater/files"},
      {{"max_size_update"}, 104857600},
      {{"reboot_time"}, "03:00:00"},
      {{"flask_app_port"}, 80},
      {{"shared_ui_resources_templates_path"},
       "/home/pi/dc_faxon/src/shared/ui_resources/templates"},
      {{"shared_ui_resources_static_path"}, "/home/pi/dc_faxon/src/shared/ui_resources/static"},
      {{"flask_uploads_dir"}, "uploads"},
      {{"gunicorn_pidfile"}, "/home/pi/ramdisk/gunicorn.pid"},
      {{"gunicorn_log_file"}, "/home/pi/ramdisk/gunicorn.log"},
      {{"max_gunicorn_log_size"}, 10485760},
      {{"master_user", "username"}, "kastel"},
      {{"rfid_ttl"}, 60},
      {{"evse"},
       {{"DeltaVoltage", 0.5},
        {"DeltaCurrent", 0.5},
        {"MaxVoltage", 1000},
        {"MaxCurrent", 133},
        {"MaxPower", 40000}}},
      {{"redis"},
       {{"volatile_socket", "/var/run/redis/volatile/redis-server.sock"},
        {"persistent_socket", "/var/run/redis/persistent/redis-server.sock"},
        {"cfg_change_channel", "cfg_change"}}},
      {{"log"},
       {{"rotated_log_dir", "/home/pi/logs"},
        {"log_file", "/home/pi/ramdisk/DC_Faxon.log"},
        {"max_log_size", 10485760},
        {"max_log_folder_size", 524288000}}},
      {{"iot_hub_max_messages"}, 1000},
      {{"stm32_gpio"}, {{"pulse_interval", 60}, {"pulse_length", 0.1}, {"log_level", "INFO"}}},
      {{"reboot_variance"}, 3600},
  };
  for (const auto& [keys, value] : expected) {
    const Json* found = &cfg;
    for (const auto& key : keys) {
      found = &found->at(key);
    }
    EXPECT_EQ(*found, value) << keys.front();
    // Integers and reals stay apart ("==" alone would take 0.5 and 1000 for either).
    EXPECT_EQ(dump_json(*found), dump_json(value)) << keys.front();
  }
  EXPECT_EQ(cfg.at("master_user").size(), 2u);

  const Json& tags = cfg.at("tag_cfg");
  ASSERT_EQ(tags.size(), 23u);
  EXPECT_EQ(tags.front(), Json::array({"MAC", "mac"}));
  EXPECT_EQ(tags.at(5), Json::array({"PEDIDO", "hostname"}));
  EXPECT_EQ(tags.at(21), Json::array({"SSH_PORT", "ssh"}));
  EXPECT_EQ(tags.back(), Json::array({"CREATION_TIMESTAMP", "creation_timestamp"}));

  EXPECT_EQ(get_constant_dict("emulator"), cfg);
}

TEST(Constants, ProductionDiffersInTwoValues) {
  Json production = get_constant_dict("production");
  const Json development = get_constant_dict("development");
  EXPECT_EQ(production.at("log_fmt"), PROD_LOG_FMT);
  EXPECT_EQ(production.at("log").at("max_log_folder_size"), 104857600);
  production["log_fmt"] = development.at("log_fmt");
  production["log"]["max_log_folder_size"] = 524288000;
  EXPECT_EQ(dump_json(production), dump_json(development));
}

TEST(Constants, UnknownEnvironmentNames) {
  for (const std::string name : {"Production", "", "EMULATOR", "test"}) {
    try {
      get_constant_dict(name);
      ADD_FAILURE() << name;
    } catch (const dcf::KeyError& e) {
      EXPECT_EQ(e.key(), name);
    }
  }
}

TEST(Constants, LookUps) {
  if (!environment_known()) {
    GTEST_SKIP() << "the environment of this test run names no environment";
  }
  EXPECT_EQ(get_constant("redis", "volatile_socket"), "/var/run/redis/volatile/redis-server.sock");
  EXPECT_EQ(get_constant("evse", "MaxPower"), 40000);
  EXPECT_EQ(get_constant("access_point_cfg", "dhcp_range"), Json::array({5, 50}));
  EXPECT_EQ(get_constant("redis").size(), 3u);
  EXPECT_EQ(get_constant(), get_constant_dict());

  const std::vector<std::pair<std::function<Json()>, std::string>> failures = {
      {[] { return get_constant("nope"); }, "KeyError 'nope'"},
      {[] { return get_constant("redis", "nope"); }, "KeyError 'nope'"},
      {[] { return get_constant("network_iface_cfg", "wlan", "nope"); }, "KeyError 'nope'"},
      {[] { return get_constant("log_fmt", "x"); },
       "TypeError string indices must be integers, not 'str'"},
      {[] { return get_constant("evse", "MaxPower", "x"); },
       "TypeError 'int' object is not subscriptable"},
      {[] { return get_constant("evse", "DeltaVoltage", "x"); },
       "TypeError 'float' object is not subscriptable"},
      {[] { return get_constant("tag_cfg", "x"); },
       "TypeError list indices must be integers or slices, not str"},
  };
  for (const auto& [lookup, error] : failures) {
    EXPECT_EQ(outcome(lookup), error);
  }
}

TEST(Constants, EveryCallGivesItsOwnTable) {
  Json first = get_constant_dict("development");
  const Json second = get_constant_dict("development");
  EXPECT_EQ(first, second);
  first["redis"]["volatile_socket"] = "changed";
  first.erase("log");
  EXPECT_EQ(get_constant_dict("development"), second);

  if (environment_known()) {
    Json redis = get_constant("redis");
    redis["volatile_socket"] = "changed";
    EXPECT_EQ(get_constant("redis", "volatile_socket"),
              "/var/run/redis/volatile/redis-server.sock");
  }
}
