// The cloud's "endcharge" against the charging process of a connector.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "src/cloudiot/direct_methods/charge_control.hpp"
#include "tests/src/evse/api/evse_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"

namespace dcf::evse {
namespace {

using toolbox::Json;

class EndChargeMethod : public testing::EvseProcessTest {
 protected:
  testing::StoreSocketsSet sockets;
  morlan::cloudiot::EndChargeMethodHandler handler;
};

const Json OK = Json{{"payload", "OK"}, {"status", 200}};

TEST_F(EndChargeMethod, TheProcessStopsItsChargeAndAnyAnswerIsOk) {
  const auto evse = make_evse(1);
  EvseCommandAccess::flags(*evse).charge_started(true);  // a charge in current demand
  const pid_t child = serve(*evse, "T10");
  clear_module_calls();
  EXPECT_EQ(handler.execute(Json::parse(R"({"conn_id": 0, "x": [1]})"), 1), OK);
  EXPECT_EQ(module_calls(), std::vector<std::string>{"stop_ongoing_charge()"});
  EXPECT_EQ(stop(child), 0);

  // Whatever data the process answers with.
  for (const Json& data : {Json("stopped"), Json::parse(R"({"a": [1, 2]})"), Json(false)}) {
    api::testing::ScriptedProcess process(0, api::testing::answering(nullptr, data));
    EXPECT_EQ(handler.execute(Json::object(), 0), OK) << data.dump();
  }
}

TEST_F(EndChargeMethod, NoAnswerOrAnErrorAnswerIsAFailure) {
  const std::regex not_taken(
      "Request [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} not taken: no "
      "charging process listens on connector 0");
  const Json no_process = handler.execute(Json::object(), 0);
  EXPECT_EQ(no_process["status"], 500);
  EXPECT_TRUE(std::regex_match(no_process["payload"].get<std::string>(), not_taken))
      << no_process.dump();

  api::testing::ScriptedProcess process(1,
                                        api::testing::answering("charge not stoppable", nullptr));
  const Json refused = handler.execute(Json::object(), 1);
  EXPECT_EQ(refused["status"], 500);
  EXPECT_NE(refused["payload"].get<std::string>().find("charge not stoppable"), std::string::npos)
      << refused.dump();
}

}  // namespace
}  // namespace dcf::evse
