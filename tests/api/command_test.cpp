// The command base, the checks of a request's arguments and the set-up data of a tab.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/command.hpp"
#include "api/command_registry.hpp"
#include "log/logger.hpp"
#include "src/api/command_registry.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::api {
namespace {

// A command whose work is given by the test.
class Scripted final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "Scripted";
  static constexpr std::array<Param, 0> PARAMS{};
  explicit Scripted(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}
  Scripted(Json kwargs, std::function<Json()> work)
      : ApiCommand(NAME, std::move(kwargs)), _work(std::move(work)) {}

 protected:
  Json _do() override { return _work(); }

 private:
  std::function<Json()> _work = [] { return Json(nullptr); };
};

TEST(ApiCommand, AccessorsGiveNullForAbsentAndNullKeys) {
  const Scripted bare(Json::object(), nullptr);
  EXPECT_EQ(bare.kwargs(), Json::object());
  EXPECT_TRUE(bare.connector_id().is_null());
  EXPECT_TRUE(bare.get_keyword().is_null());
  const Scripted nulls({{"connector_id", nullptr}, {"get_keyword", nullptr}}, nullptr);
  EXPECT_TRUE(nulls.connector_id().is_null());
  EXPECT_TRUE(nulls.get_keyword().is_null());
  const Scripted set({{"connector_id", 0}, {"get_keyword", "live"}}, nullptr);
  EXPECT_EQ(set.connector_id(), 0);
  EXPECT_EQ(set.get_keyword(), "live");
}

TEST(ApiCommand, DoReturnsTheResultUnchangedAndPassesFailuresOnAfterOneLine) {
  for (const Json& result : {Json(nullptr), Json::object(), Json(0), Json{{"a", {1, 2}}}}) {
    Scripted command(Json::object(), [&] { return result; });
    EXPECT_EQ(command.do_(), result);
  }
  dcf::testing::LogCapture log("Scripted");
  Scripted failing(Json::object(), []() -> Json { throw dcf::KeyError("tag"); });
  EXPECT_THROW(
      {
        try {
          failing.do_();
        } catch (const dcf::KeyError& e) {
          EXPECT_EQ(e.key(), "tag");
          throw;
        }
      },
      dcf::KeyError);
  int errors = 0;
  for (const auto& line : log.lines()) {
    if (line.level == log::ERROR) {
      ++errors;
      EXPECT_EQ(line.message.rfind("Unexpected exception: 'tag'", 0), 0U) << line.message;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(log.contains(log::DEBUG, "Executing command ..."));
}

TEST(ApiCommand, TextNamesTheClassAndInstanceButNoArgument) {
  const SetWpaConfigCommand one("home-net", "s3cret-phrase");
  const SetWpaConfigCommand two("home-net", "s3cret-phrase");
  EXPECT_EQ(one.text().rfind("<SetWpaConfigCommand object at 0x", 0), 0U) << one.text();
  EXPECT_NE(one.text(), two.text());
  EXPECT_EQ(one.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(one.text().find("home-net"), std::string::npos);
}

TEST(ApiCommand, RebuiltFromItsMapEqualsTheOriginal) {
  testing::fresh_station_store();
  const GetConfigCommand sent("NETWORK", "user_id");
  EXPECT_EQ(toolbox::dump_json(sent.kwargs()),
            R"({"section": "NETWORK", "pty": "user_id", "conn_id": null})");
  const auto rebuilt = command_class<GetConfigCommand>().build(&sent.kwargs());
  EXPECT_EQ(rebuilt->kwargs(), sent.kwargs());
  EXPECT_EQ(rebuilt->class_name(), "GetConfigCommand");
  const SetIfaceStaticCfgCommand iface(3, "{}");
  EXPECT_EQ(toolbox::dump_json(iface.kwargs()), R"({"iface_type": 3, "static_cfg": "{}"})");
  const morlan::api::GetSetupDataCommand setup("home");
  EXPECT_EQ(toolbox::dump_json(setup.kwargs()), R"({"get_keyword": "home", "connector_id": null})");
}

TEST(CheckKwargs, RefusesEverythingButExactlyTheParametersOfTheirKinds) {
  testing::fresh_station_store();  // one connector
  const auto& params = SetConfigCommand::PARAMS;
  struct Case {
    const char* kwargs;  // JSON text; "" for none given
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1})",
       R"({"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": null})"},
      {R"({"conn_id": 0, "value": null, "pty": "p", "section": "S"})",
       R"({"section": "S", "pty": "p", "value": null, "conn_id": 0})"},
      {"", "SetConfigCommand: argument 'section' is missing"},
      {"null", "SetConfigCommand: 'kwargs' must be an object"},
      {R"(["BASIC", "ocpp", 1])", "SetConfigCommand: 'kwargs' must be an object"},
      {R"({"section": "BASIC", "pty": "ocpp"})", "SetConfigCommand: argument 'value' is missing"},
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1, "connector_id": 0})",
       "SetConfigCommand: unexpected argument 'connector_id'"},
      {R"({"section": 5, "pty": "ocpp", "value": 1})",
       "SetConfigCommand: argument 'section' must be a text"},
      {R"({"section": "BASIC", "pty": null, "value": 1})",
       "SetConfigCommand: argument 'pty' must be a text"},
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": "0"})",
       "SetConfigCommand: argument 'conn_id' must be a connector id of the station (0 to 0) or "
       "null"},
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": 1})",
       "SetConfigCommand: argument 'conn_id' must be a connector id of the station (0 to 0) or "
       "null"},
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": -1})",
       "SetConfigCommand: argument 'conn_id' must be a connector id of the station (0 to 0) or "
       "null"},
      {R"({"section": "BASIC", "pty": "ocpp", "value": 1, "conn_id": 0.0})",
       "SetConfigCommand: argument 'conn_id' must be a connector id of the station (0 to 0) or "
       "null"},
  };
  for (const Case& c : cases) {
    const std::string text = c.kwargs;
    const Json kwargs = text.empty() ? Json() : toolbox::parse_json(text);
    std::string got;
    try {
      got = toolbox::dump_json(
          check_kwargs("SetConfigCommand", text.empty() ? nullptr : &kwargs, params));
    } catch (const dcf::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome) << c.kwargs;
  }
  const Json iface = {{"iface_type", "3"}, {"static_cfg", "{}"}};
  EXPECT_THROW(check_kwargs("SetIfaceStaticCfgCommand", &iface, SetIfaceStaticCfgCommand::PARAMS),
               dcf::TypeError);
}

TEST(SetupData, ValuesOfOneTabPerConnectorForLive) {
  using webserver::BaseHTMLElement;
  using webserver::ConnectorFieldGetter;
  using webserver::FieldGetter;
  const morlan::ui_resources::UiFields tabs = {
      {"home",
       {BaseHTMLElement{.id = "serial", .getter = FieldGetter([] { return Json("DCF-1"); })},
        webserver::ButtonField{{.id = "reboot_button"}, {.js_func = "reboot()"}},
        BaseHTMLElement{.id = "uptime",
                        .getter = FieldGetter([]() -> Json { throw dcf::ValueError("no clock"); })},
        webserver::LabelField{{.id = "power", .getter = FieldGetter([] { return Json(40.5); })}}}},
      {"live",
       {BaseHTMLElement{.id = "state", .getter = ConnectorFieldGetter([](std::optional<int> id) {
                                         return Json("state of " + std::to_string(id.value_or(-1)));
                                       })}}},
      {"ocpp", {}},
  };
  const auto outcome = [&](const std::string& key, std::optional<int> id) {
    try {
      return toolbox::dump_json(morlan::api::setup_data(tabs, key, id));
    } catch (const ApiException& e) {
      return std::string(e.what());
    }
  };
  const std::string home = R"({"serial": "DCF-1", "uptime": "Error: no clock", "power": 40.5})";
  EXPECT_EQ(outcome("home", std::nullopt), home);
  EXPECT_EQ(outcome("home", 0), home);
  EXPECT_EQ(outcome("live", 0), R"({"state": "state of 0"})");
  EXPECT_EQ(outcome("live", std::nullopt), "connector_id required for 'live'");
  for (const char* key : {"log", "Home", "ocpp", ""}) {
    EXPECT_EQ(outcome(key, std::nullopt), std::string("Unknown UI field key: ") + key);
  }
}

}  // namespace
}  // namespace dcf::api
