#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/cfg.hpp"
#include "config/handler.hpp"
#include "config/password_hash.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::config {
namespace {

using testing::ChangeRecorder;
using testing::persistent;
using testing::store;
using testing::volatile_server;
using testing::wait_until_listening;
using Lines = std::vector<std::string>;

class ChangeListener : public ::testing::Test {
 protected:
  void SetUp() override {
    store();
    dcf::testing::RedisPair::get().flush_all();
    ASSERT_TRUE(wait_until_listening(store(), PtyType::CFG));
    ASSERT_TRUE(wait_until_listening(store(), PtyType::DYNAMIC));
  }
  // Every notice published before returns has been handled once this returns.
  static void drain(PtyType pty_type) { ASSERT_TRUE(wait_until_listening(store(), pty_type)); }
};

TEST_F(ChangeListener, MatchesSectionPropertyAndConnectorInRegistrationOrder) {
  auto rec = ChangeRecorder::make();
  store().subscribe_to_config_change("BASIC", "power", rec->callback("any"));
  store().subscribe_to_config_change("BASIC", "power", rec->callback("one"), 1);
  store().subscribe_to_config_change("BASIC", "power", rec->callback("any2"));  // same key
  store().subscribe_to_config_change("BASIC", "power", rec->callback("zero"), 0);
  store().subscribe_to_config_change("BASIC", "language", rec->callback("lang0"), 0);
  store().subscribe_to_config_change("BASIC", "language", rec->callback("lang"));
  store().subscribe_to_config_change("basic", "power", rec->callback("case"));
  auto limits = ChangeRecorder::make();  // the other listener: its own order
  store().subscribe_to_dynamic_pty_change("OCPP", "max_power", limits->callback("limit"), 1);

  store().set_config("BASIC", "power", 11000, 1);
  store().set_config("BASIC", "power", 7400, 0);
  store().set_config("BASIC", "language", "1");       // a text stays a text
  store().set_config("BASIC", "max_power", 5000, 1);  // nobody listens: dropped
  store().set_dynamic_pty("OCPP", "max_power", 3000.5, 1);
  store().set_dynamic_pty("OCPP", "max_power", 100, 0);  // another connector
  drain(PtyType::CFG);
  drain(PtyType::DYNAMIC);

  EXPECT_EQ(rec->lines(), (Lines{
                              "any BASIC.power[1]=11000",
                              "any2 BASIC.power[1]=11000",
                              "one BASIC.power[1]=11000",
                              "any BASIC.power[0]=7400",
                              "any2 BASIC.power[0]=7400",
                              "zero BASIC.power[0]=7400",
                              "lang BASIC.language[None]=\"1\"",
                          }));
  EXPECT_EQ(limits->lines(), (Lines{"limit OCPP.max_power[1]=3000.5"}));
}

TEST_F(ChangeListener, ReportedSubscriptionCoversReportedPropertiesOfBothServers) {
  dcf::testing::LogCapture log("ConfigHandler");
  auto rec = ChangeRecorder::make();
  store().subscribe_to_reported_config_change(rec->callback("rep"));
  EXPECT_TRUE(log.contains(dcf::log::DEBUG,
                           "Subscribing to 'PtyType.CFG' change. args: ('BASIC', 'power', "
                           "<function rep>, 1), kwargs: {}"));
  EXPECT_TRUE(log.contains(dcf::log::DEBUG,
                           "Subscribing to 'PtyType.DYNAMIC' change. args: ('OCPP', 'max_power', "
                           "<function rep>, 0), kwargs: {}"));

  store().set_config("BASIC", "language", "en");
  store().set_config("BASIC", "power", 1, 0);
  store().set_config("BASIC", "power", 2, 1);
  store().set_config("BASIC", "max_power", 3, 1);  // not reported
  store().set_config("INSTALLATION", "inst_type", 2);
  store().set_dynamic_pty("OCPP", "max_power", 4, 1);
  drain(PtyType::CFG);
  drain(PtyType::DYNAMIC);
  // The two servers' listeners run side by side: the run-time change may come first.
  Lines lines = rec->lines();
  auto limit = std::find(lines.begin(), lines.end(), "rep OCPP.max_power[1]=4");
  ASSERT_NE(limit, lines.end());
  lines.erase(limit);
  EXPECT_EQ(lines, (Lines{"rep BASIC.language[None]=\"en\"", "rep BASIC.power[0]=1",
                          "rep BASIC.power[1]=2", "rep INSTALLATION.inst_type[None]=2"}));
}

// A notice without `conn_id` is one for the station: the registrations without a connector get
// it. A connector id is compared by value: 1.0 is connector 1.
TEST_F(ChangeListener, NoticesWithoutConnectorOrWithAnIntegralFloatConnector) {
  auto rec = ChangeRecorder::make();
  store().subscribe_to_config_change("BASIC", "power", rec->callback("any"));
  store().subscribe_to_config_change("BASIC", "power", rec->callback("one"), 1);
  persistent().publish(CFG_CHANGE_CHANNEL,
                       Json(R"({"section": "BASIC", "pty": "power", "value": 5})"));
  persistent().publish(CFG_CHANGE_CHANNEL,
                       Json(R"({"section": "BASIC", "pty": "power", "value": 6, "conn_id": 1.0})"));
  drain(PtyType::CFG);
  EXPECT_EQ(rec->lines(),
            (Lines{"any BASIC.power[None]=5", "any BASIC.power[1]=6", "one BASIC.power[1]=6"}));
}

TEST_F(ChangeListener, RefusedSubscriptions) {
  auto rec = ChangeRecorder::make();
  try {
    store().subscribe_to_reported_config_change(ChangeCallback{"", nullptr});
    ADD_FAILURE() << "not refused";
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "Provided callback: None is not callable.");
  }
  try {
    store()._subscribe_to_change(PtyType::STATIC, "INTERNAL", "serial", rec->callback("s"), {});
    ADD_FAILURE() << "not refused";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Can not subscribe to static changes");
  }
  EXPECT_THROW(store().subscribe_to_config_change("BASIC", "power", ChangeCallback{"x", nullptr}),
               dcf::ValueError);
}

TEST_F(ChangeListener, FailingCallbacksAndMalformedNoticesAreLoggedAndSkipped) {
  dcf::testing::LogCapture log("CfgChangeCbThread");
  auto rec = ChangeRecorder::make();
  store().subscribe_to_config_change(
      "NETWORK", "user_pass",
      ChangeCallback{"boom", [](const CfgChangeNotice&) { throw std::runtime_error("kaput"); }});
  store().subscribe_to_config_change("NETWORK", "user_pass", rec->callback("after"));

  store().set_config("NETWORK", "user_pass", "hunter22");
  for (const char* bad : {"not json", "[1, 2]", R"({"section": 5, "pty": "user_pass"})",
                          R"({"section": "NETWORK", "pty": "user_pass", "conn_id": "0"})",
                          R"({"section": "NETWORK", "pty": "user_pass", "conn_id": 0.5})"}) {
    persistent().publish(CFG_CHANGE_CHANNEL, Json(bad));
  }
  // A notice without value still reaches the callbacks.
  persistent().publish(CFG_CHANGE_CHANNEL,
                       Json(R"({"section": "NETWORK", "pty": "user_pass", "conn_id": null})"));
  store().set_config("NETWORK", "user_pass", "second1");
  drain(PtyType::CFG);

  // The password travels as its hash.
  const Lines lines = rec->lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = "after NETWORK.user_pass[None]=\"";
  const auto hashed = [&](const std::string& line, const char* password) {
    const std::string hash = line.substr(head.size(), line.size() - head.size() - 1);
    return line.starts_with(head + "$argon2id$") && matches_stored_password(hash, password);
  };
  EXPECT_TRUE(hashed(lines[0], "hunter22")) << lines[0];
  EXPECT_EQ(lines[1], "after NETWORK.user_pass[None]=<none>");
  EXPECT_TRUE(hashed(lines[2], "second1")) << lines[2];
  int errors = 0;
  int dropped = 0;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("hunter22"), std::string::npos) << line.message;
    if (line.message.starts_with("Error executing callback boom with args: {'section': "
                                 "'NETWORK', 'pty': 'user_pass', 'conn_id': None}. kaput")) {
      ++errors;
    }
    if (line.level == dcf::log::ERROR &&
        line.message.starts_with("Dropped a malformed change notice: ")) {
      ++dropped;
    }
  }
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(dropped, 5);
}

TEST_F(ChangeListener, CallbackMaySubscribeWithItsOwnListener) {
  auto rec = ChangeRecorder::make();
  auto ch = &store();
  auto added = std::make_shared<bool>(false);
  store().subscribe_to_config_change(
      "BASIC", "language", ChangeCallback{"adder", [ch, rec, added](const CfgChangeNotice&) {
                                            if (!*added) {
                                              *added = true;
                                              ch->subscribe_to_config_change("BASIC", "language",
                                                                             rec->callback("late"));
                                            }
                                          }});
  store().set_config("BASIC", "language", "en");  // registers "late", which misses this one
  store().set_config("BASIC", "language", "fr");
  drain(PtyType::CFG);
  EXPECT_EQ(rec->lines(), (Lines{"late BASIC.language[None]=\"fr\""}));
}

TEST_F(ChangeListener, ListenerSurvivesARestartOfItsServer) {
  dcf::testing::LogCapture log("CfgChangeCbThread");
  auto rec = ChangeRecorder::make();
  store().subscribe_to_config_change("BASIC", "power", rec->callback("power"), 0);
  dcf::testing::RedisPair::get().persistent_server().restart();

  // Notices published before the listener is back are lost; keep writing until one arrives.
  bool delivered = false;
  for (int value = 1; value <= 200 && !delivered; ++value) {
    try {
      store().set_config("BASIC", "power", value, 0);
    } catch (const dcf::Error&) {
      continue;  // the store's own connection may need a retry too
    }
    delivered = rec->wait_line("power BASIC.power[0]=" + std::to_string(value), 0.1);
  }
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(log.contains(dcf::log::INFO, "Reconnected to channel cfg_change"));
}

TEST(ChangeListenerLife, EachProcessRunsItsOwnListenersUntilStopped) {
  store();
  EXPECT_TRUE(store().callback_thread(PtyType::CFG).is_alive());
  EXPECT_TRUE(store().callback_thread(PtyType::DYNAMIC).is_alive());
  EXPECT_THROW(store().callback_thread(PtyType::STATIC), dcf::KeyError);
  const int rc = dcf::testing::run_in_child([] {
    ConfigHandler& own = ConfigHandler::instance();
    if (&own == &store() || !own.callback_thread(PtyType::CFG).is_alive()) {
      return 1;
    }
    own.stop_listeners();
    return own.callback_thread(PtyType::CFG).is_alive() ||
                   own.callback_thread(PtyType::DYNAMIC).is_alive()
               ? 2
               : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace dcf::config
