#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfg.hpp"
#include "config/handler.hpp"
#include "config/password_hash.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::config {
namespace {

using testing::NoticeReader;
using testing::persistent;
using testing::raw;
using testing::store;
using testing::volatile_server;

class StoreAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    store();
    dcf::testing::RedisPair::get().flush_all();
  }
};

TEST_F(StoreAccess, WritesUseTheKeysAndAnnounceOnTheServerThatHoldsThem) {
  NoticeReader cfg_notices(persistent());
  NoticeReader dynamic_notices(volatile_server());

  store().set_config("BASIC", "power", 20000, 0);
  store().set_config("BASIC", "power", 11000, 1);
  store().set_config("BASIC", "language", "es");
  store().set_dynamic_pty("OCPP", "max_power", 7400.5, 0);
  store().set_dynamic_pty("NETWORK", "apn", "internet");
  store().set_config("BASIC", "timezone", nullptr);

  EXPECT_EQ(raw(persistent(), "cfg:BASIC0.power"), "20000");
  EXPECT_EQ(raw(persistent(), "cfg:BASIC1.power"), "11000");
  EXPECT_EQ(raw(persistent(), "cfg:BASIC.language"), "es");  // a text is stored bare
  EXPECT_EQ(raw(persistent(), "cfg:BASIC.timezone"), "null");
  EXPECT_EQ(raw(volatile_server(), "dynamic_cfg:OCPP0.max_power"), "7400.5");
  EXPECT_EQ(raw(volatile_server(), "dynamic_cfg:NETWORK.apn"), "internet");
  EXPECT_TRUE(raw(volatile_server(), "cfg:BASIC0.power").is_null());
  EXPECT_TRUE(raw(persistent(), "dynamic_cfg:OCPP0.max_power").is_null());

  // Each server's channel carries its own writes only, in order, members in this order.
  EXPECT_EQ(cfg_notices.next(),
            R"({"section": "BASIC", "pty": "power", "value": 20000, "conn_id": 0})");
  EXPECT_EQ(cfg_notices.next(),
            R"({"section": "BASIC", "pty": "power", "value": 11000, "conn_id": 1})");
  EXPECT_EQ(cfg_notices.next(),
            R"({"section": "BASIC", "pty": "language", "value": "es", "conn_id": null})");
  EXPECT_EQ(cfg_notices.next(),
            R"({"section": "BASIC", "pty": "timezone", "value": null, "conn_id": null})");
  EXPECT_EQ(dynamic_notices.next(),
            R"({"section": "OCPP", "pty": "max_power", "value": 7400.5, "conn_id": 0})");
  EXPECT_EQ(dynamic_notices.next(),
            R"({"section": "NETWORK", "pty": "apn", "value": "internet", "conn_id": null})");
}

// The wrapper checks the table only: a connector beyond the station's count is written, and an
// unchanged value is stored and announced again.
TEST_F(StoreAccess, WrapperWritesEveryTimeAndForAnyConnector) {
  NoticeReader notices(persistent());
  const auto& cw = store().get_config_wrapper(PtyType::CFG);
  cw.set_config("BASIC", "power", 1, 5);
  cw.set_config("BASIC", "power", 1, 5);
  EXPECT_EQ(raw(persistent(), "cfg:BASIC5.power"), "1");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(notices.next(), R"({"section": "BASIC", "pty": "power", "value": 1, "conn_id": 5})");
  }
}

TEST_F(StoreAccess, ReadsDecodeTheStoredTextOrFallBackToTheDefault) {
  dcf::testing::LogCapture log("ConfigWrapper-cfg", dcf::log::WARNING);
  persistent().set("cfg:BASIC0.power", Json("0"), {.conversion = false});
  persistent().set("cfg:BASIC1.power", Json("null"), {.conversion = false});
  persistent().set("cfg:BASIC.timezone", Json(""), {.conversion = false});
  persistent().set("cfg:OTHER.thing", Json("false"), {.conversion = false});
  store().set_config("BASIC", "language", "123");

  EXPECT_EQ(store().get_config("BASIC", "power", 0), 0);
  EXPECT_EQ(store().get_config("BASIC", "timezone"), "");
  EXPECT_EQ(store().get_config("OTHER", "thing"), false);   // stored, though no table holds it
  EXPECT_EQ(store().get_config("BASIC", "language"), 123);  // a text that is JSON reads back typed
  EXPECT_TRUE(log.messages().empty());

  EXPECT_EQ(store().get_config("BASIC", "power", 1), 20000);  // stored null counts as missing
  EXPECT_EQ(store().get_config("BASIC", "power"), 20000);     // no write makes cfg:BASIC.power
  EXPECT_TRUE(store().get_config("BASIC", "nothing").is_null());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Config cfg:BASIC1.power doesn't exist. Returning default: 20000",
                                "Config cfg:BASIC.power doesn't exist. Returning default: 20000",
                                "Config cfg:BASIC.nothing doesn't exist and has no default."}));
  EXPECT_EQ(store().get_static_config("INTERNAL", "n_connectors"), 1);
  EXPECT_EQ(store().get_dynamic_pty("OCPP", "max_power", 1), 0);
}

// A station-wide property read for one connector: the connector's own value where the static
// file gives one, else the station's value, else the default; a per-connector property never
// takes the station's value.
TEST_F(StoreAccess, StationWidePropertiesReadForAConnectorFallBackToTheStationsValue) {
  volatile_server().set("static_cfg:INTERNAL.serial", Json("7"), {.conversion = false});
  volatile_server().set("static_cfg:INTERNAL1.serial", Json("8"), {.conversion = false});
  volatile_server().set("static_cfg:IOT.sastoken", Json("station"), {.conversion = false});
  struct Case {
    const char* section;
    const char* pty;
    ConnId conn_id;
    Json expected;
  };
  const Case cases[] =
      {
          {"INTERNAL", "serial", {}, 7}, {"INTERNAL", "serial", 0, 7},
          {"INTERNAL", "serial", 1, 8},  {"INTERNAL", "flag", 1, false},
          {"IOT", "sastoken", 1, ""},  // per connector: the station's key is not its value
      };
  for (const Case& c : cases) {
    EXPECT_EQ(store().get_static_config(c.section, c.pty, c.conn_id), c.expected)
        << c.section << "." << c.pty << " conn " << conn_id_text(c.conn_id);
  }
}

// Every refused write names its reason exactly, writes nothing, announces nothing and leaves
// the property lock free.
TEST_F(StoreAccess, RefusedWritesChangeNothing) {
  NoticeReader notices(persistent());
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"common with conn_id", [] { store().set_config("BASIC", "language", "x", 0); },
       "Property language is common and can not be set for conn_id 0"},
      {"per connector without conn_id", [] { store().set_config("BASIC", "power", 1); },
       "'BASIC:None:power'"},
      {"connector beyond the count", [] { store().set_config("BASIC", "power", 1, 2); },
       "'BASIC:2:power'"},
      {"unknown property", [] { store().set_config("BASIC", "nope", 1); },
       "Invalid pty - pty_type: PtyType.CFG, section: BASIC, pty: nope, conn_id: None"},
      {"user setting as run-time value", [] { store().set_dynamic_pty("BASIC", "power", 1, 0); },
       "Invalid pty - pty_type: PtyType.DYNAMIC, section: BASIC, pty: power, conn_id: 0"},
      {"wrapper: unknown property",
       [] { store().get_config_wrapper(PtyType::CFG).set_config("BASIC", "nope", 1); },
       "Property nope doesn't exist in section BASIC"},
      {"wrapper: per connector without conn_id",
       [] { store().get_config_wrapper(PtyType::CFG).set_config("BASIC", "power", 1); },
       "Property power is not common and needs conn_id to be specified"},
      {"bare name resolving to a run-time section",
       [] { store().set_config_agnostic("max_power", 1, 0); },
       "Invalid pty - section: OCPP, pty: max_power, conn_id: 0"},
      {"bare name of a run-time value in a user section",
       [] { store().set_config_agnostic("apn", "x"); },
       "Invalid pty - section: NETWORK, pty: apn, conn_id: None"},
      {"bare per-connector name without conn_id", [] { store().set_config_agnostic("power", 1); },
       "Property power is not common and needs conn_id to be specified"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const dcf::Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  EXPECT_THROW(store().set_config("BASIC", "language", "x", 0), ConfigError);
  EXPECT_THROW(store().set_config("BASIC", "power", 1), dcf::KeyError);
  EXPECT_THROW(store().set_config("BASIC", "nope", 1), dcf::RuntimeError);
  EXPECT_TRUE(persistent().keys("*").empty());
  EXPECT_TRUE(volatile_server().keys("*").empty());

  auto& lock = ConfigHandler::get_lock(PtyType::CFG, "BASIC", "language", std::nullopt);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  store().set_config("BASIC", "language", "en");  // the next notice is this one
  EXPECT_EQ(notices.next(),
            R"({"section": "BASIC", "pty": "language", "value": "en", "conn_id": null})");
}

TEST_F(StoreAccess, BareNamesResolveToTheLastSearchedType) {
  dcf::testing::LogCapture log("ConfigHandler");
  NoticeReader notices(persistent());
  store().set_dynamic_pty("OCPP", "max_power", 3000, 1);
  store().set_config("BASIC", "max_power", 9000, 1);
  store().set_config("INSTALLATION", "inst_type", 2);
  volatile_server().set("static_cfg:INTERNAL.inst_type", Json("1"), {.conversion = false});

  EXPECT_EQ(store().get_config_agnostic("max_power", 1), 3000);  // the run-time value wins
  EXPECT_EQ(store().get_config_agnostic("inst_type"), 2);        // the user setting wins
  EXPECT_EQ(store().get_config_agnostic("inst_type", 1), 2);     // common: conn_id ignored
  const PtyType statics[] = {PtyType::STATIC};
  EXPECT_EQ(store().get_config_agnostic("inst_type", {}, statics), 1);
  const PtyType settings[] = {PtyType::CFG};
  EXPECT_EQ(store().get_config_agnostic("max_power", 1, settings), 9000);
  EXPECT_TRUE(store().get_config_agnostic("zzz", 0).is_null());
  EXPECT_TRUE(log.contains(dcf::log::WARNING, "Property 'zzz' does not exist"));
  EXPECT_TRUE(log.contains(dcf::log::DEBUG, "get_config_agnostic| property: zzz, conn_id: 0"));

  store().set_config_agnostic("zzz", 1);
  EXPECT_TRUE(log.contains(dcf::log::WARNING, "Property 'zzz' data not found"));
  store().set_config_agnostic("language", "fr", 1);
  store().set_config_agnostic("power", 15000, 1);
  EXPECT_TRUE(log.contains(dcf::log::INFO,
                           "set_config_agnostic| property: language, value: fr, conn_id: 1"));
  EXPECT_EQ(raw(persistent(), "cfg:BASIC.language"), "fr");
  EXPECT_EQ(raw(persistent(), "cfg:BASIC1.power"), "15000");
  EXPECT_EQ(notices.next(),
            R"({"section": "BASIC", "pty": "max_power", "value": 9000, "conn_id": 1})");
  EXPECT_EQ(notices.next(),
            R"({"section": "INSTALLATION", "pty": "inst_type", "value": 2, "conn_id": null})");
  EXPECT_EQ(notices.next(),
            R"({"section": "BASIC", "pty": "language", "value": "fr", "conn_id": null})");
  EXPECT_EQ(notices.next(),
            R"({"section": "BASIC", "pty": "power", "value": 15000, "conn_id": 1})");
}

TEST_F(StoreAccess, PropertyDictionariesAreMemoisedPerSequence) {
  const PtyType a[] = {PtyType::CFG, PtyType::DYNAMIC};
  const PtyType b[] = {PtyType::CFG, PtyType::DYNAMIC};
  const PtyType c[] = {PtyType::DYNAMIC, PtyType::CFG};
  const PropertyDict& first = store()._calculate_property_dict(a);
  EXPECT_EQ(&first, &store()._calculate_property_dict(b));
  const PropertyDict& other = store()._calculate_property_dict(c);
  EXPECT_NE(&first, &other);
  EXPECT_EQ(first.find("n_connectors"), nullptr);
  ASSERT_NE(first.find("max_power"), nullptr);
  EXPECT_EQ(first.find("max_power")->section, "OCPP");
  EXPECT_EQ(other.find("max_power")->section, "BASIC");
  std::vector<std::string> names;
  for (const auto& [name, info] : first.items()) {
    names.push_back(name);
  }
  // A replaced name keeps its first place.
  EXPECT_EQ(names, (std::vector<std::string>{"language", "power", "max_power", "timezone",
                                             "inst_type", "user_pass", "apn"}));
}

TEST_F(StoreAccess, PlainConfigurationAndReportedList) {
  toolbox::IniReader doc;
  doc.read_string(
      "[INTERNAL]\nn_connectors = 2\nserial = null\nflag = true\n"
      "[IOT0]\nsastoken = abc\n");
  NoticeReader notices(volatile_server());
  store().get_config_wrapper(PtyType::STATIC).populate_redis_cfg(doc);
  EXPECT_EQ(raw(volatile_server(), "static_cfg:IOT0.sastoken"), "abc");
  store().set_dynamic_pty("NETWORK", "apn", "x");  // the first notice: loading announced nothing
  EXPECT_EQ(notices.next(),
            R"({"section": "NETWORK", "pty": "apn", "value": "x", "conn_id": null})");
  const PtyType statics[] = {PtyType::STATIC};
  EXPECT_EQ(store().get_plain_configuration(0, statics),
            Json::parse(R"({"n_connectors": "2", "inst_type": "0", "serial": "None",
                            "flag": "True", "sastoken": "abc"})"));

  const auto& reported = store().reported_pty_list();
  EXPECT_EQ(reported, (std::vector<std::string>{"language", "power", "inst_type", "max_power"}));
  EXPECT_EQ(&reported, &store().reported_pty_list());
}

TEST_F(StoreAccess, PasswordsNeverReachTheLog) {
  dcf::testing::LogCapture wrapper_log("ConfigWrapper-cfg");
  dcf::testing::LogCapture handler_log("ConfigHandler");
  NoticeReader notices(persistent());
  EXPECT_EQ(store().get_config("NETWORK", "user_pass"), "letmein9");
  store().set_config("NETWORK", "user_pass", "hunter22");
  store().set_config_agnostic("user_pass", "hunter23");
  // Stored and announced as its hash only.
  const std::string stored = raw(persistent(), "cfg:NETWORK.user_pass");
  EXPECT_TRUE(stored.starts_with("$argon2id$"));
  EXPECT_TRUE(matches_stored_password(stored, "hunter23"));
  const Json notice = toolbox::parse_json(notices.next());
  EXPECT_EQ(notice["pty"], "user_pass");
  EXPECT_TRUE(matches_stored_password(notice["value"], "hunter22"));
  store().get_config_wrapper(PtyType::CFG).print_cfg();
  const PtyType everything[] = {PtyType::CFG, PtyType::STATIC};
  store()._calculate_property_dict(everything);

  std::vector<std::string> lines = wrapper_log.messages();
  for (const auto& m : handler_log.messages()) {
    lines.push_back(m);
  }
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("letmein9"), std::string::npos) << line;
  }
  EXPECT_TRUE(wrapper_log.contains(
      dcf::log::DEBUG,
      "Setting config section: NETWORK, pty: user_pass, value: ***, conn_id: None"));
  EXPECT_TRUE(wrapper_log.contains(
      dcf::log::WARNING, "Config cfg:NETWORK.user_pass doesn't exist. Returning default: ***"));
  EXPECT_TRUE(
      wrapper_log.contains(dcf::log::INFO, "Configuration:\n    NETWORK:\n        user_pass: ***"));
}

TEST_F(StoreAccess, NestedConfigurationInKeyOrder) {
  dcf::testing::LogCapture log("ConfigWrapper-cfg");
  const auto& cw = store().get_config_wrapper(PtyType::CFG);
  cw.print_cfg();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Configuration:\n"});
  log.clear();
  for (const char* key : {"cfg:BASIC2.power", "cfg:BASIC10.power", "cfg:BASIC.language",
                          "cfg:BASIC0.power", "cfg:BASIC", "cfg:BASIC0.a.b"}) {
    persistent().set(key, Json("1"), {.conversion = false});
  }
  EXPECT_EQ(cw.get_configuration(),
            Json::parse(R"({"BASIC": {"language": "1"}, "BASIC0": {"a.b": "1", "power": "1"},
                            "BASIC10": {"power": "1"}, "BASIC2": {"power": "1"}})"));
  EXPECT_TRUE(
      log.contains(dcf::log::WARNING, R"(Key cfg:BASIC did not match regexp cfg:(.+?)\.(.+?)$)"));
  log.clear();
  persistent().delete_(Json::array({"cfg:BASIC10.power", "cfg:BASIC2.power", "cfg:BASIC"}));
  cw.print_cfg();
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "Configuration:\n    BASIC:\n        language: 1\n    BASIC0:\n"
                                "        a.b: 1\n        power: 1"});
}

}  // namespace
}  // namespace dcf::config
