// The reported map of a connector and the twin report requests of every change that counts.
#include <gtest/gtest.h>

#include <atomic>

#include "rfid/handler.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/json.hpp"

namespace dcf::config::testing {
namespace {

using timer::DaysOfWeek;
using timer::Timer;

const std::string REQUEST = R"({"class_name": "PatchTwinReportedProperties"})";

// Waits until the interface's trigger has handled every change that earlier tests made: a
// callback registered after the trigger on the same listener sees a marker change only once the
// trigger has queued the requests of everything before it.
class Settle {
 public:
  static void all() {
    static Settle* made = new Settle;
    made->once();
  }

 private:
  Settle() {
    ConfigHandler::instance().subscribe_to_reported_config_change(
        {"settle", [this](const CfgChangeNotice& notice) {
           if (notice.pty == "pause" && notice.value) {
             _cfg_seen = notice.value->get<int64_t>();
           }
         }});
    timer::TimerHandler::instance().subscribe_to_timer_change(
        {"settle", [this](const timer::TimerChange& change) {
           if (change.timer_id.is_number_integer()) {
             _timer_seen = change.timer_id.get<int64_t>();
           }
         }});
    rfid::RfidHandler::instance().subscribe_to_rfid_reg_change(
        {"settle", [this](const Json&) { ++_cards_seen; }});
  }
  void once() {
    const int64_t mark = ++_mark;
    const int64_t cards = _cards_seen.load();
    int polls = 0;
    // The listeners of a process just started may not listen yet: a change not seen is made
    // again every 100 ms.
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      if (polls++ % 20 == 0) {
        if (_cfg_seen.load() != mark) {
          ConfigHandler::instance().set_config("BASIC", "pause", mark, 1);
        }
        if (_timer_seen.load() != 1000 + mark) {
          timers().set_timer(1000 + mark, Timer{});
        }
        if (_cards_seen.load() == cards) {
          rfid::RfidTag tag("5e771e00", "Settle");
          rfid::RfidHandler::instance().register_tag(tag);
        }
      }
      return _cfg_seen.load() == mark && _timer_seen.load() == 1000 + mark &&
             _cards_seen.load() > cards;
    })) << "cfg "
        << _cfg_seen.load() << " timer " << _timer_seen.load() << " cards " << _cards_seen.load()
        << " mark " << mark;
  }
  static timer::ConnectorTimer& timers() {
    return *timer::TimerHandler::instance().get_connector_timer(1);
  }
  int64_t _mark = 0;
  std::atomic<int64_t> _cfg_seen = 0;
  std::atomic<int64_t> _timer_seen = 0;
  std::atomic<int64_t> _cards_seen = 0;
};

class ReportedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settle::all();
    World::get().reset();
  }
  ExternalPropertyInterface& epi = World::get().epi;
  timer::ConnectorTimer& timers(int conn) {
    return *timer::TimerHandler::instance().get_connector_timer(conn);
  }
  void register_card(std::string id, std::string name) {
    rfid::RfidTag tag(std::move(id), std::move(name));
    rfid::RfidHandler::instance().register_tag(tag);
  }
};

TEST_F(ReportedTest, ReportedMapOfAConnector) {
  timers(0).set_timer(0, Timer{{DaysOfWeek::SUNDAY, DaysOfWeek::MONDAY}, {8, 5, 0}, {22, 30, 0}});
  timers(0).set_timer(12, Timer{{}, {0, 0, 0}, {1, 45, 0}});
  timers(1).set_timer(3, Timer{{DaysOfWeek::FRIDAY}, {1, 0, 0}, {2, 0, 0}});
  register_card("a1b2c3d4", "Workshop");
  register_card("00420042", "Van");

  Json map = epi.get_reported_properties(0);
  // The timers first, the reported properties, then the cards and the version.
  std::string timers_text;
  auto it = map.begin();
  for (int n = 0; n < 11; ++n, ++it) {
    timers_text += it.key() + "=" + it.value().get<std::string>() + " ";
  }
  EXPECT_EQ(timers_text,
            "daysofweek_00=71 hourstart_00=8 minutestart_00=5 hourend_00=22 minuteend_00=30 "
            "daysofweek_12=8 hourstart_12=0 minutestart_12=0 hourend_12=1 minuteend_12=45 "
            "programed=1 ");
  const std::vector<std::string>& reported = ConfigHandler::instance().reported_pty_list();
  for (const std::string& pty : reported) {
    if (pty != "programed") {
      ASSERT_EQ(it.key(), pty);
      EXPECT_EQ(it.value(), epi.get(pty, 0)) << pty;
      ++it;
    }
  }
  ASSERT_EQ(it.key(), "registered_rfid");
  Json cards = toolbox::parse_json(it.value().get<std::string>());
  ASSERT_EQ(cards.size(), 2u);
  for (Json& card : cards) {
    EXPECT_TRUE(card["reg_timestamp"].is_string());
    card["reg_timestamp"] = "<time>";
  }
  std::sort(cards.begin(), cards.end());
  EXPECT_EQ(toolbox::dump_json(cards),
            R"([{"tag_id": "00420042", "tag_name": "Van", "reg_timestamp": "<time>"}, )"
            R"({"tag_id": "a1b2c3d4", "tag_name": "Workshop", "reg_timestamp": "<time>"}])");
  ++it;
  ASSERT_EQ(it.key(), "version");
  EXPECT_EQ(it.value(), "1.4.2");
  EXPECT_EQ(++it, map.end());
  for (const auto& [name, value] : map.items()) {
    EXPECT_TRUE(value.is_string()) << name;
    EXPECT_FALSE(name.starts_with("hourstart_03")) << "connector 1's timer in connector 0's map";
  }

  // Connector 1: its own timer with the suffix 03; no card is a list of none.
  for (const std::string& key : World::get().persistent_ri.keys("registered_rfid:*")) {
    World::get().persistent_ri.delete_(Json::array({key}));
  }
  Json other = epi.get_reported_properties(1);
  EXPECT_EQ(other.begin().key(), "daysofweek_03");
  EXPECT_EQ(other["daysofweek_03"], "5");
  EXPECT_EQ(other["programed"], "1");
  EXPECT_EQ(other["registered_rfid"], "[]");
}

TEST_F(ReportedTest, OcppKeysMergeIntoTheMap) {
  epi.set_get_ocpp_reported_keys([] { return Json{{"language", "9"}, {"ocpp_id", "CP1"}}; });
  Json map = epi.get_reported_properties(1);
  epi.set_get_ocpp_reported_keys([] { return Json::object(); });
  EXPECT_EQ(map.begin().key(), "programed");  // no timers
  std::vector<std::string> names;
  for (const auto& [name, value] : map.items()) {
    names.push_back(name);
  }
  const std::vector<std::string>& reported = ConfigHandler::instance().reported_pty_list();
  const auto language = std::find(names.begin(), names.end(), "language");
  ASSERT_NE(language, names.end());
  // "programed" comes first, from the timers; the reported properties follow in their order.
  std::ptrdiff_t expected = 1;
  for (auto pty = reported.begin(); *pty != "language"; ++pty) {
    expected += *pty == "programed" ? 0 : 1;
  }
  EXPECT_EQ(language - names.begin(), expected);
  EXPECT_EQ(map["language"], "9");
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 3], "ocpp_id");
  EXPECT_EQ(map["ocpp_id"], "CP1");
  EXPECT_EQ(std::count(names.begin(), names.end(), "language"), 1);

  // Without OCPP keys the rest is unchanged.
  Json plain = epi.get_reported_properties(1);
  EXPECT_FALSE(plain.contains("ocpp_id"));
  EXPECT_EQ(plain["language"], "1");
}

TEST_F(ReportedTest, ChangesQueueTwinRequestsPerConnector) {
  TwinRequests requests;
  const std::vector<std::string> both = {"0:" + REQUEST, "1:" + REQUEST};
  // A card registration names no connector: every connector, 0 first.
  register_card("a1a1a1a1", "A");
  EXPECT_EQ(requests.take(2), both);
  // A common reported property: every connector.
  epi.set("language", "2");
  auto taken = requests.take(2);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, both);
  // A per-connector property: its connector alone, 0 included.
  epi.set("pause", "1", 0);
  EXPECT_EQ(requests.take(1), std::vector<std::string>{"0:" + REQUEST});
  epi.set("pause", "1", 1);
  EXPECT_EQ(requests.take(1), std::vector<std::string>{"1:" + REQUEST});
  // A timer write: the timer's connector.
  epi.set("hourstart_03", "6", 1);
  EXPECT_EQ(requests.take(1), std::vector<std::string>{"1:" + REQUEST});
}

TEST_F(ReportedTest, AnOcppSubscriberPluggedInLaterGetsTheTriggerAtOnce) {
  OcppKeyChangeCallback trigger;
  ExternalPropertyInterface::set_ocpp_subscribe_reported_keys(
      [&](OcppKeyChangeCallback callback) { trigger = std::move(callback); });
  ASSERT_TRUE(trigger);
  TwinRequests requests;
  trigger("ocpp_id", "CP9");
  EXPECT_EQ(requests.take(2), (std::vector<std::string>{"0:" + REQUEST, "1:" + REQUEST}));
}

TEST_F(ReportedTest, ChangesMadeInAnotherProcessReachTheTrigger) {
  TwinRequests requests;
  // The listeners of this process answer before the child is forked.
  register_card("0a0a0a0a", "Up");
  ASSERT_EQ(requests.take(2).size(), 2u);

  const pid_t child = dcf::testing::start_child([] {
    ExternalPropertyInterface::instance().set("minuteend_2", "15", 0);
    rfid::RfidTag tag("c0ffee00", "Child");
    rfid::RfidHandler::instance().register_tag(tag);
    return 0;
  });
  ASSERT_EQ(dcf::testing::wait_child(child), 0);
  auto taken = requests.take(3);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"0:" + REQUEST, "0:" + REQUEST, "1:" + REQUEST}));
  timers(0).clean_cache();
  EXPECT_EQ(timers(0).get_timer(2), (Timer{{}, {0, 0, 0}, {0, 15, 0}}));
}

}  // namespace
}  // namespace dcf::config::testing
