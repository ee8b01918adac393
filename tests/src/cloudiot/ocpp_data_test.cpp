// "getocppdata" on the OCPP key store of the Redis pair, and the commands with fixed answers.
#include "src/cloudiot/direct_methods/ocpp_data.hpp"

#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

class OcppData : public CommandTest {};

TEST_F(OcppData, ReadableKeysAsJsonText) {
  GetOCPPDataMethodHandler handler;
  EXPECT_EQ(handler.execute({{"keys", {"URL"}}}, 0),
            Json::parse(R"({"payload": "{}", "status": 200})"));

  // The stored texts as they stand, the write-only key left out.
  world.persistent_ri.hset(ocpp16::OCPPConfigHandler::OCPP_KEYS,
                           {{"HeartbeatInterval", "60"},
                            {"AuthorizationKey", "0011223344556677"},
                            {"URL", "wss://cs.example/ocpp"},
                            {"LocalAuthorizeOffline", "true"}},
                           {.conversion = false});
  const Json answer = handler.execute(Json::object(), 1);
  ASSERT_EQ(answer["status"], 200);
  const std::string text = answer["payload"].get<std::string>();
  EXPECT_EQ(text.find("AuthorizationKey"), std::string::npos);
  const Json keys = toolbox::parse_json(text);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["HeartbeatInterval"], "60");
  EXPECT_EQ(keys["URL"], "wss://cs.example/ocpp");
  EXPECT_EQ(keys["LocalAuthorizeOffline"], "true");
  EXPECT_EQ(toolbox::dump_json(keys), text);  // written by the station's writer
}

TEST_F(OcppData, FixedAnswers) {
  UpdateOCPPDataMethodHandler update;
  GetDynamicControlStatusMethodHandler dynamic;
  GetStadisticsMethodHandler statistics;
  for (const Json& payload : {Json::object(), Json{{"HeartbeatInterval", "5"}, {"URL", "x"}}}) {
    EXPECT_EQ(update.execute(payload, 0), Json::parse(R"({"payload": "OK.", "status": 200})"));
    EXPECT_EQ(dynamic.execute(payload, 1), Json::parse(R"({"payload": "OK.", "status": 200})"));
    EXPECT_EQ(statistics.execute(payload, 0),
              Json::parse(R"({"payload": "Not implemented", "status": 500})"));
  }
  EXPECT_FALSE(world.persistent_ri.exists({std::string(ocpp16::OCPPConfigHandler::OCPP_KEYS)}));
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
