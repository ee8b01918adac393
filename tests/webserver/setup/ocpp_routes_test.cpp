// The OCPP tab's routes over real HTTP: the refusals, and the writes in their order into the
// station's real settings (BASIC ocpp and the OCPP client's keys on the Redis pair) with the
// restart that a new address or identity needs while OCPP runs, done by the supervisor's side.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "config/schema/validation_error.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "src/api/ocpp_setting_command.hpp"
#include "src/config/external_pty_hooks/external_pty_hooks.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/webserver/setup/tab_routes.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::HttpReply;
using testing::refused;
using toolbox::Json;

constexpr const char* kGeneral = "/api/setup/ocpp/general";
constexpr const char* kFreemode = "/api/setup/ocpp/freemode";

// Stands in for the station's SetOcppSettingCommand: the write of the identity fails.
class FailingIdentityWrite final : public dcf::api::ApiCommand {
 public:
  static constexpr std::string_view NAME = api::SetOcppSettingCommand::NAME;
  static constexpr auto PARAMS = api::SetOcppSettingCommand::PARAMS;
  explicit FailingIdentityWrite(dcf::api::Kwargs kwargs)
      : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override {
    if (kwargs().at("name") == "ocpp_id") {
      throw dcf::RuntimeError("the identity cannot be stored");
    }
    api::write_ocpp_setting(kwargs().at("name"), kwargs().at("value"));
    return nullptr;
  }
};

// The supervisor's external property interface with its change hook, as the station starts it.
void install_property_hooks() {
  const auto& pair = dcf::testing::RedisPair::get();
  timer::TimerHandler::configure(pair.persistent_socket());
  dcf::config::ExternalPropertyInterface::set_volatile_socket(pair.volatile_socket());
  (void)config::ExternalPropertyHooks::install();
}

class OcppRoutes : public testing::TabRoutes {
 protected:
  void SetUp() override {
    testing::TabRoutes::SetUp();
    if (ready()) {
      restart_supervisor(install_property_hooks);
    }
  }

  // The OCPP client's key as stored, none when absent.
  static std::optional<std::string> key(const char* name) {
    return ocpp16::OCPPConfigHandler::instance().get_ocpp_configuration_text(name);
  }
  static Json ocpp_switch() {
    return dcf::config::ConfigHandler::instance().get_config("BASIC", "ocpp");
  }
  // The names and values of the settings sent, in order.
  std::vector<std::string> sent_settings() {
    std::vector<std::string> sent;
    for (const Json& kwargs : sent_kwargs("SetOcppSettingCommand")) {
      sent.push_back(kwargs.at("name").get<std::string>() + "=" +
                     kwargs.at("value").get<std::string>());
    }
    return sent;
  }
};

TEST_F(OcppRoutes, RefusedBodiesAnswerTheSchemaMessagesAndSendNothing) {
  const Json required_tag =
      refused({{"ocpp_freemode_rfid", "Enter the ID tag that charges run under in free mode."}});
  const Json wrong_address =
      refused({{"ocpp_addr",
                "Not a central system address: ws://host[:port]/path or wss://host[:port]/path."}});
  const struct {
    const char* target;
    const char* body;
    Json reply;
  } table[] = {
      {kGeneral, R"({"ocpp": 2, "ocpp_addr": "", "ocpp_id": ""})",
       refused({{"ocpp", "Must be one of: 0, 1."}})},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": ""})",
       refused({{"ocpp_id", "Missing data for required field."}})},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "", "ocpp_id": "", "ocpp_port": 80})",
       refused({{"ocpp_port", "Unknown field."}})},
      {kGeneral, R"({"ocpp": true, "ocpp_addr": 5, "ocpp_id": null})",
       refused({{"ocpp", "Not a valid integer."},
                {"ocpp_addr", "Not a valid string."},
                {"ocpp_id", "Field may not be null."}})},
      {kGeneral, "[]", refused({{"_schema", "Invalid input type."}})},
      // Only an address the OCPP client can open; none only while OCPP is off.
      {kGeneral, R"({"ocpp": 0, "ocpp_addr": "not a url", "ocpp_id": "CP 1"})", wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "", "ocpp_id": "CP 1"})", wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "http://cs.test/ocpp", "ocpp_id": "CP 1"})",
       wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "ws://", "ocpp_id": "CP 1"})", wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "wss://:9000/ocpp", "ocpp_id": "CP 1"})",
       wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "ws://cs.test:port/ocpp", "ocpp_id": "CP 1"})",
       wrong_address},
      {kGeneral, R"({"ocpp": 1, "ocpp_addr": "wss://user:secret@cs.test/ocpp", "ocpp_id": "CP 1"})",
       wrong_address},
      {kFreemode, R"({"ocpp_freemode": 1, "ocpp_freemode_rfid": ""})", required_tag},
      {kFreemode, R"({"ocpp_freemode": 1})", required_tag},
      // The tag rule runs only once every field passed.
      {kFreemode, R"({"ocpp_freemode": 5})", refused({{"ocpp_freemode", "Must be one of: 0, 1."}})},
      {kFreemode, R"({"ocpp_freemode": 1, "other": 1})", refused({{"other", "Unknown field."}})},
      {kFreemode, R"({"ocpp_freemode": 1, "ocpp_freemode_rfid": 7})",
       refused({{"ocpp_freemode_rfid", "Not a valid string."}})},
  };
  for (const auto& c : table) {
    const HttpReply reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(toolbox::dump_json(body(reply)), toolbox::dump_json(c.reply)) << c.body;
    EXPECT_TRUE(sent_settings().empty()) << c.body;
  }
  EXPECT_FALSE(key("URL"));  // nothing reached the key store
  EXPECT_EQ(browser.get(kGeneral).status, 405);
}

TEST_F(OcppRoutes, SettingsAreWrittenInOrderAndOnlyChangesAskForTheReboot) {
  // The general save answers whether it restarts the station.
  const auto general_ok = [](bool restart) {
    return Json{{"msg", "General OCPP settings changed successfully!"}, {"restart", restart}};
  };
  const Json freemode_ok = {{"msg", "Freemode OCPP settings successfully changed!"}};
  const std::string general =
      R"({"ocpp": 1, "ocpp_addr": "ws://cs.test:9000/ocpp", "ocpp_id": "CP 7"})";
  clear_reboot_requests();
  HttpReply reply = post(kGeneral, general);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body(reply), general_ok(true));
  EXPECT_EQ(sent_settings(), (std::vector<std::string>{"ocpp_addr=ws://cs.test:9000/ocpp",
                                                       "ocpp_id=CP 7", "ocpp=1"}));
  EXPECT_EQ(key("URL"), "ws://cs.test:9000/ocpp");
  EXPECT_EQ(key("ID"), "CP 7");
  EXPECT_EQ(ocpp_switch(), 1);
  Json requests = reboot_requests();
  ASSERT_TRUE(requests.contains("no_skip_check")) << requests.dump();
  EXPECT_EQ(requests.at("no_skip_check").at("reason"), "ocpp_conf");

  // Saved again unchanged: the same three commands, no write and no reboot.
  clear_reboot_requests();
  reply = post(kGeneral, general);
  EXPECT_EQ(body(reply), general_ok(false));
  EXPECT_EQ(sent_settings().size(), 3U);
  EXPECT_TRUE(reboot_requests().empty()) << reboot_requests().dump();

  // Empty texts are valid, and so is free mode with a tag of one blank.
  reply = post(kGeneral, R"({"ocpp": 0, "ocpp_addr": "", "ocpp_id": ""})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(sent_settings(), (std::vector<std::string>{"ocpp_addr=", "ocpp_id=", "ocpp=0"}));
  EXPECT_EQ(key("URL"), "");
  EXPECT_EQ(ocpp_switch(), 0);
  reply = post(kFreemode, R"({"ocpp_freemode": 1, "ocpp_freemode_rfid": " "})");
  EXPECT_EQ(body(reply), freemode_ok);
  EXPECT_EQ(sent_settings(),
            (std::vector<std::string>{"ocpp_freemode=true", "ocpp_freemode_rfid_0= "}));
  EXPECT_EQ(key("OcppFreeMode"), "true");
  EXPECT_EQ(key("OcppFreeModeConnector1"), " ");
  // Free mode off without a tag leaves the tag; with the empty tag it is written.
  reply = post(kFreemode, R"({"ocpp_freemode": 0})");
  EXPECT_EQ(body(reply), freemode_ok);
  EXPECT_EQ(sent_settings(), (std::vector<std::string>{"ocpp_freemode=false"}));
  EXPECT_EQ(key("OcppFreeMode"), "false");
  EXPECT_EQ(key("OcppFreeModeConnector1"), " ");
  reply = post(kFreemode, R"({"ocpp_freemode": 0, "ocpp_freemode_rfid": ""})");
  EXPECT_EQ(body(reply), freemode_ok);
  EXPECT_EQ(key("OcppFreeModeConnector1"), "");
  EXPECT_EQ(key("OcppFreeModeConnector2"), "");

  // The tab reads back what was saved.
  post(kFreemode, R"({"ocpp_freemode": 1, "ocpp_freemode_rfid": "04A1B2"})");
  post(kGeneral, general);
  sent_commands(0.05);
  const HttpReply read = browser.get("/api/setup/ocpp");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(toolbox::dump_json(body(read)),
            toolbox::dump_json(Json{{"ocpp", 1},
                                    {"ocpp_addr", "ws://cs.test:9000/ocpp"},
                                    {"ocpp_id", "CP 7"},
                                    {"ocpp_freemode", true},
                                    {"ocpp_freemode_rfid", "04A1B2"}}));
  // An address stored in another form (by an older release, or the cloud) reads back as it is.
  ocpp16::OCPPConfigHandler::instance()._set_ocpp_key("URL", "cs.example:9000");
  EXPECT_EQ(body(browser.get("/api/setup/ocpp")).value("ocpp_addr", Json()), "cs.example:9000");
}

// A new address or identity restarts the station only while OCPP runs: the client reads them
// when it starts. While it is off they are stored at once, and the switch's own restart comes
// when OCPP is turned on.
TEST_F(OcppRoutes, AnAddressOrIdentityChangeRestartsOnlyWhileOcppRuns) {
  const struct {
    int running;  // the switch before the save, and in the save
    const char* body;
    bool restarts;
  } cases[] = {
      {0, R"({"ocpp": 0, "ocpp_addr": "ws://a.test/ocpp", "ocpp_id": "CP 1"})", false},
      {0, R"({"ocpp": 0, "ocpp_addr": "ws://a.test/ocpp", "ocpp_id": "CP 2"})", false},
      {0, R"({"ocpp": 1, "ocpp_addr": "ws://b.test/ocpp", "ocpp_id": "CP 2"})", true},
      {1, R"({"ocpp": 1, "ocpp_addr": "ws://b.test/ocpp", "ocpp_id": "CP 3"})", true},
      {1, R"({"ocpp": 1, "ocpp_addr": "wss://[fd00::7]:8443/cs", "ocpp_id": "CP 3"})", true},
      {1, R"({"ocpp": 1, "ocpp_addr": "wss://[fd00::7]:8443/cs", "ocpp_id": "CP 3"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(ocpp_switch(), c.running);
    clear_reboot_requests();
    const HttpReply reply = post(kGeneral, c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json sent = toolbox::parse_json(c.body);
    EXPECT_EQ(key("URL"), sent.at("ocpp_addr").get<std::string>());
    EXPECT_EQ(key("ID"), sent.at("ocpp_id").get<std::string>());
    EXPECT_EQ(reboot_requests().contains("no_skip_check"), c.restarts) << reboot_requests().dump();
    // The answer says so, as the page shows it.
    EXPECT_EQ(body(reply).value("restart", Json()), Json(c.restarts));
  }
}

TEST_F(OcppRoutes, AFailedSecondWriteKeepsTheAddressAndSendsNoSwitch) {
  restart_supervisor(install_property_hooks, [](dcf::api::ChargeboxApi& api) {
    api.register_command<FailingIdentityWrite>();
  });
  const HttpReply reply =
      post(kGeneral, R"({"ocpp": 1, "ocpp_addr": "wss://cs.test/ocpp", "ocpp_id": "CP 8"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body(reply),
            (Json{{"error", "Command processing failed: the identity cannot be stored"}}));
  EXPECT_EQ(sent_settings(),
            (std::vector<std::string>{"ocpp_addr=wss://cs.test/ocpp", "ocpp_id=CP 8"}));
  EXPECT_EQ(key("URL"), "wss://cs.test/ocpp");
  EXPECT_EQ(key("ID"), "");
  EXPECT_EQ(ocpp_switch(), 0);
}

// The write itself, in this process: names outside the tab and values the key rules refuse
// write nothing.
TEST_F(OcppRoutes, TheWriteRefusesOtherNamesAndRefusedValues) {
  for (const char* name : {"ocpp_freemode_rfid_1", "URL", "ocpp_port"}) {
    EXPECT_THROW(api::write_ocpp_setting(name, "x"), dcf::ValueError) << name;
  }
  try {
    api::write_ocpp_setting("ocpp_freemode", "maybe");
    ADD_FAILURE() << "a value the key rules refuse was taken";
  } catch (const dcf::config::schema::ValidationError& e) {
    // A refusal of the setting, for the page to show at its field.
    EXPECT_STREQ(e.what(), "The OCPP settings do not take this value.");
    EXPECT_EQ(
        e.error_map(),
        (Json{{"ocpp_freemode", Json::array({"The OCPP settings do not take this value."})}}));
  }
  EXPECT_EQ(key("OcppFreeMode"), "false");  // filled in, not changed
  EXPECT_EQ(key("OcppFreeModeConnector2"), "");
  EXPECT_TRUE(reboot_requests().empty());
}

}  // namespace
}  // namespace dcf::morlan::webserver
