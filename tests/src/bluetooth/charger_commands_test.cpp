// The app's requests for the charger's data, its clock and a reboot, through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "config/handler.hpp"
#include "log/live/redis_publisher_handler.hpp"
#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "platform/clock.hpp"
#include "src/bluetooth/clock_range.hpp"
#include "src/config/property_tables.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/bluetooth/ble_world.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::bluetooth::reply_text;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

class BleChargerCommands : public ::testing::Test {
 protected:
  void SetUp() override { ble.reset(); }

  std::string request(const std::string& name, const std::string& data = "",
                      const std::string& device_id = "DC0001") {
    return ble.request(name, device_id, data);
  }
  void live_record(int conn_id, const Json& fields) {
    ble.world.volatile_ri.hset(BleWorld::live_record_key(conn_id), fields);
  }
  bool daily_reboot_planned() {
    for (const auto& [field, value] :
         ble.world.volatile_ri.hgetall(dcf::system::Reboot::_next_reboot_key)) {
      if (value.contains("reason") && value["reason"] == "time") {
        return true;
      }
    }
    return false;
  }

  BleWorld& ble = BleWorld::get();
};

TEST(BleReplyText, FormsOfEveryReply) {
  using dcf::bluetooth::BleReply;
  using dcf::bluetooth::TextPairs;
  const struct {
    BleReply reply;
    const char* text;
  } cases[] = {
      {BleReply{}, "None"},
      {std::string("{\"a\": 1}"), "{\"a\": 1}"},
      {TextPairs{}, "[]"},
      {TextPairs{{"04A1B2C3", "Garage"}}, "[('04A1B2C3', 'Garage')]"},
      {TextPairs{{"1", "Ann's"}, {"2", "say \"hi\" it's"}, {"3", "back\\slash"}},
       "[('1', \"Ann's\"), ('2', 'say \"hi\" it\\'s'), ('3', 'back\\\\slash')]"},
      {Json{{"payload", "OK"}, {"status", 200}}, "{'payload': 'OK', 'status': 200}"},
      {Json{{"payload", "User never passed RFID card!"}, {"status", 400}},
       "{'payload': 'User never passed RFID card!', 'status': 400}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(c.reply), c.text);
  }
  // The JSON replies' numbers.
  EXPECT_EQ(dcf::toolbox::dump_json(Json{{"a", 0.0}, {"b", 3.2185}, {"c", 1e-05}}),
            "{\"a\": 0.0, \"b\": 3.2185, \"c\": 1e-05}");
}

TEST_F(BleChargerCommands, CurrentChargeStateFromTheLiveRecordAndTheMeter) {
  EXPECT_EQ(request("current_charge_state"),
            "{\"seconds\": 0, \"energy\": 0.0, \"charge_state\": \"0\", \"power\": 0.0}");
  dcf::platform::ManualClock clock(1'700'000'000.0);
  dcf::platform::ScopedClock scoped(clock);
  clock.advance(754.9);
  // A charge started at the clock's start, still running: 754.9 s so far.
  live_record(1, Json{{"start", "2023-11-14 22:13:20"}, {"energy", "3218.5"}, {"cp_state", "2"}});
  EXPECT_EQ(request("current_charge_state", "", "DC0002"),
            "{\"seconds\": 754, \"energy\": 3.2185, \"charge_state\": \"2\", \"power\": 0.0}");
  // Ended: the duration from start to end, no longer growing.
  live_record(1, Json{{"end", "2023-11-14 22:23:20"}});
  clock.advance(100.0);
  EXPECT_EQ(request("current_charge_state", "", "DC0002"),
            "{\"seconds\": 600, \"energy\": 3.2185, \"charge_state\": \"2\", \"power\": 0.0}");
}

TEST_F(BleChargerCommands, ReportedScreensReadEveryNameAsText) {
  const Json home = dcf::toolbox::parse_json(request("reportedhome"));
  std::vector<std::string> names;
  for (const auto& [name, value] : home.items()) {
    names.push_back(name);
    EXPECT_TRUE(value.is_string()) << name;
  }
  EXPECT_EQ(names, std::vector<std::string>(dcf::morlan::config::BLE_REPORTED_HOME.begin(),
                                            dcf::morlan::config::BLE_REPORTED_HOME.end()));
  // No timer 01 on this connector: its five fields are empty texts.
  for (const char* name :
       {"hourstart_01", "hourend_01", "minutestart_01", "minuteend_01", "daysofweek_01"}) {
    EXPECT_EQ(home[name], "") << name;
  }
  EXPECT_EQ(home["locked"], "0");

  const Json config = dcf::toolbox::parse_json(request("reportedconfig"));
  ASSERT_EQ(config.size(), 17u);
  EXPECT_EQ(config.begin().key(), "inst_type");
  // The OCPP key store holds neither key: both answer "null".
  EXPECT_EQ(config["ocpp_addr"], "null");
  EXPECT_EQ(config["ocpp_id"], "null");

  // One read that fails fails the whole request.
  auto& cfg = dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::CFG);
  const std::string locked_key = cfg._get_pty_fullname("BASIC0", "locked");
  ble.world.persistent_ri.client().command({"DEL", locked_key});
  ble.world.persistent_ri.client().command({"LPUSH", locked_key, "x"});
  LogCapture handler_log("ReportedHomeRequestHandler");
  LogCapture dispatcher_log("BLEMethodHandler");
  EXPECT_EQ(request("reportedhome").rfind("error: ", 0), 0u);
  ASSERT_FALSE(handler_log.lines().empty());
  EXPECT_EQ(handler_log.lines().back().level, dcf::log::ERROR);
  EXPECT_EQ(handler_log.lines().back().message.rfind("Unknown exception executing command", 0), 0u);
  for (const auto& line : dispatcher_log.messages()) {
    EXPECT_EQ(line.find("Executing ble request response"), std::string::npos) << line;
  }
}

TEST_F(BleChargerCommands, ReportedConfigAnswersTheOcppKeysAsStored) {
  // Stored texts as they are: an id that reads as a number stays its text.
  ble.world.persistent_ri.hset(std::string(dcf::ocpp16::OCPPConfigHandler::OCPP_KEYS),
                               Json{{"URL", "wss://cs.example.net:443/ocpp/"}, {"ID", "1E3"}},
                               {.conversion = false});
  const Json config = dcf::toolbox::parse_json(request("reportedconfig"));
  EXPECT_EQ(config["ocpp_addr"], "wss://cs.example.net:443/ocpp/");
  EXPECT_EQ(config["ocpp_id"], "1E3");
  // Only the URL stored: the ID answers "null".
  ble.world.persistent_ri.client().command(
      {"HDEL", std::string(dcf::ocpp16::OCPPConfigHandler::OCPP_KEYS), "ID"});
  const Json without_id = dcf::toolbox::parse_json(request("reportedconfig"));
  EXPECT_EQ(without_id["ocpp_addr"], "wss://cs.example.net:443/ocpp/");
  EXPECT_EQ(without_id["ocpp_id"], "null");
}

TEST_F(BleChargerCommands, WifiStaticAnswersTheStoredRecord) {
  EXPECT_EQ(request("wifi_static"),
            "{\"static_mode\": \"\", \"static_ip\": \"\", \"gateway\": \"\", \"mask\": \"\", "
            "\"dns_1\": \"\", \"dns_2\": \"\"}");
}

// The date text of an instant in UTC, as the handler gives it to date.
std::string utc_date(std::int64_t milliseconds) {
  const auto t = static_cast<std::time_t>(milliseconds / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The app's road ends where the system clock's does: 2038-01-19T03:14:07.999Z where time_t has
// 32 bits, twenty years after the build day where it has 64.
TEST(BleClockRange, EndsWhereTheSystemClockCanBeSet) {
  const auto range = dcf::morlan::bluetooth::clock_range();
  constexpr std::int64_t past_2038_ms = 2208988800000;  // 2040-01-01T00:00:00Z
  if constexpr (sizeof(std::time_t) < 8) {
    EXPECT_EQ(range.last_ms, std::int64_t{2147483647} * 1000 + 999);
    EXPECT_LT(range.last_ms, past_2038_ms);
  } else {
    EXPECT_GT(range.last_ms, past_2038_ms);
  }
  EXPECT_LT(range.first_ms, range.last_ms);
}

TEST_F(BleChargerCommands, DatetimeSetsTheClockWithinItsRangeThroughTheArgumentVector) {
  FakeTools tools;
  tools.add("date");
  const char* previous_tz = std::getenv("TZ");
  const std::string saved_tz = previous_tz != nullptr ? previous_tz : "";
  ::setenv("TZ", "UTC", 1);
  LogCapture log("SetDateTimeHandler");
  const auto range = dcf::morlan::bluetooth::clock_range();
  // The present lies within it.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  EXPECT_LE(range.first_ms, now_ms);
  EXPECT_GT(range.last_ms, now_ms);
  const std::string first = std::to_string(range.first_ms);
  const std::string out_of_range = "' is out of range: the clock is set only from " +
                                   utc_date(range.first_ms) + " to " + utc_date(range.last_ms) +
                                   " (UTC), in milliseconds since 1970";
  const struct {
    std::string value;
    std::string date;   // "" when no command may run
    std::string error;  // the error line's end after the quoted value
  } cases[] = {
      {first, utc_date(range.first_ms), ""},
      {std::to_string(range.first_ms + 999), utc_date(range.first_ms), ""},
      {" +" + first + "\n", utc_date(range.first_ms), ""},
      {std::to_string(range.last_ms), utc_date(range.last_ms), ""},
      {std::to_string(range.first_ms - 1), "", out_of_range},
      {std::to_string(range.last_ms + 1), "", out_of_range},
      {"0", "", out_of_range},
      {std::to_string(range.first_ms / 1000), "", out_of_range},  // seconds, not milliseconds
      {"253402300799000", "", out_of_range},                      // 9999-12-31
      // Past 2038: beyond a 32-bit time_t, within the range where time_t has 64 bits.
      {"2208988800000", sizeof(std::time_t) >= 8 ? "2040-01-01 00:00:00" : "", out_of_range},
      {"-1", "", out_of_range},
      {"abc", "", "' is not a number"},
      {"12.5", "", "' is not a number"},
      {"", "", "' is not a number"},
      {"1; reboot", "", "' is not a number"},
  };
  for (const auto& c : cases) {
    ble.reset();
    tools.clear_calls();
    log.clear();
    const std::string answer = request("datetime", c.value);
    if (c.date.empty()) {
      // Refused, and answered so: the app does not take it for a set clock (None).
      const std::string reason = "Provided unix_timestamp: '" + c.value + c.error;
      EXPECT_EQ(answer, dcf::bluetooth::reply_text(dcf::bluetooth::status_record(reason, 400)))
          << c.value;
      EXPECT_TRUE(tools.calls("date").empty()) << c.value;
      EXPECT_TRUE(log.contains(dcf::log::ERROR, reason)) << c.value;
      EXPECT_FALSE(daily_reboot_planned()) << c.value;
    } else {
      EXPECT_EQ(answer, "None") << c.value;
      EXPECT_EQ(tools.argvs("date"),
                (std::vector<std::vector<std::string>>{{"date", "-s", c.date}}))
          << c.value;
      EXPECT_TRUE(daily_reboot_planned()) << c.value;
    }
  }
  // The refusal as the app reads it.
  EXPECT_EQ(request("datetime", "abc"),
            "{'payload': \"Provided unix_timestamp: 'abc' is not a number\", 'status': 400}");
  // A clock that the system's command did not set is not answered as set.
  tools.add("date", FakeTools::Answer{.out = "", .exit_code = 1, .err = "date: cannot set date"});
  log.clear();
  EXPECT_EQ(request("datetime", first), "{'payload': 'The clock could not be set', 'status': 500}");
  EXPECT_TRUE(
      log.contains(dcf::log::ERROR, "The clock could not be set: the date command ended with 1"));
  if (previous_tz != nullptr) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST_F(BleChargerCommands, AWifiSecretIsStoredAndShownNowhere) {
  const std::string password = "s3cret-Pass_42";
  // Every logger writes at debug level to the "logs" channel too, for this test.
  const auto& pair = dcf::testing::RedisPair::get();
  dcf::log::install_channel_outlet(pair.volatile_socket());
  auto& handler = dcf::log::LogHandler::instance();
  const auto saved = dcf::log::LogHandler::log_level_cfg();
  handler.set_log_level_cfg({.default_level = dcf::log::DEBUG});
  auto channel = ble.world.volatile_ri.subscribe_to_channel("logs");

  // Every line of every logger of the process.
  std::optional<dcf::morlan::bluetooth::testing::EveryLogLine> every_line;
  every_line.emplace();

  ble.dispatcher.handle_command_set("wifisecret", "DC0001", password);
  EXPECT_EQ(dcf::config::ConfigHandler::instance().get_config("NETWORK", "wifisecret"), password);
  dcf::log::get_logger("BLEMethodHandler").info("end of the secret's lines");
  dcf::log::LogHandler::flush_outlets();

  std::vector<std::string> published;
  for (int i = 0; i < 100; ++i) {
    auto message = channel.get_message(0.1);
    if (message) {
      published.push_back(message->data);
      if (message->data.find("end of the secret's lines") != std::string::npos) {
        break;
      }
    }
  }
  const auto lines = every_line->lines();
  every_line.reset();
  dcf::log::LogHandler::set_channel_outlet_factory(nullptr);
  handler.set_log_level_cfg(saved);

  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "handle_command_set| pty: wifisecret, device_id: DC0001, data: " +
                    std::string(dcf::log::kSecretMask);
  }));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
  ASSERT_FALSE(published.empty());
  EXPECT_NE(published.back().find("end of the secret's lines"), std::string::npos);
  for (const auto& message : published) {
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
}

}  // namespace
