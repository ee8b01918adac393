// The command API across processes on the Redis pair: the listener in the test process, `call`
// in a forked child, raw records published and read beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "api/command_registry.hpp"
#include "rfid/handler.hpp"
#include "src/api/command_registry.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hostile_values.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/text.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::api {
namespace {

using morlan::api::GetSetupDataCommand;
using testing::in_child;
using testing::outcome;

constexpr double PATIENCE = 10.0;  // seconds; only a guard against a hung peer

const char* WIRED_CFG = R"({"static_mode": "0", "static_ip": "10.0.0.7", "gateway": "10.0.0.1", )"
                        R"("mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": "8.8.8.8"})";

// Waits for the list "api_test:release" (at most PATIENCE) and answers "late"; marks its start.
class SlowCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SlowCommand";
  static constexpr std::array<Param, 0> PARAMS{};
  SlowCommand() : ApiCommand(NAME, Json::object()) {}
  explicit SlowCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override {
    redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    ri.set("api_test:running", true);
    ri.blpop("api_test:release", PATIENCE);
    return "late";
  }
};

// Known only where the test registers it.
class NotInSupervisor final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "NotInSupervisor";
  static constexpr std::array<Param, 0> PARAMS{};
  NotInSupervisor() : ApiCommand(NAME, Json::object()) {}
  explicit NotInSupervisor(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override { return nullptr; }
};

// The next published message of a subscription, waiting at most PATIENCE.
std::optional<redis_utils::Message> next_message(redis_utils::PubSub& sub) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(PATIENCE);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<redis_utils::Message> message = sub.get_message(0.2);
    if (message && message->type == "message") {
      return message;
    }
  }
  return std::nullopt;
}

Json data(const Json& value) {
  return Json{{"data", value}};
}
Json failed(const std::string& text) {
  return Json{{"error", "Command processing failed: " + text}};
}

class ChargeboxApiTest : public testing::ApiOnPair {
 protected:
  // The outcome of each case's command, called one after another from a forked child.
  template <typename Case>
  Json outcomes_in_child(const std::vector<Case>& cases) {
    return in_child([&] {
      Json outcomes = Json::array();
      for (const Case& c : cases) {
        outcomes.push_back(outcome(*_api, *c.command()));
      }
      return outcomes;
    });
  }

  Json cfg(const std::string& section, const std::string& pty) {
    return config::ConfigHandler::instance().get_config(section, pty);
  }

  // Publishes `request` as it is and returns, as raw texts, the answers on
  // "evse_command_res:<tag>" that came before the answer to a request published after it. With
  // a one-worker API, whose answers follow the order of the requests, that is every answer.
  std::vector<std::string> answers_to(const std::string& request, const std::string& tag) {
    const std::string sentinel = toolbox::new_uuid4();
    redis_utils::PubSub sub = _volatile->subscribe_to_channel("evse_command_res:" + tag);
    _volatile->subscribe_to_channel("evse_command_res:" + sentinel, sub);
    // Both subscriptions must be in force before the request goes out: the answer can come
    // before the server has read a subscription still on its way. A marker on a third channel,
    // subscribed last, comes back only once all three are.
    const std::string ready = "evse_command_res:" + toolbox::new_uuid4();
    _volatile->subscribe_to_channel(ready, sub);
    bool subscribed = false;
    for (int tries = 0; tries < 100 && !subscribed; ++tries) {
      _volatile->publish(ready, "ready");
      const auto message = sub.get_message(0.1);
      subscribed = message && message->type == "message" && message->channel == ready;
    }
    EXPECT_TRUE(subscribed) << "the answer channels were never subscribed";
    _volatile->publish("evse_command_req", request);
    _volatile->publish("evse_command_req",
                       Json{{"class", "GetConfigCommand"},
                            {"uuid", sentinel},
                            {"kwargs", {{"section", "NETWORK"}, {"pty", "user_id"}}}});
    std::vector<std::string> answers;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(PATIENCE);
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = sub.get_message(0.2);
      if (!message || message->type != "message" || message->channel == ready) {
        continue;
      }
      if (message->channel == "evse_command_res:" + sentinel) {
        return answers;
      }
      answers.push_back(message->data);
    }
    ADD_FAILURE() << "no answer to the sentinel request";
    return answers;
  }
};

TEST_F(ChargeboxApiTest, EveryCommandAnswersItsResultOrItsError) {
  dcf::testing::LogCapture service_log("ChargeboxApi");
  dcf::testing::LogCapture wpa_log("SetWpaConfigCommand");
  dcf::testing::LogCapture network_log("Network");
  struct Case {
    std::function<std::unique_ptr<ApiCommand>()> command;
    Json expected;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "ocpp", 1); }, data(nullptr)},
      {[] { return std::make_unique<GetConfigCommand>("BASIC", "ocpp"); }, data(1)},
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "ocpp", 7); },
       failed("{'ocpp': ['Must be greater than or equal to 0 and less than or equal to 1.']}")},
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "ocpp", 1, 0); },
       failed("Property ocpp is common and can not be set for conn_id 0")},
      {[] { return std::make_unique<SetConfigCommand>("NOPE", "x", 1); },
       failed("Invalid pty - pty_type: PtyType.CFG, section: NOPE, pty: x, conn_id: None")},
      {[] { return std::make_unique<GetConfigCommand>("NETWORK", "user_id"); }, data("admin")},
      {[] { return std::make_unique<GetConfigCommand>("NOPE", "x"); }, data(nullptr)},
      {[] { return std::make_unique<GetStaticCfgCommand>("INTERNAL", "rfid_fb"); }, data(1)},
      {[] { return std::make_unique<SetWpaConfigCommand>("home-net", "pass phrase 1"); },
       data(nullptr)},
      {[] { return std::make_unique<SetMobileApnCommand>("internet.apn"); }, data(nullptr)},
      {[] { return std::make_unique<SetIfaceStaticCfgCommand>(1, WIRED_CFG); },
       failed("Invalid interface 1")},
      {[] { return std::make_unique<SetIfaceStaticCfgCommand>(3, R"({"static_mode": "0"})"); },
       failed("{'wifi_static': {'static_ip': ['Missing data for required field.'], 'gateway': "
              "['Missing data for required field.'], 'mask': ['Missing data for required "
              "field.'], 'dns_1': ['Missing data for required field.'], 'dns_2': ['Missing data "
              "for required field.']}}")},
      {[] { return std::make_unique<SetIfaceStaticCfgCommand>(3, WIRED_CFG); }, data(nullptr)},
      // Refused after the good one: the good one stays stored.
      {[] {
         return std::make_unique<SetIfaceStaticCfgCommand>(
             3, R"({"static_mode": "1", "static_ip": "10.0.0.7", "gateway": "10.1.0.1", )"
                R"("mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": ""})");
       },
       failed("{'wifi_static': {'gateway': ['The gateway is not in the subnet of the "
              "address.']}}")},
      {[] { return std::make_unique<GetSetupDataCommand>("log"); },
       failed("Unknown UI field key: log")},
      {[] { return std::make_unique<AddRfidTagCommand>("Workshop card", "a1b2c3d4"); },
       data(nullptr)},
      {[] { return std::make_unique<AddRfidTagCommand>("Spare", "0badcafe"); }, data(nullptr)},
      {[] { return std::make_unique<AddRfidTagCommand>("", "5eed"); },
       failed("Enter a name for the card.")},
      {[] { return std::make_unique<DeleteRfidTagCommand>("0badcafe"); }, data(nullptr)},
      {[] { return std::make_unique<DeleteRfidTagCommand>("0badcafe"); },
       failed("Tag '0badcafe' is not registered")},
  };
  const Json got = outcomes_in_child(cases);
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(cfg("NETWORK", "ssid"), "home-net");
  EXPECT_EQ(cfg("NETWORK", "wifisecret"), "pass phrase 1");
  EXPECT_EQ(cfg("NETWORK", "manual_apn"), "internet.apn");
  EXPECT_EQ(_persistent->get("cfg:BASIC.wifi_static", {.conversion = false}), WIRED_CFG);
  rfid::RfidHandler& cards = rfid::RfidHandler::instance();
  EXPECT_EQ(cards.fetch_tag("a1b2c3d4").tag_name, "Workshop card");
  EXPECT_FALSE(cards.is_rfid_tag_registered("0badcafe"));
  EXPECT_FALSE(cards.is_rfid_tag_registered("5eed"));
  // Neither arguments nor results reach a log line of this side.
  for (const auto* log : {&service_log, &wpa_log, &network_log}) {
    for (const std::string& line : log->messages()) {
      EXPECT_EQ(line.find("pass phrase"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(network_log.contains(log::INFO, "set_new_wifi_config| ssid: home-net"));
}

// Every key of the persistent server with its stored text (a hash as its fields' JSON text).
std::map<std::string, std::string> persistent_snapshot(const redis_utils::RedisInterface& ri) {
  std::map<std::string, std::string> keys;
  for (const std::string& key : ri.keys("*")) {
    const Json type = ri.client().execute_command({"TYPE", key});
    keys[key] = type == "hash" ? toolbox::dump_json(ri.hgetall(key, {.conversion = false}))
                               : ri.get(key, {.conversion = false}).get<std::string>();
  }
  return keys;
}

TEST_F(ChargeboxApiTest, BadCardIdsAndBadSettingsAreRefusedAndNothingIsStored) {
  // The second batch's caller, forked before the first batch has made the API's worker threads,
  // which take no part in the fork gate and may still be finishing that batch.
  testing::CallerProcess caller(*_api);
  Json nested = 1;
  for (int depth = 0; depth < 200; ++depth) {
    nested = Json::array({nested});
  }
  const std::string card_rule = "Not a card id: 8, 14 or 20 hexadecimal digits.";
  const std::string wpa =
      "{'access_point_pass': ['A WPA pass phrase is 8 to 63 printable ASCII characters or 64 "
      "hexadecimal digits.']}";
  const std::string on_off = "['Must be greater than or equal to 0 and less than or equal to 1.']";
  struct Case {
    std::function<std::unique_ptr<ApiCommand>()> command;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The card service's refusals, in the set-up page's words.
      {[] { return std::make_unique<AddRfidTagCommand>("Card", "zz"); }, card_rule},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", ""); }, card_rule},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", "*"); }, card_rule},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", "a1b2c3d"); }, card_rule},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", "a1b2c3d4e"); }, card_rule},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", std::string(80, '1')); }, card_rule},
      {[] { return std::make_unique<RegisterRfidCommand>("null"); },
       "Not a card name: \"null\" stands for a card without one."},
      {[] { return std::make_unique<SetConfigCommand>("NETWORK", "access_point_pass", "pass777"); },
       wpa},
      {[] {
         return std::make_unique<SetConfigCommand>("NETWORK", "access_point_pass",
                                                   std::string(1 << 20, 'p'));
       },
       wpa},
      {[&] { return std::make_unique<SetConfigCommand>("BASIC", "language", nested); },
       "{'language': ['Not a valid integer.']}"},
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "language", 11); },
       "{'language': ['Must be greater than or equal to 0 and less than or equal to 10.']}"},
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "locked", 2, 0); },
       "{'locked': " + on_off + "}"},
      {[] { return std::make_unique<SetConfigCommand>("RFID", "rfid_enable", "yes"); },
       "{'rfid_enable': ['Not a valid integer.']}"},
      {[] { return std::make_unique<SetConfigCommand>("NETWORK", "user_pass", "vorpz"); },
       "{'user_pass': ['Length must be between 8 and 64.']}"},
      {[] {
         return std::make_unique<SetConfigCommand>("NETWORK", "autossh_domain", "-oProxyCommand=x");
       },
       "{'autossh_domain': ['Not a valid host name or IPv4 address.']}"},
      {[] { return std::make_unique<SetConfigCommand>("NETWORK", "autossh_server_port", 70000); },
       "{'autossh_server_port': ['Must be greater than or equal to 1 and less than or equal to "
       "65535.']}"},
      {[] {
         return std::make_unique<SetConfigCommand>("BASIC", "timezone", std::string(1024, 'x'));
       },
       "{'timezone': ['Longer than maximum length 64.']}"},
      {[] {
         Json wired = Json::parse(WIRED_CFG);
         wired["static_ip"] = std::string(1024, '1');
         return std::make_unique<SetConfigCommand>("BASIC", "wifi_static", wired);
       },
       "{'wifi_static': {'static_ip': ['Longer than maximum length 64.']}}"},
      {[] { return std::make_unique<SetWpaConfigCommand>(std::string(33, 's'), "pass phrase 1"); },
       "{'ssid': ['A network name (SSID) is at most 32 bytes.']}"},
      {[] { return std::make_unique<SetWpaConfigCommand>("home-net", "1234567"); },
       "{'wifisecret': ['A WPA pass phrase is 8 to 63 printable ASCII characters or 64 "
       "hexadecimal digits, or empty.']}"},
      {[] { return std::make_unique<SetMobileApnCommand>(std::string(101, 'a')); },
       "{'manual_apn': ['APN longer than 100 characters']}"},
  };
  const auto before = persistent_snapshot(*_persistent);
  const Json got = outcomes_in_child(cases);
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], failed(cases[i].error)) << "case " << i;
  }
  EXPECT_EQ(persistent_snapshot(*_persistent), before);
  EXPECT_FALSE(rfid::RfidHandler::instance().reg_mode_enabled());

  // Good values of the same commands are stored, a card id as a read gives it.
  EXPECT_EQ(caller.call(AddRfidTagCommand("Fleet", "0488A1B2C3D4E5F60708")), data(nullptr));
  EXPECT_EQ(caller.call(SetConfigCommand("NETWORK", "access_point_pass", "12345678")),
            data(nullptr));
  EXPECT_EQ(caller.call(SetConfigCommand("BASIC", "language", "3")), data(nullptr));
  EXPECT_EQ(rfid::RfidHandler::instance().fetch_tag("0488a1b2c3d4e5f60708").tag_name, "Fleet");
  EXPECT_EQ(cfg("NETWORK", "access_point_pass"), 12345678);  // the text "12345678", read back
  EXPECT_EQ(cfg("BASIC", "language"), 3);
}

// The values refused at every other entry are refused here too, with the same rule's text, and
// nothing is stored: the command API is an entry of its own for any local process.
TEST_F(ChargeboxApiTest, HostileValuesAreRefusedAsAtEveryOtherEntry) {
  namespace hostile = dcf::testing::hostile;
  struct Case {
    std::string why;
    std::function<std::unique_ptr<ApiCommand>()> command;
    const char* refusal;
  };
  std::vector<Case> cases;
  for (const hostile::Value& name : hostile::card_names()) {
    cases.push_back(
        {std::string("add: ") + name.why,
         [text = name.text] { return std::make_unique<AddRfidTagCommand>(text, "0a1b2c3d"); },
         name.refusal});
    cases.push_back({std::string("window: ") + name.why,
                     [text = name.text] { return std::make_unique<RegisterRfidCommand>(text); },
                     name.refusal});
  }
  for (const hostile::Value& settings : hostile::static_settings()) {
    const Json record = Json::parse(settings.text);
    cases.push_back({std::string("wired: ") + settings.why,
                     [record] { return std::make_unique<SetIfaceStaticCfgCommand>(3, record); },
                     settings.refusal});
    cases.push_back(
        {std::string("setting: ") + settings.why,
         [record] { return std::make_unique<SetConfigCommand>("BASIC", "wifi_static", record); },
         settings.refusal});
  }
  for (const hostile::Value& number : hostile::numbers()) {
    // 2^64 travels as the float that a caller's JSON library makes of it.
    const Json value = Json::parse(number.text);
    cases.push_back(
        {std::string("power: ") + number.why,
         [value] { return std::make_unique<SetConfigCommand>("BASIC", "power", value, 0); },
         number.refusal});
  }
  const auto before = persistent_snapshot(*_persistent);
  const Json got = outcomes_in_child(cases);
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(got[i].contains("error")) << cases[i].why << ": " << got[i];
    if (cases[i].refusal != nullptr) {
      EXPECT_TRUE(hostile::mentions(got[i], cases[i].refusal)) << cases[i].why << ": " << got[i];
    }
  }
  EXPECT_EQ(persistent_snapshot(*_persistent), before);
  EXPECT_FALSE(rfid::RfidHandler::instance().reg_mode_enabled());
}

// A command that refuses its input answers with the refusal's error map beside its text, each
// message at the argument or property it refuses, and the caller gets it as data; any other
// failure carries none.
TEST_F(ChargeboxApiTest, ARefusalCrossesWithItsErrorMap) {
  struct Case {
    std::function<std::unique_ptr<ApiCommand>()> command;
    Json refused;  // null: a failure that is no refusal
  };
  const auto messages = [](const char* text) { return Json::array({text}); };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<SetConfigCommand>("BASIC", "power", 50000, 0); },
       {{"power", messages("Power greater than maximum allowed (max_power_fb): 40000")}}},
      {[] {
         return std::make_unique<SetIfaceStaticCfgCommand>(
             3, R"({"static_mode": "1", "static_ip": "10.0.0.7", "gateway": "10.1.0.1", )"
                R"("mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": ""})");
       },
       {{"wifi_static",
         {{"gateway", messages("The gateway is not in the subnet of the address.")}}}}},
      {[] { return std::make_unique<SetWpaConfigCommand>("home-net", "1234567"); },
       {{"wifisecret", messages("A WPA pass phrase is 8 to 63 printable ASCII characters or 64 "
                                "hexadecimal digits, or empty.")}}},
      // The card service's refusals, in the set-up page's words.
      {[] { return std::make_unique<RegisterRfidCommand>(""); },
       {{"tag", messages("Enter a name for the card.")}}},
      {[] { return std::make_unique<RegisterRfidCommand>("null"); },
       {{"tag", messages("Not a card name: \"null\" stands for a card without one.")}}},
      {[] { return std::make_unique<RegisterRfidCommand>("two\nlines"); },
       {{"tag", messages("Not a card name: control characters and line or paragraph separators "
                         "are not allowed.")}}},
      // The name is refused before the id, as the card service checks them.
      {[] { return std::make_unique<AddRfidTagCommand>("", "5eed"); },
       {{"tag_name", messages("Enter a name for the card.")}}},
      {[] { return std::make_unique<AddRfidTagCommand>("Card", "5eed"); },
       {{"tag_id", messages("Not a card id: 8, 14 or 20 hexadecimal digits.")}}},
      {[] { return std::make_unique<DeleteRfidTagCommand>("0badcafe"); }, nullptr},
      {[] { return std::make_unique<SetConfigCommand>("NOPE", "x", 1); }, nullptr},
      {[] { return std::make_unique<GetSetupDataCommand>("log"); }, nullptr},
  };
  const Json got = in_child([&] {
    Json outcomes = Json::array();
    for (const Case& c : cases) {
      try {
        outcomes.push_back({{"data", _api->call(*c.command())}});
      } catch (const ApiRefusal& e) {
        outcomes.push_back({{"error", e.what()}, {"refused", e.error_map()}});
      } catch (const ApiException& e) {
        outcomes.push_back({{"error", e.what()}});
      }
    }
    return outcomes;
  });
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(got[i].contains("error")) << "case " << i << ": " << got[i];
    EXPECT_TRUE(got[i]["error"].get<std::string>().starts_with("Command processing failed: "))
        << got[i];
    EXPECT_EQ(got[i].value("refused", Json()), cases[i].refused) << "case " << i;
  }
  EXPECT_FALSE(rfid::RfidHandler::instance().reg_mode_enabled());
}

TEST_F(ChargeboxApiTest, AutocalibrationIsHandedToTheReaderThreadAndTheCallReturnsAtOnce) {
  rfid::RfidHandler& reader = rfid::RfidHandler::instance();
  reader._run_requested_calibration(nullptr);  // nothing left pending by an earlier test
  ASSERT_FALSE(reader.calibration_requested());
  const int gain_before = reader.reader().antenna_gain();
  EXPECT_EQ(in_child([&] { return outcome(*_api, AutocalibrateRFIDReader()); }), data(nullptr));
  EXPECT_TRUE(reader.calibration_requested());  // waits for the reader thread's next pass
  EXPECT_FALSE(reader.is_auto_calibrating());
  EXPECT_EQ(reader.reader().antenna_gain(), gain_before);  // nothing ran on the worker
}

TEST_F(ChargeboxApiTest, RegistrationWindowOpensOnceAndAnEmptyNameIsRefused) {
  rfid::RfidHandler& reader = rfid::RfidHandler::instance();
  const Json got = in_child([&] {
    redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    Json outcomes = Json::array();
    outcomes.push_back(outcome(*_api, RegisterRfidCommand("")));
    outcomes.push_back(ri.hget("rfid:reg_mode", "tag"));
    outcomes.push_back(outcome(*_api, RegisterRfidCommand("Office card")));
    outcomes.push_back(outcome(*_api, RegisterRfidCommand("Other card")));
    outcomes.push_back(ri.hget("rfid:reg_mode", "tag"));
    return outcomes;
  });
  reader._reset_reg_mode();
  reader.stop_listeners();  // the window's wait for a card
  ASSERT_EQ(got.size(), 5U) << got;
  EXPECT_EQ(got[0], failed("Enter a name for the card."));
  EXPECT_TRUE(got[1].is_null());  // no window opened
  EXPECT_EQ(got[2], data(nullptr));
  EXPECT_EQ(got[3], data(nullptr));
  EXPECT_EQ(got[4], "Office card");  // the second request only extended the open window
}

TEST_F(ChargeboxApiTest, RecordsCrossAsTheirJsonTextsWithTheResponseAppended) {
  start(ApiConfig{.max_worker_threads = 1});  // answers in arrival order
  redis_utils::PubSub requests = _volatile->subscribe_to_channel("evse_command_req");
  const Json sent =
      in_child([&] { return outcome(*_api, GetConfigCommand("NETWORK", "user_id")); });
  EXPECT_EQ(sent, data("admin"));
  const std::optional<redis_utils::Message> request = next_message(requests);
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::regex_match(
      request->data,
      std::regex(R"(\{"class": "GetConfigCommand", "uuid": "[0-9a-f]{8}(-[0-9a-f]{4}){3}-)"
                 R"([0-9a-f]{12}", "timestamp": [0-9]+\.[0-9]+(e[-+][0-9]+)?, "kwargs": )"
                 R"(\{"section": "NETWORK", "pty": "user_id", "conn_id": null\}\})")))
      << request->data;

  const std::string uuid = toolbox::new_uuid4();
  const std::string stamp = R"("timestamp": [0-9]+\.[0-9]+(e[-+][0-9]+)?)";
  struct Case {
    std::string request;
    std::string answer;  // a pattern
  };
  const Case cases[] = {
      {R"({"class": "GetConfigCommand", "uuid": ")" + uuid +
           R"(", "timestamp": 12.5, "kwargs": {"section": "NETWORK", "pty": "user_id", "conn_id": null}})",
       R"(\{"class": "GetConfigCommand", "uuid": ")" + uuid +
           R"(", "timestamp": 12.5, "kwargs": \{"section": "NETWORK", "pty": "user_id", "conn_id": null\}, )"
           R"("response": \{"error": null, )" +
           stamp + R"(, "data": "admin"\}\})"},
      // A refusal of the input carries its error map after "data".
      {R"({"class": "SetConfigCommand", "uuid": ")" + uuid +
           R"(", "kwargs": {"section": "BASIC", "pty": "language", "value": 11}})",
       R"(\{"class": "SetConfigCommand", "uuid": ")" + uuid +
           R"(", "kwargs": \{"section": "BASIC", "pty": "language", "value": 11\}, )"
           R"("response": \{"error": "\{'language': \['Must be greater than or equal to 0 and )"
           R"(less than or equal to 10.'\]\}", )" +
           stamp +
           R"(, "data": null, "refused": \{"language": \["Must be greater than or equal to 0 )"
           R"(and less than or equal to 10."\]\}\}\})"},
      // A "response" of the request is replaced where it stands; other members are kept.
      {R"({"response": 1, "class": "GetSetupDataCommand", "uuid": ")" + uuid +
           R"(", "extra": [1], "kwargs": {"get_keyword": "log"}})",
       R"(\{"response": \{"error": "Unknown UI field key: log", )" + stamp +
           R"(, "data": null\}, "class": "GetSetupDataCommand", "uuid": ")" + uuid +
           R"(", "extra": \[1\], "kwargs": \{"get_keyword": "log"\}\})"},
  };
  for (const Case& c : cases) {
    const auto answers = answers_to(c.request, uuid);
    ASSERT_EQ(answers.size(), 1U) << c.request;
    EXPECT_TRUE(std::regex_match(answers[0], std::regex(c.answer))) << answers[0];
  }
}

TEST_F(ChargeboxApiTest, BadRequestsAreDroppedOrRefusedAndChangeNothing) {
  start(ApiConfig{.max_worker_threads = 1});  // answers in arrival order
  const std::string uuid = toolbox::new_uuid4();
  const std::string valid = R"("kwargs": {"section": "BASIC", "pty": "ocpp", "value": 1})";
  const auto set_config = [&](const std::string& rest) {
    return R"({"class": "SetConfigCommand", "uuid": ")" + uuid + "\"" + rest + "}";
  };
  struct Case {
    std::string request;
    std::string tag;    // the response channel's uuid part
    std::string error;  // "" for no answer at all
  };
  const Case cases[] = {
      {"not json {", uuid, ""},
      {R"(["SetConfigCommand", 1])", uuid, ""},
      {R"({"class": "SetConfigCommand", )" + valid + "}", uuid, ""},
      {R"({"class": "SetConfigCommand", "uuid": "1234", )" + valid + "}", "1234", ""},
      {R"({"class": "SetConfigCommand", "uuid": 5, )" + valid + "}", "5", ""},
      {R"({"class": "SetConfigCommand", "uuid": ")" + toolbox::upper(uuid) + "\", " + valid + "}",
       toolbox::upper(uuid), ""},
      {R"({"class": "NoSuchCommand", "uuid": ")" + uuid + "\", " + valid + "}", uuid, ""},
      {R"({"class": ["SetConfigCommand"], "uuid": ")" + uuid + "\", " + valid + "}", uuid, ""},
      {set_config(""), uuid, "SetConfigCommand: argument 'section' is missing"},
      {set_config(R"(, "kwargs": null)"), uuid, "SetConfigCommand: 'kwargs' must be an object"},
      {set_config(
           R"(, "kwargs": {"section": "BASIC", "pty": "ocpp", "value": 1, "connector_id": 0})"),
       uuid, "SetConfigCommand: unexpected argument 'connector_id'"},
      {set_config(R"(, "kwargs": {"section": "BASIC", "pty": "ocpp"})"), uuid,
       "SetConfigCommand: argument 'value' is missing"},
      {set_config(R"(, "kwargs": {"section": "BASIC", "pty": ["ocpp"], "value": 1})"), uuid,
       "SetConfigCommand: argument 'pty' must be a text"},
      {set_config(R"(, "kwargs": {"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": 3})"),
       uuid,
       "SetConfigCommand: argument 'conn_id' must be a connector id of the station (0 to 0) or "
       "null"},
      {set_config(R"(, "kwargs": {"section": "BASIC", "pty": "ocpp", "value": "x"})"), uuid,
       "{'ocpp': ['Not a valid integer.']}"},
      {R"({"class": "SetWpaConfigCommand", "uuid": ")" + uuid +
           R"(", "kwargs": {"ssid": "x", "password": 12345678}})",
       uuid, "SetWpaConfigCommand: argument 'password' must be a text"},
      {R"({"class": "SetIfaceStaticCfgCommand", "uuid": ")" + uuid +
           R"(", "kwargs": {"iface_type": 3, "static_cfg": "{\"static_mode\": 1}"}})",
       uuid,
       "{'wifi_static': {'static_mode': ['Not a valid string.'], 'static_ip': ['Missing data for "
       "required field.'], 'gateway': ['Missing data for required field.'], 'mask': ['Missing data "
       "for required field.'], 'dns_1': ['Missing data for required field.'], 'dns_2': ['Missing "
       "data for required field.']}}"},
      {R"({"class": "SetIfaceStaticCfgCommand", "uuid": ")" + uuid +
           R"(", "kwargs": {"iface_type": "3", "static_cfg": {}}})",
       uuid, "SetIfaceStaticCfgCommand: argument 'iface_type' must be an integer"},
  };
  const Json wired_before = cfg("BASIC", "wifi_static");
  for (const Case& c : cases) {
    const auto answers = answers_to(c.request, c.tag);
    if (c.error.empty()) {
      EXPECT_TRUE(answers.empty()) << c.request;
      continue;
    }
    ASSERT_EQ(answers.size(), 1U) << c.request;
    const Json answer = toolbox::parse_json(answers[0]);
    EXPECT_EQ(answer["response"]["error"], c.error) << c.request;
    EXPECT_TRUE(answer["response"]["data"].is_null());
  }
  EXPECT_EQ(cfg("BASIC", "ocpp"), 0);
  EXPECT_EQ(cfg("NETWORK", "ssid"), "");
  EXPECT_EQ(cfg("BASIC", "wifi_static"), wired_before);
}

TEST_F(ChargeboxApiTest, CallerSideRefusalsAndTheTimeOut) {
  start(ApiConfig{.req_timeout = 0.3});
  const Json got = in_child([&] {
    Json outcomes = Json::array();
    ChargeboxApi never_initialised;
    outcomes.push_back(outcome(never_initialised, GetConfigCommand("NETWORK", "user_id")));
    outcomes.push_back(outcome(*_api, NotInSupervisor()));
    _api->register_command<NotInSupervisor>();  // here only: the listener never answers it
    outcomes.push_back(outcome(*_api, NotInSupervisor()));
    return outcomes;
  });
  ASSERT_EQ(got.size(), 3U) << got;
  EXPECT_EQ(got[0], Json({{"error", "API not initialized. Call initialize() first."}}));
  EXPECT_EQ(got[1], Json({{"error", "Command NotInSupervisor not registered"}}));
  EXPECT_TRUE(std::regex_match(got[2]["error"].get<std::string>(),
                               std::regex("Command processing failed: Request "
                                          "[0-9a-f-]{36} timed out after 0.3s")))
      << got[2];
}

TEST_F(ChargeboxApiTest, TwoCallsAtOnceEachGetTheirOwnAnswer) {
  const Json got = in_child([&] {
    Json first = Json::array();
    Json second = Json::array();
    std::thread other([&] {
      for (int i = 0; i < 20; ++i) {
        second.push_back(outcome(*_api, GetStaticCfgCommand("INTERNAL", "rfid_fb")));
      }
    });
    for (int i = 0; i < 20; ++i) {
      first.push_back(outcome(*_api, GetConfigCommand("NETWORK", "user_id")));
    }
    other.join();
    return Json{first, second};
  });
  ASSERT_EQ(got.size(), 2U) << got;
  for (const Json& answer : got[0]) {
    EXPECT_EQ(answer, data("admin"));
  }
  for (const Json& answer : got[1]) {
    EXPECT_EQ(answer, data(1));
  }
}

TEST_F(ChargeboxApiTest, LateAnswerIsLostAndTheNextCallGetsItsOwn) {
  start(ApiConfig{.req_timeout = 0.3});
  _api->register_command<SlowCommand>();
  const Json got = in_child([&] {
    Json outcomes = Json::array();
    outcomes.push_back(outcome(*_api, SlowCommand()));
    redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    ri.rpush("api_test:release", {1});
    outcomes.push_back(outcome(*_api, GetConfigCommand("NETWORK", "user_id")));
    return outcomes;
  });
  ASSERT_EQ(got.size(), 2U) << got;
  EXPECT_NE(got[0]["error"].get<std::string>().find("timed out after 0.3s"), std::string::npos);
  EXPECT_EQ(got[1], data("admin"));
}

TEST_F(ChargeboxApiTest, ShutdownLetsRunningCommandsAnswerAndStopsTheListener) {
  dcf::testing::LogCapture log("ChargeboxApi");
  _api->register_command<SlowCommand>();
  const std::string uuid = toolbox::new_uuid4();
  redis_utils::PubSub sub = _volatile->subscribe_to_channel("evse_command_res:" + uuid);
  _volatile->publish("evse_command_req", Json{{"class", "SlowCommand"}, {"uuid", uuid}});
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return _volatile->get("api_test:running", {.silent = true}) == true; }));
  auto stopped = std::async(std::launch::async, [&] { _api->shutdown(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  _volatile->rpush("api_test:release", {1});
  const std::optional<redis_utils::Message> answer = next_message(sub);
  ASSERT_TRUE(answer);
  EXPECT_EQ(toolbox::parse_json(answer->data)["response"]["data"], "late");
  stopped.get();
  EXPECT_TRUE(log.contains(log::INFO, "Command listener stopped"));
  EXPECT_TRUE(wait_for_subscribers("evse_command_req", 0));
  _api->shutdown();  // a second one returns at once
}

TEST_F(ChargeboxApiTest, ListenerSubscribesAgainAfterALostConnection) {
  dcf::testing::LogCapture log("ChargeboxApi");
  dcf::testing::RedisPair::get().volatile_server().command({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return log.contains(log::INFO, "Listening for commands on channel: evse_command_req");
  }));
  const Json got = in_child([&] { return outcome(*_api, GetConfigCommand("NETWORK", "user_id")); });
  EXPECT_EQ(got, data("admin"));
}

TEST(ChargeboxApiRegistry, ProjectCommandsFirstThenTheSharedOnesEachOnce) {
  testing::fresh_station_store();
  dcf::testing::LogCapture log("ChargeboxApi");
  ChargeboxApi api;
  morlan::api::register_project_api_commands(api);
  register_shared_api_commands(api);
  register_shared_api_commands(api);
  const std::vector<std::string> expected = {
      "GetSetupDataCommand",      "SetOcppSettingCommand", "RegisterRfidCommand",
      "AddRfidTagCommand",        "DeleteRfidTagCommand",  "AutocalibrateRFIDReader",
      "SetWpaConfigCommand",      "SetMobileApnCommand",   "GetStaticCfgCommand",
      "SetIfaceStaticCfgCommand", "GetConfigCommand",      "SetConfigCommand"};
  EXPECT_EQ(api.list_api_methods(), expected);
  EXPECT_TRUE(
      log.contains(log::WARNING, "Command GetConfigCommand is already registered. Ignoring."));
  EXPECT_TRUE(log.contains(log::INFO, "Command SetConfigCommand registered."));
}

}  // namespace
}  // namespace dcf::api
