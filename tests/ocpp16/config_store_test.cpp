#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/ocpp16/config_store_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;

Json record(std::string_view key, bool readonly, std::string_view value) {
  Json r = Json::object();
  r["key"] = key;
  r["readonly"] = readonly;
  r["value"] = value;
  return r;
}

using ConfigStartup = ConfigStoreTest;

TEST_F(ConfigStartup, AnEmptyHashGetsEveryDefaultAndTheStationKeys) {
  OCPPConfigHandler& keys = started();
  EXPECT_EQ(_ri.hgetall(OCPPConfigHandler::OCPP_KEYS).size(), 53u);
  for (const KeyDefault& entry : OCPP_REQUIRED_KW) {
    if (entry.key != "GetConfigurationMaxKeys") {
      EXPECT_EQ(stored(entry.key), std::string(entry.default_value)) << entry.key;
    }
  }
  EXPECT_EQ(stored("GetConfigurationMaxKeys"), "53");

  keys.set_supported_features_profiles_config("Core,LocalAuthListManagement", 2, 2);
  EXPECT_EQ(stored("SupportedFeatureProfiles"), "Core,LocalAuthListManagement");
  EXPECT_EQ(stored("SupportedFeatureProfilesMaxLength"), "2");
  EXPECT_EQ(stored("NumberOfConnectors"), "2");
  EXPECT_EQ(stored("SendLocalListMaxLength"), "200");
  EXPECT_EQ(stored("LocalAuthListMaxLength"), "200");

  // Every key but the two write-only ones, with its stored text and its read-only flag.
  const ConfigurationKeys all = keys.get_configuration_keys();
  ASSERT_EQ(all.configuration_keys.size(), 51u);
  EXPECT_TRUE(all.unknown_keys.empty());
  for (const Json& r : all.configuration_keys) {
    const std::string key = r["key"].get<std::string>();
    EXPECT_FALSE(key_in(WRITE_ONLY_KW, key));
    EXPECT_EQ(r, record(key, key_in(READ_ONLY_KW, key), *stored(key)));
  }
  EXPECT_EQ(keys.get_configuration_keys(std::vector<std::string>{}).configuration_keys,
            all.configuration_keys);
}

TEST_F(ConfigStartup, StoredTextsStayByteForByteAndOnlyTheResetKeysAndTheCountChange) {
  const std::vector<std::pair<std::string, std::string>> before = {
      {"HeartbeatInterval", "300"},
      {"ID", "1E3"},
      {"URL", R"("quoted")"},
      {"MinimumStatusDuration", " 60"},
      {"OcppFreeModeConnector1", "12E3456"},
      {"LightIntensity", "1.50"},
      {"MeterValuesSampledDataMaxLength", "25"},
      {"StopTxnAlignedDataMaxLength", "10"},
      {"Extra", "kept"},
      {"GetConfigurationMaxKeys", "7"},
  };
  for (const auto& [key, text] : before) {
    put(key, text);
  }
  OCPPConfigHandler& keys = started();
  for (const auto& [key, text] : before) {
    if (key == "MeterValuesSampledDataMaxLength") {
      EXPECT_EQ(stored(key), "10");
    } else if (key == "GetConfigurationMaxKeys") {
      EXPECT_EQ(stored(key), "54");  // the 53 keys and "Extra"
    } else {
      EXPECT_EQ(stored(key), text) << key;
    }
  }
  // The extra field is reported like any key; the decoded and the text read tell "1E3" apart.
  EXPECT_EQ(keys.get_configuration_keys(std::vector<std::string>{"Extra"}).configuration_keys,
            Json::array({record("Extra", false, "kept")}));
  EXPECT_EQ(keys.get_ocpp_configuration("ID"), Json(1000.0));
  EXPECT_EQ(keys.get_ocpp_configuration_text("ID"), "1E3");

  // A second start changes nothing more.
  put("HeartbeatInterval", "301");
  keys.configure(_ma);
  EXPECT_EQ(stored("HeartbeatInterval"), "301");
  EXPECT_EQ(stored("GetConfigurationMaxKeys"), "54");
}

TEST_F(ConfigStartup, StationKeysAreWrittenWhenTheyChangeOnly) {
  OCPPConfigHandler& keys = started();
  CallbackLog log;
  for (const char* key : {"SupportedFeatureProfiles", "SupportedFeatureProfilesMaxLength",
                          "NumberOfConnectors", "LocalAuthListMaxLength"}) {
    keys.add_key_change_callback(key, log.callback("recorder"));
  }
  keys.set_supported_features_profiles_config("Core,Reservation", 2, 2);
  EXPECT_EQ(log.seen().size(), 4u);
  log.clear();
  keys.set_supported_features_profiles_config("Core,Reservation", 2, 2);
  EXPECT_TRUE(log.seen().empty());
  // The count alone changed: both profile keys again, typed as written.
  keys.set_supported_features_profiles_config("Core,Reservation", 3, 2);
  EXPECT_EQ(log.seen(), (std::vector<std::pair<std::string, Json>>{
                            {"SupportedFeatureProfiles", "Core,Reservation"},
                            {"SupportedFeatureProfilesMaxLength", 3}}));
  log.clear();
  keys.set_supported_features_profiles_config("Core,Reservation", 3, 1);
  EXPECT_EQ(log.seen(), (std::vector<std::pair<std::string, Json>>{{"NumberOfConnectors", 1}}));
  EXPECT_EQ(stored("NumberOfConnectors"), "1");
}

using ConfigRead = ConfigStoreTest;

TEST_F(ConfigRead, GetConfigurationByNames) {
  OCPPConfigHandler& keys = started();
  const ConfigurationKeys answer = keys.get_configuration_keys(std::vector<std::string>{
      "HeartbeatInterval", "Foo", "AuthorizationKey", "StopTransactionOnEVSideDisconnect",
      "AuthorizationCacheEnabled", "HeartbeatInterval", "heartbeatinterval", "NumberOfConnectors"});
  EXPECT_EQ(answer.configuration_keys,
            Json::array({record("HeartbeatInterval", false, "60"),
                         record("AuthorizationCacheEnabled", false, "true"),
                         record("HeartbeatInterval", false, "60"),
                         record("NumberOfConnectors", true, "")}));
  EXPECT_EQ(answer.unknown_keys, (std::vector<std::string>{"Foo", "heartbeatinterval"}));
}

TEST_F(ConfigRead, DecodedReadsOfSingleKeys) {
  OCPPConfigHandler& keys = started();
  EXPECT_EQ(keys.get_ocpp_configuration("OcppFreeMode"), Json(false));
  EXPECT_EQ(keys.get_ocpp_configuration("HeartbeatInterval"), Json(60));
  EXPECT_EQ(keys.get_ocpp_configuration("NumberOfConnectors"), Json(""));
  EXPECT_EQ(keys.get_ocpp_configuration("AutoChargePrefix"), Json("VID:"));
  EXPECT_TRUE(keys.get_ocpp_configuration("Foo").is_null());
  EXPECT_EQ(keys.get_ocpp_configuration_text("Foo"), std::nullopt);
}

TEST_F(ConfigRead, AFailingRedisReachesTheCaller) {
  OCPPConfigHandler::configure("/nonexistent/redis.sock");
  toolbox::Singleton<OCPPConfigHandler>::reset_instances();
  EXPECT_THROW(store().configure(_ma), ConnectionError);
  EXPECT_THROW(store().get_ocpp_configuration("ID"), ConnectionError);
  EXPECT_THROW(store().change_configuration("ID", "X"), ConnectionError);
}

using ConfigCallbacks = ConfigStoreTest;

TEST_F(ConfigCallbacks, RunInOrderAndAFailingOneIsLoggedAndSkipped) {
  OCPPConfigHandler& keys = started();
  std::vector<std::string> order;
  keys.add_key_change_callback("HeartbeatInterval", {"first", [&](std::string_view, const Json&) {
                                                       order.push_back("first");
                                                     }});
  keys.add_key_change_callback("HeartbeatInterval", {"failing", [&](std::string_view, const Json&) {
                                                       order.push_back("failing");
                                                       throw RuntimeError("boom");
                                                     }});
  keys.add_key_change_callback("HeartbeatInterval",
                               {"last", [&](std::string_view, const Json& value) {
                                  order.push_back("last " + value.dump());
                                }});
  keys.add_key_change_callback(
      "Foo", {"never", [&](std::string_view, const Json&) { order.push_back("never"); }});
  dcf::testing::LogCapture capture("OCPP_OCPPConfigHandler");
  EXPECT_EQ(keys.change_configuration("HeartbeatInterval", "90"), ConfigurationStatus::accepted);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "failing", "last 90"}));
  EXPECT_TRUE(capture.contains(log::DEBUG, "Executing callback failing"));
  bool logged = false;
  for (const auto& line : capture.lines()) {
    logged = logged || (line.level == log::ERROR &&
                        line.message.starts_with("Error executing callback failing. boom"));
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(stored("HeartbeatInterval"), "90");
}

TEST_F(ConfigCallbacks, CallbacksOfTwoWritingThreadsNeverOverlap) {
  OCPPConfigHandler& keys = started();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  const KeyChangeCallback guard{"guard", [&](std::string_view, const Json&) {
                                  if (inside.fetch_add(1) != 0) {
                                    ++overlaps;
                                  }
                                  std::this_thread::yield();
                                  inside.fetch_sub(1);
                                  ++runs;
                                }};
  keys.add_key_change_callback("HeartbeatInterval", guard);
  keys.add_key_change_callback("ConnectionTimeOut", guard);
  constexpr int WRITES = 200;
  std::thread a([&] {
    for (int i = 0; i < WRITES; ++i) {
      keys.change_configuration("HeartbeatInterval", std::to_string(i));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < WRITES; ++i) {
      keys.change_configuration("ConnectionTimeOut", std::to_string(i));
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 2 * WRITES);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(stored("HeartbeatInterval"), std::to_string(WRITES - 1));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
