// Frames that carry secrets: the frames exchanged stay as they are, the log lines mask them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "station_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp::v16::endpoint_test {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;
using dcf::testing::run_until;

const std::string TYPE_CONSTRAINT =
    R"f("TypeConstraintViolation","Payload for Action is syntactically correct but at least one )f"
    R"f(of the fields violates data type constraints (e.g. \u201csomestring\u201d: 12)",)f";

struct Case {
  const char* what;
  std::string frame;
  std::string secret;
  std::string receive_line;          // exactly
  std::string send_line;             // exactly; none when nothing is sent
  bool answer_holds_secret = false;  // the frame sent to the peer carries it unchanged
};

TEST_F(StationTest, SecretsStayOutOfTheLogLines) {
  const std::string long_secret = "s3cr3t-" + std::string(500, 'x');
  const std::vector<Case> cases = {
      {"the authorization key set",
       R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":")" + AUTHORIZATION_KEY +
           R"("}])",
       AUTHORIZATION_KEY,
       R"(CP-1: receive message [2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"***"}])",
       R"(CP-1: send [3,"1",{"status":"Accepted"}])"},
      {"the authorization key refused, the refusal quoting it",
       R"([2,"2","ChangeConfiguration",{"key":"authorizationkey","value":")" + long_secret +
           R"("}])",
       long_secret,
       R"(CP-1: receive message [2,"2","ChangeConfiguration",{"key":"authorizationkey","value":"***"}])",
       R"(CP-1: send [4,"2",)" + TYPE_CONSTRAINT +
           R"({"cause":"'***' is too long","ocpp_message":"[2,\"2\",\"ChangeConfiguration\",)"
           R"({\"key\":\"authorizationkey\",\"value\":\"***\"}]"}])",
       true},
      {"the authorization key reported",
       R"([2,"3","GetConfiguration",{"key":["AuthorizationKey"]}])", AUTHORIZATION_KEY,
       R"(CP-1: receive message [2,"3","GetConfiguration",{"key":["AuthorizationKey"]}])",
       R"(CP-1: send [3,"3",{"configurationKey":[{"key":"AuthorizationKey","readonly":false,)"
       R"("value":"***"}]}])",
       true},
      {"a password in a URL",
       R"([2,"4","GetDiagnostics",{"location":"ftp://diag:hunter2@diag.example.com/upload"}])",
       "hunter2",
       R"(CP-1: receive message [2,"4","GetDiagnostics",{"location":"ftp://diag:***@diag.example.com/upload"}])",
       R"(CP-1: send [3,"4",{"fileName":"diag.zip"}])"},
      {"a password in a URL with escaped slashes",
       R"([2,"5","GetDiagnostics",{"location":"ftp:\/\/diag:hunter3@diag.example.com\/up"}])",
       "hunter3",
       R"(CP-1: receive message [2,"5","GetDiagnostics",{"location":"ftp://diag:***@diag.example.com/up"}])",
       R"(CP-1: send [3,"5",{"fileName":"diag.zip"}])"},
      {"a broken frame with the key",
       R"([2,"6","ChangeConfiguration",{"key":"AuthorizationKey","value":"hunter4hunter4")",
       "hunter4hunter4",
       R"(CP-1: receive message [2,"6","ChangeConfiguration",{"key":"AuthorizationKey","value":"***")",
       R"(CP-1: send [4,"6","FormationViolation","Payload for Action is syntactically incorrect )"
       R"(or structure for Action",{"cause":"Message is not valid JSON"}])"},
      {"a broken frame with the key and no readable id",
       R"([2,{"key":"AuthorizationKey","value":"hunter5hunter5")", "hunter5hunter5",
       R"(CP-1: receive message [2,{"key":"AuthorizationKey","value":"***")", ""},
  };

  Station station(loop.get_executor(), pair.station());
  dcf::testing::LogCapture log("ocpp");
  asio::co_spawn(loop, station.start(), asio::detached);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    run_task(loop, pair.peer()->send(c.frame));
    if (c.send_line.empty()) {
      ASSERT_TRUE(run_until(loop, [&] { return log.lines().size() == 2; }));
      EXPECT_TRUE(log.messages()[1].starts_with("Unable to parse message: '"));
    } else {
      ASSERT_TRUE(run_until(loop, [&] { return !pair.peer()->pending().empty(); }));
      EXPECT_TRUE(log.contains(dcf::log::INFO, c.send_line));
    }
    EXPECT_TRUE(log.contains(dcf::log::INFO, c.receive_line));
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
    const std::vector<std::string> sent = pair.peer()->take_pending();
    EXPECT_EQ(!sent.empty() && sent[0].find(c.secret) != std::string::npos, c.answer_holds_secret);
  }
  pair.peer()->close();
  ASSERT_TRUE(run_until(loop, [&] { return loop.poll() == 0; }));
}

}  // namespace
}  // namespace dcf::ocpp::v16::endpoint_test
