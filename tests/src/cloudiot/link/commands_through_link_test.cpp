// The station's commands through the cloud link and the hub simulator.
#include "rfid/handler.hpp"
#include "src/cloudiot/direct_methods/add_direct_methods.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/hostile_values.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::cloudiot::testing::DEVICES;

// The command world's store and the link's hub, in one test.
class StoreOnly : public CommandTest {
 public:
  using CommandTest::SetUp;
  using CommandTest::stored_setting;

 private:
  void TestBody() override {}
};

class CommandsThroughLink : public dcf::cloudiot::testing::LinkTest {
 protected:
  static void SetUpTestSuite() {
    dcf::cloudiot::testing::LinkWorld::get();
    add_direct_methods();
  }
  void SetUp() override {
    store.SetUp();
    connect_all();
  }
  Json call(const std::string& device, const std::string& payload) {
    return hub.call(device, "runcommand", payload, 5);
  }
  StoreOnly store;
};

TEST_F(CommandsThroughLink, CommandsReachTheirHandlersAndMisspellingsDoNot) {
  dcf::testing::LogCapture resume_log("ResumeChargeMethodHandler");
  const Json ok = Json{{"status", 200}, {"payload", "OK"}};
  EXPECT_EQ(call(DEVICES[1], R"({"method": "pausecharge"})"), ok);
  EXPECT_EQ(store.stored_setting("BASIC", "pause", 1), "1");
  EXPECT_EQ(call(DEVICES[1], R"({"method": "startcharge", "any": [1]})"), ok);
  EXPECT_EQ(store.stored_setting("BASIC", "pause", 1), "0");
  EXPECT_TRUE(resume_log.contains(log::INFO, "payload: {'any': [1]}, connector_id: 1"));
  EXPECT_EQ(call(DEVICES[0], R"({"method": "lockcharge"})"),
            (Json{{"status", 200}, {"payload", "OK."}}));
  EXPECT_EQ(store.stored_setting("BASIC", "locked", 0), "1");

  const Json unknown = Json{
      {"status", 400}, {"payload", Json::parse(R"({"result": false, "data": "unknown method"})")}};
  for (const char* name :
       {"statistics", "evccid_whitelist_get", "evccid_whitelist_set", "evccid_whitelist_remove",
        "Reboot", "GETRFID", "StartCharge", " startcharge"}) {
    EXPECT_EQ(call(DEVICES[0], Json{{"method", name}}.dump()), unknown) << name;
  }
  // Only the one "startcharge" above reached the resume handler.
  int resumes = 0;
  for (const std::string& line : resume_log.messages()) {
    resumes += line.rfind("payload: ", 0) == 0;
  }
  EXPECT_EQ(resumes, 1);
}

// The values refused at every other entry are refused here with the same rule's text, and
// nothing is stored; a number no 64-bit integer holds is refused by the link itself.
TEST_F(CommandsThroughLink, HostileValuesAreRefusedAsAtEveryOtherEntry) {
  namespace hostile = dcf::testing::hostile;
  auto& store = config::ConfigHandler::instance();
  store.set_config("NETWORK", "ssh_toggleable", 1);
  dcf::testing::LogCapture system_log("System");
  const Json wired = store.get_config("BASIC", "wifi_static");
  const Json power = store.get_config("BASIC", "power", 0);
  struct Sent {
    std::string why;
    std::string payload;
    const char* refusal;
  };
  std::vector<Sent> sent;
  for (const hostile::Value& name : hostile::card_names()) {
    sent.push_back(
        {std::string("addfullrfid: ") + name.why,
         Json{{"method", "addfullrfid"}, {"tag", name.text}, {"rfid", "0a1b2c3d"}}.dump(),
         name.refusal});
    // The three commands read the name alike; a long one takes the hub's link seconds to carry,
    // so it goes through one of them.
    if (name.text.size() > 1000) {
      continue;
    }
    sent.push_back({std::string("updaterfid: ") + name.why,
                    Json{{"method", "updaterfid"}, {"tag", name.text}, {"rfid", "0a1b2c3d"}}.dump(),
                    name.refusal});
    sent.push_back({std::string("setrfid: ") + name.why,
                    Json{{"method", "setrfid"}, {"tag", name.text}}.dump(), name.refusal});
  }
  for (const hostile::Value& settings : hostile::static_settings()) {
    sent.push_back({std::string("wired: ") + settings.why,
                    R"({"method": "changeproperty", "property": "wifi_static", "value": )" +
                        settings.text + "}",
                    settings.refusal});
  }
  for (const hostile::Value& number : hostile::numbers()) {
    sent.push_back({std::string("tunnel: ") + number.why,
                    R"({"method": "enable_autossh", "minutes": )" + number.text + "}",
                    number.refusal});
    sent.push_back(
        {std::string("power: ") + number.why,
         R"({"method": "changeproperty", "property": "power", "value": )" + number.text + "}",
         number.refusal});
  }
  for (const Sent& c : sent) {
    const Json answer = call(DEVICES[0], c.payload);
    EXPECT_EQ(answer.value("status", 0), 400) << c.why << ": " << answer;
    if (c.refusal != nullptr) {
      EXPECT_TRUE(hostile::mentions(answer, c.refusal)) << c.why << ": " << answer;
    }
  }
  EXPECT_TRUE(rfid::RfidHandler::instance().get_registered_tags().empty());
  EXPECT_FALSE(rfid::RfidHandler::instance().reg_mode_enabled());
  EXPECT_EQ(store.get_config("BASIC", "wifi_static"), wired);
  EXPECT_EQ(store.get_config("BASIC", "power", 0), power);
  EXPECT_TRUE(system_log.messages().empty());  // no time limit set for the tunnel
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
