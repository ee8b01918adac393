#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "config/password_hash.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::config {
namespace {

using testing::NoticeReader;
using testing::persistent;
using testing::raw;
using testing::store;
using testing::volatile_server;
using Keys = std::map<std::string, std::string>;

// Every key of one namespace with its stored text.
Keys stored(const redis_utils::RedisInterface& ri, const std::string& ns) {
  Keys keys;
  for (const auto& key : ri.keys(ns + ":*")) {
    keys[key] = raw(ri, key).get<std::string>();
  }
  return keys;
}

// The static file of the store for one test; the file the store was configured with comes back
// afterwards.
class StaticFile {
 public:
  explicit StaticFile(const std::string& text) : _path(*ConfigHandler::static_cfg_path()) {
    std::ifstream in(_path);
    std::stringstream old;
    old << in.rdbuf();
    _old = old.str();
    std::ofstream(_path, std::ios::trunc) << text;
  }
  ~StaticFile() { std::ofstream(_path, std::ios::trunc) << _old; }

 private:
  std::string _path;
  std::string _old;
};

class StoreInitialize : public ::testing::Test {
 protected:
  void SetUp() override {
    store();
    dcf::testing::RedisPair::get().flush_all();
  }
};

TEST_F(StoreInitialize, FirstStartWritesEveryDefaultAndAnnouncesNothing) {
  StaticFile file("[INTERNAL]\nn_connectors = 2\n");
  dcf::testing::LogCapture log("ConfigHandler");
  NoticeReader cfg_notices(persistent());
  NoticeReader dynamic_notices(volatile_server());
  store().initialize();

  Keys cfg = stored(persistent(), "cfg");
  // The default password is stored as its hash.
  EXPECT_TRUE(matches_stored_password(cfg["cfg:NETWORK.user_pass"], "letmein9"));
  cfg.erase("cfg:NETWORK.user_pass");
  EXPECT_EQ(cfg, (Keys{{"cfg:BASIC.language", "es"},
                       {"cfg:BASIC.timezone", "null"},
                       {"cfg:BASIC0.max_power", "20000"},
                       {"cfg:BASIC0.power", "20000"},
                       {"cfg:BASIC1.max_power", "20000"},
                       {"cfg:BASIC1.power", "20000"},
                       {"cfg:INSTALLATION.inst_type", "0"}}));
  EXPECT_EQ(stored(volatile_server(), "dynamic_cfg"), (Keys{{"dynamic_cfg:NETWORK.apn", ""},
                                                            {"dynamic_cfg:OCPP0.max_power", "0"},
                                                            {"dynamic_cfg:OCPP1.max_power", "0"}}));
  EXPECT_EQ(stored(volatile_server(), "static_cfg"),
            (Keys{{"static_cfg:INTERNAL.flag", "false"},
                  {"static_cfg:INTERNAL.inst_type", "0"},
                  {"static_cfg:INTERNAL.n_connectors", "2"},
                  {"static_cfg:INTERNAL.serial", "null"},
                  {"static_cfg:IOT0.sastoken", ""},
                  {"static_cfg:IOT1.sastoken", ""}}));

  const std::vector<std::string> expected = {
      "Loading static config file: " + *ConfigHandler::static_cfg_path(),
      "Setting default values to static_cfg",
      "Property inst_type missing in section INTERNAL. Setting default value: 0",
      "Config didn't have section IOT. Creating section IOT",
      "Config didn't have section IOT0. Creating section IOT0",
      "Property sastoken missing in section IOT0. Setting default value: ***",
      "Loading configuration from redis persistent DB",
      "Setting default values to cfg",
      "Config didn't have section BASIC. Creating section BASIC",
      "Property language missing in section BASIC. Setting default value: es",
      "Config didn't have section BASIC0. Creating section BASIC0",
      "Property power missing in section BASIC0. Setting default value: 20000",
      "Property timezone missing in section BASIC. Setting default value: None",
      "Property user_pass missing in section NETWORK. Setting default value: ***",
      "Setting default values to dynamic_cfg",
      "Config didn't have section OCPP1. Creating section OCPP1",
      "Property max_power missing in section OCPP1. Setting default value: 0",
  };
  const std::vector<std::string> messages = log.messages();
  for (const auto& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
  for (const auto& line : messages) {
    EXPECT_EQ(line.find("letmein9"), std::string::npos) << line;
  }

  // The first notices are those of writes made after the start.
  store().set_config("BASIC", "language", "en");
  store().set_dynamic_pty("NETWORK", "apn", "web");
  EXPECT_EQ(cfg_notices.next(),
            R"({"section": "BASIC", "pty": "language", "value": "en", "conn_id": null})");
  EXPECT_EQ(dynamic_notices.next(),
            R"({"section": "NETWORK", "pty": "apn", "value": "web", "conn_id": null})");
}

TEST_F(StoreInitialize, AVolatileServerRestartedWhileRunningGetsTheStaticSetAndDefaultsAgain) {
  StaticFile file("[INTERNAL]\nn_connectors = 2\n");
  store().initialize();
  const Keys statics = stored(volatile_server(), "static_cfg");
  const Keys defaults = stored(volatile_server(), "dynamic_cfg");
  ASSERT_FALSE(statics.empty());
  EXPECT_FALSE(store().restore_volatile_store());  // the server has kept everything
  store().set_dynamic_pty("NETWORK", "apn", "web");
  dcf::testing::LogCapture log("ConfigHandler");

  dcf::testing::RedisPair::get().volatile_server().restart();
  // The store's listener of that server connects again and finds it empty.
  EXPECT_TRUE(dcf::testing::wait_until([&] {
    return stored(volatile_server(), "static_cfg") == statics &&
           stored(volatile_server(), "dynamic_cfg") == defaults;
  }));
  const std::string notice =
      "The volatile Redis server came back restarted: the static set and the run-time defaults "
      "are written again";
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const auto& line) {
                            return line.level == log::WARNING && line.message == notice;
                          }),
            1);
  EXPECT_FALSE(store().restore_volatile_store());  // noticed once

  // The same server without the static set (emptied by hand) is filled again at the next look.
  volatile_server().client().command({"FLUSHALL"});
  EXPECT_TRUE(store().restore_volatile_store());
  EXPECT_EQ(stored(volatile_server(), "static_cfg"), statics);
}

TEST_F(StoreInitialize, StoredSettingsAreCleanedValidatedAndCompleted) {
  StaticFile file("[INTERNAL]\nn_connectors = 2\n");
  const Keys before = {
      {"cfg:BASIC0.power", "30000"},            // above its range
      {"cfg:BASIC1.power", "11000.0"},          // valid: kept byte for byte
      {"cfg:BASIC0.max_power", "99999"},        // a name the run-time table holds too
      {"cfg:BASIC1.max_power", "abc"},          // not a number
      {"cfg:INSTALLATION.inst_type", "7"},      // a name the static table holds too
      {"cfg:BASIC.timezone", "Europe/Madrid"},  // not JSON: checked as text
      {"cfg:BASIC.old", "x"},                   // no longer defined
      {"cfg:GONE.a", "1"},                      // a section no longer defined
      {"cfg:GONE.b", "2"},
      {"cfg:BASIC5.power", "100"},                // a connector beyond the count
      {"cfg:NETWORK3.user_pass", "s3cret-pass"},  // any digits make a connector section
      {"cfg:NETWORK.user_pass", "other-secret"},  // no schema: any text
  };
  for (const auto& [key, text] : before) {
    persistent().set(key, Json(text), {.conversion = false});
  }
  dcf::testing::LogCapture log("ConfigHandler");
  store().initialize();

  Keys after = before;
  // Plain passwords that an older release stored are replaced by their hashes.
  Keys now = stored(persistent(), "cfg");
  for (const char* key : {"cfg:NETWORK3.user_pass", "cfg:NETWORK.user_pass"}) {
    EXPECT_TRUE(now[key].starts_with("$argon2id$"));
    EXPECT_TRUE(matches_stored_password(now[key], before.at(key)));
    now.erase(key);
    after.erase(key);
  }
  after["cfg:BASIC0.power"] = "20000";
  after["cfg:BASIC0.max_power"] = "20000";  // the user setting's default, not the limit's
  after["cfg:BASIC1.max_power"] = "20000";
  after["cfg:INSTALLATION.inst_type"] = "0";
  after["cfg:BASIC.language"] = "es";
  EXPECT_EQ(now, after);  // dropped keys stay in the server

  const std::vector<std::string> messages = log.messages();
  auto has = [&](const std::string& line) {
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  };
  EXPECT_TRUE(has("Removing old from BASIC"));
  EXPECT_TRUE(has("Removing a from GONE"));
  EXPECT_TRUE(has("Removing b from GONE"));
  EXPECT_TRUE(has("Removing section GONE since it has no items!"));
  EXPECT_FALSE(has("Config didn't have section BASIC. Creating section BASIC"));
  int resets = 0;
  for (const auto& line : messages) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    for (const char* prefix :
         {"Error dumping schema with pty: power, value: 30000. Setting to default value: "
          "'20000'. ",
          "Error dumping schema with pty: max_power, value: 99999. Setting to default value: "
          "'20000'. ",
          "Error dumping schema with pty: max_power, value: abc. Setting to default value: "
          "'20000'. ",
          "Error dumping schema with pty: inst_type, value: 7. Setting to default value: '0'. "}) {
      if (line.starts_with(prefix) && line.size() > std::string(prefix).size()) {
        ++resets;
      }
    }
  }
  EXPECT_EQ(resets, 4);
}

TEST_F(StoreInitialize, StaticFileReferencesDefaultSectionAndResets) {
  StaticFile file(
      "[DEFAULT]\n"
      "ocpp = 5\n"
      "[INTERNAL]\n"
      "N_Connectors = 2\n"
      "serial = SN%(ocpp)s-42\n"
      "flag = 50%%\n"
      "inst_type = 9\n"
      "[IOT1]\n"
      "sastoken = tok-secret\n"
      "[PRODUCTION]\n"
      "line = 3\n");
  dcf::testing::LogCapture log("ConfigHandler");
  store().initialize();
  EXPECT_EQ(stored(volatile_server(), "static_cfg"),
            (Keys{{"static_cfg:INTERNAL.flag", "50%"},
                  {"static_cfg:INTERNAL.inst_type", "0"},  // reset to the static default
                  {"static_cfg:INTERNAL.n_connectors", "2"},
                  {"static_cfg:INTERNAL.ocpp", "5"},  // the default section reaches every one
                  {"static_cfg:INTERNAL.serial", "SN5-42"},
                  {"static_cfg:IOT0.ocpp", "5"},
                  {"static_cfg:IOT0.sastoken", ""},
                  {"static_cfg:IOT1.ocpp", "5"},
                  {"static_cfg:IOT1.sastoken", "tok-secret"},
                  {"static_cfg:IOT.ocpp", "5"},
                  {"static_cfg:PRODUCTION.ocpp", "5"}}));
  const std::vector<std::string> messages = log.messages();
  auto has = [&](const std::string& line) {
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  };
  EXPECT_TRUE(has("Removing ocpp from INTERNAL"));
  EXPECT_TRUE(has("Removing line from PRODUCTION"));
  EXPECT_FALSE(has("Removing section PRODUCTION since it has no items!"));
  EXPECT_TRUE(has("Property 'ocpp' does not exist"));
  for (const auto& line : messages) {
    EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
  }
}

TEST_F(StoreInitialize, UnresolvablePercentInTheStaticFileStopsTheStart) {
  StaticFile file("[INTERNAL]\nn_connectors = 2\nserial = 50%\n");
  EXPECT_THROW(store().initialize(), toolbox::InterpolationError);
  EXPECT_TRUE(stored(volatile_server(), "static_cfg").empty());
}

}  // namespace
}  // namespace dcf::config
