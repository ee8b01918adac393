// The central system program as its users meet it: started by the fixture as its help text says,
// spoken to by a bare websocket client and by its control tool.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <filesystem>
#include <future>
#include <regex>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/sim/central_system/record_helpers.hpp"
#include "tests/sim/central_system/ws_client.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::testing {
namespace {

using toolbox::Json;
using toolbox::parse_json;

const std::regex kUtcTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

toolbox::CallResult run_ctl(const ScriptedCentralSystem& cs, std::vector<std::string> args) {
  args.insert(args.begin(), {DCF_CENTRAL_SYSTEM_CTL, "--dir", cs.dir()});
  return toolbox::SysCaller().call_args(args, {.log_output = false, .trim = false});
}

TEST(CentralSystemProgram, AnswersTheBootNotificationAndSendsWhatTheControlToolGives) {
  const toolbox::CallResult help = toolbox::SysCaller().call_args(
      {DCF_CENTRAL_SYSTEM_PROGRAM, "--help"}, {.log_output = false, .trim = false});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--dir DIR"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("DIR/port"), std::string::npos) << help.out;
  // The fixture starts it so: dcf_central_system --dir DIR.
  ScriptedCentralSystem cs;
  EXPECT_EQ(read_file(cs.dir() + "/port"), std::to_string(cs.port()) + "\n");
  WsClient client(cs.port(), "/CP_1");
  EXPECT_EQ(client.protocol(), "ocpp1.6");

  const std::string boot =
      R"([2,"boot-1","BootNotification",{"chargePointModel":"DCF","chargePointVendor":"Faxon"}])";
  client.send(boot);
  const std::optional<std::string> booted = client.receive();
  ASSERT_TRUE(booted);
  const Json answer = parse_json(*booted);
  ASSERT_EQ(answer.size(), 3u) << *booted;
  EXPECT_EQ(answer[0], 3);
  EXPECT_EQ(answer[1], "boot-1");
  EXPECT_EQ(answer[2]["status"], "Accepted");
  EXPECT_EQ(answer[2]["interval"], 300);
  EXPECT_TRUE(std::regex_match(answer[2]["currentTime"].get<std::string>(), kUtcTime)) << *booted;

  const std::vector<Json> record = cs.record();
  EXPECT_EQ(event_lines(record, 1),
            (std::vector<std::string>{"open", "in " + boot, "out " + *booted}));
  const Json open = find_event(record, 1, "open");
  EXPECT_EQ(open["path"], "/CP_1");
  EXPECT_EQ(open["identity"], "CP_1");
  EXPECT_EQ(open["subprotocols"], Json::array({"ocpp1.6"}));
  EXPECT_EQ(open["protocol"], "ocpp1.6");
  EXPECT_EQ(open["headers"]["Sec-WebSocket-Protocol"], "ocpp1.6");
  EXPECT_TRUE(open["t"].is_number_float());

  // The control tool's call waits for the charge point's answer and prints it.
  auto reset = std::async(std::launch::async, [&] {
    return run_ctl(cs, {"call", "Reset", R"({"type": "Soft"})"});
  });
  const std::optional<std::string> request = client.receive();
  ASSERT_TRUE(request);
  const Json call = parse_json(*request);
  ASSERT_EQ(call.size(), 4u) << *request;
  EXPECT_EQ(call[0], 2);
  EXPECT_EQ(call[2], "Reset");
  EXPECT_EQ(call[3], Json({{"type", "Soft"}}));
  const std::string reply = R"([3,")" + call[1].get<std::string>() + R"(",{"status":"Accepted"}])";
  client.send(reply);
  const toolbox::CallResult called = reset.get();
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_EQ(called.out, reply + "\n");

  const toolbox::CallResult sent = run_ctl(cs, {"send", "not json"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(client.receive(), "not json");
}

TEST(CentralSystemProgram, AnswersEveryRequestOfTheChargePointValidlyByDefault) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  struct Case {
    const char* action;
    const char* request;
    const char* answer;  // "<time>" for a current UTC time
  };
  const Case cases[] = {
      {"Authorize", R"({"idTag":"04A23B1C"})", R"({"idTagInfo":{"status":"Accepted"}})"},
      {"BootNotification", R"({"chargePointModel":"M","chargePointVendor":"V"})",
       R"({"currentTime":"<time>","interval":300,"status":"Accepted"})"},
      {"DiagnosticsStatusNotification", R"({"status":"Uploaded"})", "{}"},
      {"FirmwareStatusNotification", R"({"status":"Installed"})", "{}"},
      {"Heartbeat", "{}", R"({"currentTime":"<time>"})"},
      {"LogStatusNotification", R"({"status":"Uploaded","requestId":3})", "{}"},
      {"MeterValues", R"({"connectorId":1,"meterValue":[]})", "{}"},
      {"SecurityEventNotification",
       R"({"type":"StartupOfTheDevice","timestamp":"2024-05-01T12:00:00Z"})", "{}"},
      {"SignCertificate", R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----"})",
       R"({"status":"Accepted"})"},
      {"SignedFirmwareStatusNotification", R"({"status":"Installed","requestId":4})", "{}"},
      {"StartTransaction",
       R"({"connectorId":1,"idTag":"04A23B1C","meterStart":0,"timestamp":"2024-05-01T12:00:00Z"})",
       R"({"transactionId":1,"idTagInfo":{"status":"Accepted"}})"},
      {"StartTransaction",
       R"({"connectorId":2,"idTag":"04A23B1C","meterStart":5,"timestamp":"2024-05-01T12:00:01Z"})",
       R"({"transactionId":2,"idTagInfo":{"status":"Accepted"}})"},
      {"StopTransaction",
       R"({"meterStop":10,"timestamp":"2024-05-01T13:00:00Z","transactionId":1})", "{}"},
      {"StatusNotification", R"({"connectorId":1,"errorCode":"NoError","status":"Available"})",
       "{}"},
      {"DataTransfer", R"({"vendorId":"faxon"})", R"({"status":"Accepted"})"},
  };
  int id = 0;
  for (const Case& c : cases) {
    const std::string unique_id = "id-" + std::to_string(++id);
    client.send(R"([2,")" + unique_id + R"(",")" + c.action + R"(",)" + c.request + "]");
    const std::optional<std::string> text = client.receive();
    ASSERT_TRUE(text) << c.action;
    Json answer = parse_json(*text);
    ASSERT_EQ(answer.size(), 3u) << *text;
    EXPECT_EQ(answer[0], 3) << *text;
    EXPECT_EQ(answer[1], unique_id) << *text;
    if (answer[2].contains("currentTime")) {
      EXPECT_TRUE(std::regex_match(answer[2]["currentTime"].get<std::string>(), kUtcTime)) << *text;
      answer[2]["currentTime"] = "<time>";
    }
    EXPECT_EQ(answer[2], parse_json(c.answer)) << c.action;
  }
}

TEST(CentralSystemProgram, RecordsBadInputLeavesItUnansweredAndGoesOn) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  const std::vector<std::string> not_calls = {
      "not json",
      "{}",
      "[]",
      R"([2,"1","Heartbeat"])",
      R"([2,"1","Heartbeat",{},{}])",
      R"([2,1,"Heartbeat",{}])",
      R"([2,"1","Heartbeat",[]])",
      R"(["2","1","Heartbeat",{}])",
      R"([2.0,"1","Heartbeat",{}])",
      R"([5,"1",{}])",
      R"([3,"nothing-asked",{}])",
  };
  for (const std::string& text : not_calls) {
    client.send(text);
  }
  client.send_binary(std::string("\x00\xff", 2));
  client.send(R"([2,"u","FooBar",{}])");
  client.send(R"([2,"h","Heartbeat",{}])");
  // Answers go out in the order of the calls: nothing came before the unknown action's error.
  EXPECT_EQ(client.receive(),
            R"([4,"u","NotImplemented","Requested Action is not known by receiver",{}])");
  const std::optional<std::string> heartbeat = client.receive();
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->starts_with(R"([3,"h",{"currentTime":)")) << *heartbeat;

  const std::vector<Json> record = cs.record();
  std::vector<std::string> expected = {"open"};
  for (const std::string& text : not_calls) {
    expected.push_back("in " + text);
  }
  expected.push_back("in");  // the binary message
  expected.push_back(R"(in [2,"u","FooBar",{}])");
  expected.push_back(
      R"(out [4,"u","NotImplemented","Requested Action is not known by receiver",{}])");
  expected.push_back(R"(in [2,"h","Heartbeat",{}])");
  expected.push_back("out " + *heartbeat);
  EXPECT_EQ(event_lines(record, 1), expected);
  EXPECT_EQ(record.at(not_calls.size() + 1)["binary"], "00ff");
  EXPECT_EQ(cs.control({"ping"}), "pong");
}

// A plain HTTP request on the websocket port, answered with its status.
unsigned http_get(std::uint16_t port, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response.result_int();
}

TEST(CentralSystemProgram, TakesTheIdentityFromThePathAndRecordsNoPassword) {
  ScriptedCentralSystem cs;
  EXPECT_THROW(WsClient(cs.port(), "/"), boost::system::system_error);
  EXPECT_EQ(http_get(cs.port(), "/CP_1"), 400u);
  // "CP_7:s3cret" in base64; the record keeps the user name only.
  WsClient client(cs.port(), "/ocpp/CP_7?x=1", {"ocpp2.0", "ocpp1.6"},
                  {{"Authorization", "Basic Q1BfNzpzM2NyZXQ="}});
  EXPECT_EQ(client.protocol(), "ocpp1.6");
  WsClient bare(cs.port(), "/CP_8", {});
  EXPECT_EQ(bare.protocol(), "");

  const std::vector<Json> record = cs.record();
  const Json no_identity = find_event(record, 1, "refused");
  EXPECT_EQ(no_identity["path"], "/");
  EXPECT_EQ(no_identity["status"], 404);
  EXPECT_EQ(find_event(record, 2, "refused")["status"], 400);
  const Json open = find_event(record, 3, "open");
  EXPECT_EQ(open["identity"], "CP_7");
  EXPECT_EQ(open["subprotocols"], Json::array({"ocpp2.0", "ocpp1.6"}));
  EXPECT_EQ(open["headers"]["Authorization"], Json({{"scheme", "Basic"}, {"user", "CP_7"}}));
  const std::string text = read_file(cs.record_path());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("Q1BfNzpzM2NyZXQ="), std::string::npos);
  EXPECT_TRUE(find_event(record, 4, "open")["protocol"].is_null());
}

TEST(CentralSystemProgram, StopClosesItsConnectionsAndRemovesItsFiles) {
  ScriptedCentralSystem cs;
  WsClient client(cs.port(), "/CP_1");
  auto stopped = std::async(std::launch::async, [&] { cs.stop(); });
  EXPECT_FALSE(client.receive());
  stopped.get();
  EXPECT_EQ(client.ended(), boost::beast::websocket::error::closed);
  EXPECT_EQ(client.close_reason().code, 1001);
  const Json close = find_event(cs.record(), 1, "close");
  EXPECT_EQ(close["by"], "server");
  EXPECT_EQ(close["code"], 1001) << close;
  EXPECT_FALSE(std::filesystem::exists(cs.dir() + "/central_system.sock"));
  EXPECT_FALSE(std::filesystem::exists(cs.dir() + "/port"));
}

}  // namespace
}  // namespace dcf::testing
