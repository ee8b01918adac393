// The pause, resume, lock and unlock commands on the real store.
#include "src/cloudiot/direct_methods/charge_control.hpp"

#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

class ChargeControl : public CommandTest {};

const std::vector<Json> PAYLOADS = {
    Json::object(),
    Json::parse(R"({"pause": 0, "locked": 1, "conn_id": 1})"),
    Json::parse(R"({"value": [1, {"a": null}], "property": "pause"})"),
};

TEST_F(ChargeControl, EachCommandWritesItsIntegerAndAnswersItsText) {
  ResumeChargeMethodHandler resume;
  PauseChargeMethodHandler pause;
  LockChargeMethodHandler lock;
  UnlockChargeMethodHandler unlock;
  struct Row {
    dcf::cloudiot::DirectMethod& handler;
    const char* pty;
    const char* stored;
    const char* answer;
  };
  const std::vector<Row> rows = {
      {pause, "pause", "1", "OK"},  {pause, "pause", "1", "OK"},  // repeated
      {resume, "pause", "0", "OK"}, {resume, "pause", "0", "OK"},   {lock, "locked", "1", "OK."},
      {lock, "locked", "1", "OK."}, {unlock, "locked", "0", "OK."}, {unlock, "locked", "0", "OK."},
  };
  for (int conn_id : {0, 1}) {
    for (const Json& payload : PAYLOADS) {
      for (const Row& row : rows) {
        SCOPED_TRACE(row.handler.class_name() + " " + payload.dump() + " connector " +
                     std::to_string(conn_id));
        const int other = 1 - conn_id;
        const Json other_before = stored_setting("BASIC", row.pty, other);
        EXPECT_EQ(
            row.handler.execute(payload, conn_id),
            Json::parse(std::string(R"({"payload": ")") + row.answer + R"(", "status": 200})"));
        EXPECT_EQ(stored_setting("BASIC", row.pty, conn_id), row.stored);
        EXPECT_EQ(stored_setting("BASIC", row.pty, other), other_before);
        // A reader that expects a number sees the integer, never a boolean.
        const Json read = config::ConfigHandler::instance().get_config("BASIC", row.pty, conn_id);
        EXPECT_TRUE(read.is_number_integer()) << read.dump();
      }
    }
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
