// The station's commands through the cloud link and the hub simulator.
#include "src/cloudiot/direct_methods/add_direct_methods.hpp"
#include "tests/cloudiot/link/link_world.hpp"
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

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
