// Calls and texts sent at the control interface's command, over one or several connections.
#include <gtest/gtest.h>

#include <future>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/record_helpers.hpp"
#include "tests/sim/central_system/ws_client.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

std::string heartbeat_round(WsClient& client, const std::string& id) {
  client.send(R"([2,")" + id + R"(","Heartbeat",{}])");
  return client.receive().value_or("nothing");
}

TEST(CentralSystemControl, NumbersConnectionsAndRecordsThemApart) {
  ScriptedCentralSystem cs;
  {
    WsClient first(cs.port(), "/CP_1");
    heartbeat_round(first, "a");
    first.close(1000);
  }
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !find_event(r, 1, "close").is_null(); }));
  {
    WsClient second(cs.port(), "/CP_2");
    heartbeat_round(second, "b");
    second.close(4001);
  }
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return !find_event(r, 2, "close").is_null(); }));
  const std::vector<Json> record = cs.record();
  for (const int conn : {1, 2}) {
    const std::vector<std::string> lines = event_lines(record, conn);
    ASSERT_EQ(lines.size(), 4u) << conn;
    EXPECT_EQ(lines[0], "open");
    EXPECT_EQ(lines[3], "close");
  }
  EXPECT_EQ(find_event(record, 2, "open")["identity"], "CP_2");
  const Json closed = find_event(record, 2, "close");
  EXPECT_EQ(closed["by"], "client");
  EXPECT_EQ(closed["code"], 4001);
  EXPECT_EQ(find_event(record, 1, "close")["code"], 1000);

  // Two at once: a command names its connection.
  WsClient third(cs.port(), "/CP_3");
  WsClient fourth(cs.port(), "/CP_4");
  ASSERT_TRUE(
      wait_until([&] { return cs.control({"connections"}) == "3 CP_3 /CP_3\n4 CP_4 /CP_4\n"; }));
  try {
    cs.send("to whom");
    ADD_FAILURE() << "sent without a connection named";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2 connections are open: name one with --conn");
  }
  cs.send("to the fourth", 4);
  EXPECT_EQ(fourth.receive(), "to the fourth");
  EXPECT_EQ(heartbeat_round(third, "c").substr(0, 7), R"([3,"c",)");
}

TEST(CentralSystemControl, AClientThatVanishesDuringACallGivesTheToolAClearError) {
  ScriptedCentralSystem cs;
  auto client = std::make_unique<WsClient>(cs.port(), "/CP_1");
  auto call = std::async(std::launch::async, [&] {
    return toolbox::SysCaller().call_args({DCF_CENTRAL_SYSTEM_CTL, "--dir", cs.dir(), "call",
                                           "--id", "r1", "Reset", R"({"type":"Hard"})"},
                                          {.log_output = false, .trim = false});
  });
  EXPECT_EQ(client->receive(), R"([2,"r1","Reset",{"type":"Hard"}])");
  client->drop();
  const toolbox::CallResult result = call.get();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "dcf_central_system_ctl: connection 1 closed before answering r1\n");
  const Json closed = find_event(cs.record(), 1, "close");
  EXPECT_EQ(closed["by"], "client");
  EXPECT_TRUE(closed["code"].is_null());
  EXPECT_TRUE(closed["error"].is_string());

  client = std::make_unique<WsClient>(cs.port(), "/CP_1");
  EXPECT_EQ(heartbeat_round(*client, "after").substr(0, 11), R"([3,"after",)");
}

TEST(CentralSystemControl, GivesTheAnswerWithItsIdOnlyAndRefusesBadCommands) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  // An answer under another id is recorded but answers nothing: the call times out.
  auto silent = std::async(std::launch::async, [&] {
    return cs.call("ClearCache", Json::object(), {.unique_id = "c1", .timeout_s = 0.5});
  });
  EXPECT_EQ(client.receive(), R"([2,"c1","ClearCache",{}])");
  client.send(R"([3,"c2",{"status":"Accepted"}])");
  try {
    silent.get();
    ADD_FAILURE() << "an answer under another id was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no answer to c1 on connection 1 within 0.5 s");
  }
  const std::vector<std::string> lines = event_lines(cs.record(), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"(in [3,"c2",{"status":"Accepted"}])");
  EXPECT_EQ(lines.back(), "timeout");
  EXPECT_EQ(cs.record().back()["unique_id"], "c1");

  // An error frame is an answer too.
  auto refused = std::async(std::launch::async, [&] {
    return cs.call("UnlockConnector", parse_json(R"({"connectorId":1})"), {.unique_id = "u1"});
  });
  EXPECT_EQ(client.receive(), R"([2,"u1","UnlockConnector",{"connectorId":1}])");
  client.send(R"([4,"u1","NotSupported","no lock",{}])");
  EXPECT_EQ(refused.get(), R"([4,"u1","NotSupported","no lock",{}])");

  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"call", "--conn", "9", "Reset"}, "no open connection 9"},
      {{"call", "--conn", "x", "Reset"}, "bad connection number: x"},
      {{"call", "--timeout", "61", "Reset"}, "bad time-out: 61"},
      {{"call", "--timeout", "0", "Reset"}, "bad time-out: 0"},
      {{"call", "Reset", "{"}, "the payload is not JSON: {"},
      {{"call", "--id"}, "missing value of --id"},
      {{"call", "--to", "1", "Reset"}, "unknown option --to of call"},
      {{"send", "--id", "1", "x"}, "unknown option --id of send"},
      {{"call"}, "call [--conn N]"},
      {{"send"}, "send [--conn N] TEXT"},
      {{"send", "\xff"}, "the text is not UTF-8"},
      {{"reset"}, "unknown command or wrong arguments: reset"},
  };
  for (const auto& [args, reason] : bad) {
    try {
      cs.control(args);
      ADD_FAILURE() << "accepted: " << args[0];
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dcf::testing
