// The live charge values and the OCPP state on the real store and records.
#include "src/cloudiot/direct_methods/charge_status.hpp"

#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

class ChargeStatus : public CommandTest {
 protected:
  // The answer's text, so that the members' order and kinds show.
  std::string current_charge(int conn_id, const Json& payload = Json::object()) {
    return toolbox::dump_json(handler.execute(payload, conn_id));
  }
  CurrentChargeMethodHandler handler;
};

TEST_F(ChargeStatus, AnEmptyRecordGivesTheDefaults) {
  const std::string expected =
      R"({"payload": {"seconds": 0, "energy": 0.0, "charge_state": "0", "power": 0.0, )"
      R"("house_power": 0.0, "photovoltaic_on": 0, "time_to_full_soc": 0, "time_to_bulk_soc": 0, )"
      R"("soc": 0, "protocol": 0}, "status": 200})";
  EXPECT_EQ(current_charge(0), expected);
  EXPECT_EQ(current_charge(1, Json::parse(R"({"conn_id": 0, "x": [1]})")), expected);
}

TEST_F(ChargeStatus, AFilledRecordIsConvertedMemberByMember) {
  platform::ManualClock clock(1'700'000'000.0);
  platform::ScopedClock scoped(clock);
  clock.advance(59.9);
  // A charge started at the clock's start, still running: 59.9 s so far.
  live_record(1, Json{{"start", "2023-11-14 22:13:20"},
                      {"energy", "12345"},
                      {"cp_state", "2"},
                      {"ev_remaining_time_to_full_soc", "1200"},
                      {"ev_remaining_time_to_bulk_soc", "600.5"},
                      {"current_soc", "57"}});
  EXPECT_EQ(current_charge(1),
            R"({"payload": {"seconds": 59, "energy": 12.345, "charge_state": "2", "power": 0.0, )"
            R"("house_power": 0.0, "photovoltaic_on": 0, "time_to_full_soc": 1200, )"
            R"("time_to_bulk_soc": 600.5, "soc": 57, "protocol": 0}, "status": 200})");
  // Ended, with its protocol: the duration from start to end; the other connector untouched.
  live_record(1, Json{{"end", "2023-11-14 22:23:20"}, {"protocol", "ISO"}});
  const Json values = handler.execute(Json::object(), 1)["payload"];
  EXPECT_EQ(values["seconds"], 600);
  EXPECT_EQ(values["protocol"], "ISO");
  EXPECT_EQ(handler.execute(Json::object(), 0)["payload"]["seconds"], 0);
}

TEST_F(ChargeStatus, ValuesThatDoNotConvertAreAnError) {
  live_record(0, Json{{"energy", "lots"}});
  const Json answer = handler.execute(Json::object(), 0);
  EXPECT_EQ(answer["status"], 500);
  EXPECT_EQ(answer["payload"], "charge data 'energy' is not a number: 'lots'");
}

TEST(ChargeValues, ConversionsOfEachMember) {
  const Json measures = Json::parse(R"({"power": 7.5, "voltage": {}, "intensity": {}})");
  const struct {
    const char* record;
    const char* member;
    Json value;
  } rows[] = {
      {R"({"elapsed": 59.9})", "seconds", 59},
      {R"({"elapsed": -0.5})", "seconds", 0},
      {R"({"elapsed": 12})", "seconds", 12},
      {R"({"energy": 12345})", "energy", 12.345},
      {R"({"energy": 0})", "energy", 0.0},
      {R"({"cp_state": 2})", "charge_state", "2"},
      {R"({"cp_state": 5})", "charge_state", "5"},
      {R"({})", "power", 7.5},
      {R"({})", "house_power", 7.5},
      {R"({"protocol": "DIN"})", "protocol", "DIN"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    const Json values =
        CurrentChargeMethodHandler::charge_values(Json::parse(row.record), measures);
    EXPECT_EQ(values.size(), 10u);
    EXPECT_EQ(values[row.member], row.value);
    EXPECT_EQ(values[row.member].is_number_float(), row.value.is_number_float());
  }
  EXPECT_THROW(
      CurrentChargeMethodHandler::charge_values(Json::parse(R"({"elapsed": "x"})"), measures),
      TypeError);
  EXPECT_THROW(
      CurrentChargeMethodHandler::charge_values(Json::parse(R"({"elapsed": 1e300})"), measures),
      ValueError);
}

TEST_F(ChargeStatus, OcppStateFollowsTheModeAndTheAdapter) {
  CurrentOCPPStateMethodHandler ocpp_state;
  dcf::testing::LogCapture log("CurrentOCPPStateMethodHandler");
  const Json inactive = Json::parse(R"({"payload": "OCPP mode not active", "status": 400})");
  const Json not_connected = Json::parse(R"({"payload": "Not connected", "status": 201})");
  EXPECT_EQ(ocpp_state.execute(Json::object(), 0), inactive);
  // No charge point runs in this process: every form of "on" gives "Not connected".
  for (const Json& on : {Json(1), Json(1.0), Json(true)}) {
    SCOPED_TRACE(on.dump());
    set_switch("ocpp", on);
    EXPECT_EQ(ocpp_state.execute(Json::parse(R"({"a": 1})"), 1), not_connected);
  }
  set_switch("ocpp", 0);
  EXPECT_EQ(ocpp_state.execute(Json::object(), 0), inactive);
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
