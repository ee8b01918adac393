#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/cfg.hpp"
#include "config/observed_property.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/codec.hpp"

namespace dcf::config {
namespace {

using testing::ChangeRecorder;
using testing::persistent;
using testing::store;
using testing::volatile_server;
using testing::wait_until_listening;

// Whether the mirror shows `expected` within a few seconds.
bool shows(const ObservedProperty& mirror, const Json& expected, double timeout_s = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (mirror.value() != expected) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Observed : public ::testing::Test {
 protected:
  void SetUp() override {
    store();
    dcf::testing::RedisPair::get().flush_all();
    ASSERT_TRUE(wait_until_listening(store(), PtyType::CFG));
    ASSERT_TRUE(wait_until_listening(store(), PtyType::DYNAMIC));
  }
};

TEST_F(Observed, FollowsTheNoticesOfItsPropertyAndConnector) {
  persistent().set("cfg:BASIC.language", Json("1"), {.conversion = false});
  ObservedProperty language(PtyType::CFG, "BASIC", "language");
  ObservedProperty power0(PtyType::CFG, "BASIC", "power", 0);
  ObservedProperty power1(PtyType::CFG, "BASIC", "power", 1);
  ObservedProperty limit(PtyType::DYNAMIC, "OCPP", "max_power", 1);
  EXPECT_EQ(language.value(), 1);    // the store's read decodes the JSON text
  EXPECT_EQ(power0.value(), 20000);  // nothing stored: the default
  EXPECT_EQ(limit.value(), 0);

  store().set_config("BASIC", "power", 7400, 1);
  store().set_config("BASIC", "language", "1");  // a notice keeps the text
  store().set_dynamic_pty("OCPP", "max_power", 3680.5, 1);
  EXPECT_TRUE(shows(power1, 7400));
  EXPECT_TRUE(shows(language, "1"));
  EXPECT_TRUE(shows(limit, 3680.5));
  EXPECT_EQ(power0.value(), 20000);  // connector 0 was not written

  store().set_config("BASIC", "power", "max", 0);  // a notice may change the kind of value
  EXPECT_TRUE(shows(power0, "max"));
  EXPECT_EQ(power1.value(), 7400);
}

TEST_F(Observed, StandsInForItsValue) {
  store().set_config("BASIC", "power", 5, 0);
  ObservedProperty five(PtyType::CFG, "BASIC", "power", 0);
  EXPECT_TRUE(five == 5);
  EXPECT_TRUE(5.0 == five);
  EXPECT_TRUE(five != 6);
  EXPECT_EQ(five.get<int>() + 1, 6);
  EXPECT_EQ(five.get<double>() / 2, 2.5);
  EXPECT_EQ(five.str(), "5");
  EXPECT_THROW((void)five.get<std::string>(), dcf::TypeError);
  EXPECT_TRUE(static_cast<bool>(five));

  // Written by the JSON writer as its current value, wherever it stands.
  Json record = Json::object();
  record["power"] = five;
  record["list"] = Json::array({five});
  EXPECT_EQ(toolbox::dump_json(record), R"({"power": 5, "list": [5]})");
  EXPECT_EQ(toolbox::convert_type_to_str(five), "5");

  // Truth of the held value, as the notices deliver it.
  ObservedProperty held(PtyType::CFG, "BASIC", "language");
  struct Case {
    Json value;
    bool truth;
  };
  for (const Case& c :
       {Case{0, false}, Case{nullptr, false}, Case{"", false}, Case{Json::array(), false},
        Case{Json::object(), false}, Case{0.0, false}, Case{false, false}, Case{"0", true},
        Case{Json::array({0}), true}, Case{-1, true}}) {
    store().set_config("BASIC", "language", c.value);
    ASSERT_TRUE(shows(held, c.value));
    EXPECT_EQ(static_cast<bool>(held), c.truth) << c.value.dump();
  }
  store().set_config("BASIC", "language", "abc");
  ObservedProperty text(PtyType::CFG, "BASIC", "language");
  EXPECT_EQ(text.str(), "abc");
  EXPECT_EQ(text.repr(), "'abc'");
  EXPECT_EQ(toolbox::convert_type_to_str(text), "\"abc\"");
}

TEST_F(Observed, RefusedPropertiesRegisterNothing) {
  EXPECT_THROW(ObservedProperty(PtyType::STATIC, "INTERNAL", "serial"), dcf::KeyError);
  EXPECT_THROW(ObservedProperty(PtyType::CFG, "BASIC", "power"), dcf::KeyError);  // no connector
  try {
    ObservedProperty(PtyType::DYNAMIC, "BASIC", "power", 0);
    ADD_FAILURE() << "not refused";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid pty - pty_type: PtyType.DYNAMIC, section: BASIC, pty: power, conn_id: 0");
  }
  ObservedProperty never_filled;
  EXPECT_THROW((void)never_filled.value(), dcf::RuntimeError);
}

TEST_F(Observed, NoticeWithoutValueLeavesTheValue) {
  dcf::testing::LogCapture log("CfgChangeCbThread");
  ObservedProperty lang(PtyType::CFG, "BASIC", "language");
  persistent().publish(CFG_CHANGE_CHANNEL,
                       Json(R"({"section": "BASIC", "pty": "language", "conn_id": null})"));
  store().set_config("INSTALLATION", "inst_type", 1);  // after the bad notice on this listener
  ObservedProperty inst(PtyType::CFG, "INSTALLATION", "inst_type");
  store().set_config("INSTALLATION", "inst_type", 2);
  ASSERT_TRUE(shows(inst, 2));
  EXPECT_EQ(lang.value(), "es");
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || (line.level == dcf::log::ERROR &&
                        line.message.starts_with("Error executing callback _update with args: "
                                                 "{'section': 'BASIC', 'pty': 'language', "
                                                 "'conn_id': None}. 'value'"));
  }
  EXPECT_TRUE(logged);
  store().set_config("BASIC", "language", "de");
  EXPECT_TRUE(shows(lang, "de"));
}

TEST_F(Observed, CommonPropertyMirroredWithAConnectorNeverChanges) {
  store().set_config("BASIC", "language", "en");
  ObservedProperty odd(PtyType::CFG, "BASIC", "language", 1);
  ObservedProperty lang(PtyType::CFG, "BASIC", "language");
  EXPECT_EQ(odd.value(), "es");  // the connector's key does not exist: the default
  store().set_config("BASIC", "language", "fr");
  ASSERT_TRUE(shows(lang, "fr"));
  EXPECT_EQ(odd.value(), "es");
}

TEST_F(Observed, RestoredStateIsFrozen) {
  store().set_config("BASIC", "power", 30, 1);
  ObservedProperty live(PtyType::CFG, "BASIC", "power", 1);
  const std::string state = toolbox::dump_json(live.get_state());
  EXPECT_EQ(state,
            R"({"pty_type": 1, "section": "BASIC", "pty": "power", "conn_id": 1, "value": 30})");

  ObservedProperty frozen;
  frozen.set_state(toolbox::parse_json(state));
  EXPECT_EQ(frozen.value(), 30);
  store().set_config("BASIC", "power", 31, 1);
  ASSERT_TRUE(shows(live, 31));
  EXPECT_EQ(frozen.value(), 30);
  EXPECT_EQ(frozen.get_state(), toolbox::parse_json(state));
  // It takes the same lock as every mirror of the property.
  auto& lock = ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 1);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();

  Json bad = toolbox::parse_json(state);
  bad["pty_type"] = 2;
  EXPECT_THROW(ObservedProperty().set_state(bad), dcf::ValueError);
}

// A change written in one process reaches the mirrors and callbacks of another, both ways.
TEST_F(Observed, ChangesCrossProcesses) {
  auto rec = ChangeRecorder::make();
  store().subscribe_to_config_change("BASIC", "power", rec->callback("parent"), 1);
  ObservedProperty parent_mirror(PtyType::CFG, "BASIC", "power", 1);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = dcf::testing::start_child([&] {
    ::close(ready[0]);
    ConfigHandler& own = ConfigHandler::instance();  // this process's store and listeners
    if (!wait_until_listening(own, PtyType::DYNAMIC)) {
      return 2;
    }
    ObservedProperty limit(PtyType::DYNAMIC, "OCPP", "max_power", 0);
    auto seen = ChangeRecorder::make();
    own.subscribe_to_dynamic_pty_change("OCPP", "max_power", seen->callback("child"));
    own.set_config("BASIC", "power", 4321, 1);
    const char go = 'g';
    if (::write(ready[1], &go, 1) != 1) {
      return 3;
    }
    const bool got = seen->wait_line("child OCPP.max_power[0]=1234") && shows(limit, 1234);
    return got ? 0 : 1;
  });
  ::close(ready[1]);
  char go = 0;
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(rec->wait_line("parent BASIC.power[1]=4321"));
  EXPECT_TRUE(shows(parent_mirror, 4321));
  store().set_dynamic_pty("OCPP", "max_power", 1234, 0);
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
}

// After a lost connection the mirrors read their values again: the changes made meanwhile were
// never announced to them.
TEST_F(Observed, MirrorsReadAgainAfterTheirServerRestarts) {
  dcf::testing::LogCapture log("CfgChangeCbThread");
  store().set_dynamic_pty("OCPP", "max_power", 3000, 0);
  ObservedProperty limit(PtyType::DYNAMIC, "OCPP", "max_power", 0);
  ASSERT_EQ(limit.value(), 3000);
  // The volatile server keeps nothing: once back, the stored limit is gone.
  dcf::testing::RedisPair::get().volatile_server().restart();
  EXPECT_TRUE(shows(limit, 0, 30.0));  // the default
  EXPECT_TRUE(log.contains(dcf::log::INFO, "Reconnected to channel cfg_change"));
  bool lost = false;
  for (const auto& line : log.lines()) {
    lost = lost || (line.level == dcf::log::WARNING &&
                    line.message.starts_with("Lost connection of channel cfg_change: "));
  }
  EXPECT_TRUE(lost);

  ASSERT_TRUE(wait_until_listening(store(), PtyType::DYNAMIC));
  store().set_dynamic_pty("OCPP", "max_power", 11, 0);
  EXPECT_TRUE(shows(limit, 11));
}

}  // namespace
}  // namespace dcf::config
