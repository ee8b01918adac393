// Reads and writes by bare name on the Redis pair with the station's tables, timers and cards.
#include <gtest/gtest.h>

#include <map>

#include <mutex>

#include "config/password_hash.hpp"
#include "rfid/handler.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::config::testing {
namespace {

using dcf::testing::LogCapture;
using timer::DaysOfWeek;
using timer::Timer;

// Every hook call as "<hook>:<pty>=<value> prev=<prev> conn=<conn>", in order; the second hook
// fails on "max_soc".
struct HookCalls {
  std::mutex mutex;
  std::vector<std::string> calls;

  static HookCalls& get() {
    static HookCalls* made = [] {
      auto* calls = new HookCalls;
      auto record = [calls](std::string tag) {
        return PtyChangeHook{
            tag, [calls, tag](std::string_view pty, const Json& value,
                              const std::optional<std::string>& prev, ConnId conn) {
              std::lock_guard guard(calls->mutex);
              calls->calls.push_back(tag + ":" + std::string(pty) + "=" + value.dump() + " prev=" +
                                     prev.value_or("<none>") + " conn=" + conn_id_text(conn));
              if (tag == "failing" && pty == "max_soc") {
                throw RuntimeError("hook failed");
              }
            }};
      };
      World::get().epi.add_pty_change_hook(record("first"));
      World::get().epi.add_pty_change_hook(record("failing"));
      World::get().epi.add_pty_change_hook(record("last"));
      return calls;
    }();
    return *made;
  }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex);
    return std::exchange(calls, {});
  }
};

class ExternalPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HookCalls::get().take();
    World::get().reset();
  }
  ExternalPropertyInterface& epi = World::get().epi;
  timer::ConnectorTimer& timers(int conn) {
    return *timer::TimerHandler::instance().get_connector_timer(conn);
  }
};

TEST_F(ExternalPtyTest, ReadsByName) {
  timers(0).set_timer(0, Timer{{DaysOfWeek::SUNDAY, DaysOfWeek::MONDAY}, {8, 5, 9}, {22, 30, 0}});
  timers(0).set_timer(7, Timer{{}, {0, 0, 0}, {1, 45, 0}});
  struct Case {
    std::string pty;
    ConnId conn;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version", {}, "1.4.2"},    {"version", 1, "1.4.2"},
      {"programed", 0, "1"},       {"programed", 1, "0"},
      {"programed", {}, "0"},  // the stored property
      {"hourstart_00", 0, "8"},    {"hourstart_0", 0, "8"},
      {"hourstart_000x", 0, "8"},  // matched at its start
      {"minutestart_00", 0, "5"},  {"hourend_0", 0, "22"},
      {"daysofweek_00", 0, "71"},  {"daysofweek_7", 0, "8"},
      {"minuteend_7", 0, "45"},    {"hourstart_01", 0, ""},  // no timer 1
      {"hourstart_00", 1, ""},     {"hourstart_00", {}, "null"},
      {"Hourstart_00", 0, "null"}, {"xhourstart_00", 0, "null"},
      {"ocpp_addr", 0, "null"},    {"registered_rfid", 0, "null"},
      {"language", 0, "1"},        {"phase_map", {}, R"({"L1": 1, "L2": 2, "L3": 3})"},
      {"max_soc", 1, "100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(epi.get(c.pty, c.conn), c.text) << c.pty << " conn " << conn_id_text(c.conn);
  }
}

TEST_F(ExternalPtyTest, TimerNamesOfAMissingConnectorAreRefused) {
  for (std::string pty : {"programed", "hourstart_01"}) {
    try {
      epi.get(pty, 5);
      ADD_FAILURE() << pty;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Connector 5"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(epi.set("hourstart_01", "7", 5), ValueError);
  EXPECT_TRUE(World::get().persistent_ri.keys("timers:*").empty());
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, WritesTimerFields) {
  LogCapture log("ExternalPropertyInterface");
  epi.set("hourstart_01", "7", 0);
  EXPECT_TRUE(log.contains(log::DEBUG, "Creating default timer 1 for connector 0"));
  timers(0).clean_cache();
  EXPECT_EQ(timers(0).get_timer(1), (Timer{{}, {7, 0, 0}, {0, 0, 0}}));

  timers(1).set_timer(3, Timer{{DaysOfWeek::MONDAY}, {8, 10, 30}, {9, 0, 0}});
  struct Case {
    std::string pty;
    std::string value;
    Timer expected;
  };
  const std::vector<Case> cases = {
      {"minutestart_0003", " +7 ", {{DaysOfWeek::MONDAY}, {8, 7, 30}, {9, 0, 0}}},
      {"hourend_3", "07", {{DaysOfWeek::MONDAY}, {8, 7, 30}, {7, 0, 0}}},
      {"minuteend_03trailing", "59", {{DaysOfWeek::MONDAY}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "71", {{DaysOfWeek::SUNDAY, DaysOfWeek::MONDAY}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3",
       "1x3",
       {{DaysOfWeek::MONDAY, DaysOfWeek::WEDNESDAY}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "11", {{DaysOfWeek::MONDAY, DaysOfWeek::MONDAY}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "8", {{}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "1", {{DaysOfWeek::MONDAY}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "", {{}, {8, 7, 30}, {7, 59, 0}}},
      {"daysofweek_3", "09", {{}, {8, 7, 30}, {7, 59, 0}}},
  };
  for (const Case& c : cases) {
    epi.set(c.pty, c.value, 1);
    timers(1).clean_cache();
    EXPECT_EQ(timers(1).get_timer(3), c.expected) << c.pty << " = '" << c.value << "'";
  }
  EXPECT_EQ(epi.get("daysofweek_03", 1), "8");

  for (std::string bad : {"24", "-1", "7.5", "x", ""}) {
    EXPECT_THROW(epi.set("hourstart_3", bad, 1), ValueError) << bad;
  }
  EXPECT_THROW(epi.set("minuteend_3", "60", 1), ValueError);
  timers(1).clean_cache();
  EXPECT_EQ(timers(1).get_timer(3), (Timer{{}, {8, 7, 30}, {7, 59, 0}}));
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, ProgramedIsNeverWritten) {
  epi.set("programed", "1", 0);
  epi.set("programed", "1");
  EXPECT_EQ(epi.get("programed", 0), "0");
  EXPECT_EQ(epi.get("programed"), "0");
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, TimerNameWithoutConnectorTakesTheGeneralPath) {
  epi.set("hourstart_01", "7");
  EXPECT_TRUE(World::get().persistent_ri.keys("timers:*").empty());
  EXPECT_EQ(HookCalls::get().take(),
            (std::vector<std::string>{"first:hourstart_01=7 prev=null conn=None",
                                      "failing:hourstart_01=7 prev=null conn=None",
                                      "last:hourstart_01=7 prev=null conn=None"}));
}

TEST_F(ExternalPtyTest, GeneralWritesRunHooksInOrderAndSkipUnchangedValues) {
  LogCapture log("ExternalPropertyInterface");
  epi.set("language", "2");
  EXPECT_EQ(epi.get("language"), "2");
  EXPECT_EQ(HookCalls::get().take(),
            (std::vector<std::string>{"first:language=2 prev=1 conn=None",
                                      "failing:language=2 prev=1 conn=None",
                                      "last:language=2 prev=1 conn=None"}));
  epi.set("language", "2", 1);
  EXPECT_TRUE(log.contains(log::WARNING, "Property is not changing. Skipping further processing."));
  EXPECT_TRUE(HookCalls::get().take().empty());

  // A schedule in its cloud form (hectowatts) is stored in watts, and the same text again counts
  // as unchanged.
  const std::string schedule =
      R"({"tram": [{"hourStart": 0, "hourEnd": 24, "power": 50, "charge_fv_mode": 0}], "type": 0})";
  epi.set("powerweekday", schedule);
  EXPECT_EQ(ConfigHandler::instance().get_config("BASIC", "powerweekday")["tram"][0]["power"],
            Json(5000));
  EXPECT_EQ(HookCalls::get().take().size(), 3u);
  log.clear();
  epi.set("powerweekday", epi.get("powerweekday"));
  EXPECT_TRUE(log.contains(log::WARNING, "Property is not changing. Skipping further processing."));
  EXPECT_TRUE(HookCalls::get().take().empty());

  // A value its schema refuses writes nothing and runs no hook.
  EXPECT_ANY_THROW(epi.set("phase_map", R"({"L1": 1, "L2": 1})"));
  EXPECT_EQ(epi.get("phase_map"), R"({"L1": 1, "L2": 2, "L3": 3})");
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, TextSettingsKeepTheirTextAndEverySettingKeepsItsBounds) {
  // A pass phrase of digits is a text, not the number that a JSON reading gives.
  epi.set("wifisecret", "12345678");
  EXPECT_EQ(World::get().persistent_ri.get("cfg:NETWORK.wifisecret", {.conversion = false}),
            "12345678");
  HookCalls::get().take();
  const auto stored = [] {
    std::map<std::string, Json> texts;
    for (const std::string& key : World::get().persistent_ri.keys("cfg:*")) {
      texts[key] = World::get().persistent_ri.get(key, {.conversion = false});
    }
    return texts;
  };
  const auto before = stored();
  struct Case {
    const char* pty;
    std::string value;
    ConnId conn;
  };
  const Case refused[] = {
      {"access_point_pass", "pass777", {}},
      {"access_point_pass", std::string(1 << 20, 'p'), {}},
      {"ssid", std::string(33, 's'), {}},
      {"language", "[[[1]]]", {}},
      {"locked", "2", 0},
      {"autossh_domain", "a b", {}},
  };
  for (const Case& c : refused) {
    EXPECT_THROW(epi.set(c.pty, c.value, c.conn), schema::ValidationError) << c.pty;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(epi.get("access_point_pass"), "mizu70615243");
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, AFailingHookReachesTheCallerAfterTheWrite) {
  EXPECT_THROW(epi.set("max_soc", "90", 1), RuntimeError);
  EXPECT_EQ(epi.get("max_soc", 1), "90");
  EXPECT_EQ(HookCalls::get().take(),
            (std::vector<std::string>{"first:max_soc=90 prev=100 conn=1",
                                      "failing:max_soc=90 prev=100 conn=1"}));
}

TEST_F(ExternalPtyTest, PasswordValuesNeverReachTheLog) {
  LogCapture log("ExternalPropertyInterface");
  epi.set("user_pass", "s3cr3t-pass");
  // Stored as its hash only; read by name, the mask.
  const Json stored = config::ConfigHandler::instance().get_config("NETWORK", "user_pass");
  EXPECT_TRUE(stored.get<std::string>().starts_with("$argon2id$"));
  EXPECT_TRUE(config::matches_stored_password(stored, "s3cr3t-pass"));
  EXPECT_EQ(epi.get("user_pass"), "***");
  ASSERT_FALSE(log.messages().empty());
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains(log::INFO, "Setting property: user_pass, connector_id: None"));
  EXPECT_FALSE(HookCalls::get().take().empty());
  // The same password again changes nothing.
  log.clear();
  epi.set("user_pass", "s3cr3t-pass");
  EXPECT_TRUE(log.contains(log::WARNING, "Property is not changing. Skipping further processing."));
  EXPECT_EQ(config::ConfigHandler::instance().get_config("NETWORK", "user_pass"), stored);
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, RestoresRegisteredCards) {
  LogCapture log("ExternalPropertyInterface");
  rfid::RfidHandler& cards = rfid::RfidHandler::instance();
  struct Case {
    std::string value;
    std::vector<std::string> registered;
    std::string error;  // the error line, empty when none
  };
  const std::vector<Case> cases = {
      {R"({"tag_id": "a1"})",
       {},
       "Failed to restore registered RFID tags: Expected a list of RFID tag dictionaries."},
      {"plain text",
       {},
       "Failed to restore registered RFID tags: Expected a list of RFID tag dictionaries."},
      {R"([{"tag_id": "a1a1a1a1", "tag_name": "A"}, {"tag_id": "", "tag_name": "B"}, 5,
           {"tag_name": "no id"}, {"tag_id": "C3C3C3C3C3C3C3", "tag_name": "C",
           "reg_timestamp": "2026-01-02 03:04:05"}])",
       {"a1a1a1a1", "c3c3c3c3c3c3c3"},
       ""},
      // Ids no card can have are skipped; the cards after them are still restored.
      {R"([{"tag_id": "zz", "tag_name": "A"}, {"tag_id": "*", "tag_name": "B"},
           {"tag_id": "0123456789abcdef0123", "tag_name": "C"},
           {"tag_id": "0123456789abcdef01234", "tag_name": "D"}])",
       {"0123456789abcdef0123"},
       ""},
      {R"([{"tag_id": "a1a1a1a1", "tag_name": "A"}, {"tag_id": "b2b2b2b2"},
           {"tag_id": "c3c3c3c3", "tag_name": "C"}])",
       {"a1a1a1a1"},
       "Failed to restore registered RFID tags: Cannot register tag"},
  };
  for (const Case& c : cases) {
    World::get().reset();
    log.clear();
    epi.set("registered_rfid", c.value, 0);
    std::vector<std::string> ids;
    for (const rfid::RfidTag& tag : cards.get_registered_tags()) {
      ids.push_back(tag.tag_id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.registered) << c.value;
    bool error_seen = false;
    for (const auto& line : log.lines()) {
      if (line.level == log::ERROR) {
        error_seen = !c.error.empty() && line.message.starts_with(c.error);
        EXPECT_TRUE(error_seen) << line.message;
      }
    }
    EXPECT_EQ(error_seen, !c.error.empty()) << c.value;
  }
  World::get().reset();
  epi.set("registered_rfid",
          R"([{"tag_id": "a1a1a1a1", "tag_name": "A"}, {"tag_id": "", "tag_name": "B"}, 5,
              {"tag_id": "zz", "tag_name": "Z"}])");
  EXPECT_TRUE(log.contains(
      log::WARNING,
      "Skipping RFID tag: Invalid RFID tag id 'zz': a card id is 8, 14 or 20 hexadecimal digits"))
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.contains(log::WARNING,
                           R"(Skipping RFID tag without tag_id: {'tag_id': '', 'tag_name': 'B'})"))
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.contains(log::WARNING, "Invalid RFID tag data format: 5"));
  EXPECT_TRUE(HookCalls::get().take().empty());
}

TEST_F(ExternalPtyTest, OcppKeysGoToThePluggedInWriter) {
  EXPECT_THROW(epi.set_get_ocpp_reported_keys({}), ValueError);
  EXPECT_THROW(epi.set_change_ocpp_key({}), ValueError);
  EXPECT_THROW(ExternalPropertyInterface::set_ocpp_subscribe_reported_keys({}), ValueError);
  EXPECT_THROW(epi.add_pty_change_hook({"empty", {}}), ValueError);

  std::vector<std::string> written;
  epi.set_get_ocpp_reported_keys([] { return Json{{"ocpp_id", "CP1"}}; });
  epi.set_change_ocpp_key([&](std::string_view key, const Json& value) {
    written.push_back(std::string(key) + "=" + value.dump());
  });
  epi.set("ocpp_id", "CP2", 1);
  epi.set("ocpp_freemode_rfid", "x", 0);  // not a reported key: the general path
  epi.set_get_ocpp_reported_keys([] { return Json::object(); });
  EXPECT_EQ(written, (std::vector<std::string>{R"(ocpp_id="CP2")"}));
  EXPECT_EQ(HookCalls::get().take().size(), 3u);  // those of ocpp_freemode_rfid
}

}  // namespace
}  // namespace dcf::config::testing
