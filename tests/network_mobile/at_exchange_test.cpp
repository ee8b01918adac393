// One exchange on the modem's AT port against the simulated modem, in real time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/modem_sim.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using a7672e::ATCommand;
using a7672e::ATICommand;
using a7672e::CMEECommand;
using a7672e::EndOfLine;
using testing::cause_text;
using testing::ModemSim;

// A command of the tests: sends its line as given, checks OK and returns the answer lines.
struct LineParams {
  std::string line;
  Json kwargs() const { return Json::object(); }
};
class LineCommand : public ATCommandBase<LineParams, Json> {
 public:
  LineCommand() : ATCommandBase(std::nullopt) {}
  std::string _execute(const LineParams& params, const SendOptions& options) override {
    return _send(params.line, options);
  }
  Json _process(const Lines& lines) override { return lines; }
  void _validate(const Lines& serial_data) override { _check_ok(serial_data); }
};

// The outcome of one command: its lines, or the error's text and its cause's text.
struct Outcome {
  std::optional<Json> lines;
  std::string error;
  std::string cause;
};

Outcome run(const std::string& line, SendOptions options) {
  try {
    return {LineCommand().execute({line}, options), "", ""};
  } catch (const ATCommandException& e) {
    return {std::nullopt, e.what(), cause_text(e)};
  }
}

struct AtExchangeTest : ::testing::Test {
  ModemSim sim;
};

TEST_F(AtExchangeTest, AnswersAsTheModemSendsThem) {
  const Json o_then_k = {{"steps", {{{"text", "\r\nO"}}, {{"delay_s", 0.3}}, {{"text", "K\r\n"}}}}};
  const Json ok_in_pieces = {{"steps",
                              {{{"line", "+CSQ: 23,99"}},
                               {{"text", "\r\nO"}},
                               {{"delay_s", 0.2}},
                               {{"text", "K"}},
                               {{"delay_s", 0.2}},
                               {{"text", "\r\n"}}}}};
  // A line that begins with OK but is none: the answer goes on to its real end.
  const Json ok_prefix = {{"steps",
                           {{{"text", "\r\nOK"}},
                            {{"delay_s", 0.2}},
                            {{"text", "NET\r\n"}},
                            {{"delay_s", 0.2}},
                            {{"line", "ERROR"}}}}};
  const Json not_utf8 = {{"steps", {{{"hex", "0d0aff0d0a"}}, {{"line", "OK"}}}}};
  const std::string oknet = R"(AT+CGDCONT=1,"IP","OKNET")";
  const std::string errornet = R"(AT+CGDCONT=1,"IP","ERRORNET")";
  const std::string not_ok = "AT command did not return OK";
  struct Row {
    const char* name;
    std::string line;
    Json answer;  // null: the modem's own answer
    bool echo;
    double timeout;
    std::optional<Json> lines;
    std::string error;
    std::string cause;
  } rows[] = {
      {"O then K", "AT", o_then_k, true, 2, Json{"AT", "OK"}, "", ""},
      {"ERROR", "AT", {{"lines", {"ERROR"}}}, true, 2, std::nullopt, not_ok, ""},
      {"+CME ERROR: 10",
       "AT+CPIN?",
       {{"lines", {"+CME ERROR: 10"}}},
       true,
       2,
       std::nullopt,
       not_ok,
       ""},
      {"echo on", "AT", nullptr, true, 2, Json{"AT", "OK"}, "", ""},
      {"echo off", "AT", nullptr, false, 2, Json{"OK"}, "", ""},
      {"unsolicited line inside the answer",
       "AT+CSQ",
       {{"lines", {"+CSQ: 23,99", "+CREG: 5", "OK"}}},
       true,
       2,
       Json{"AT+CSQ", "+CSQ: 23,99", "+CREG: 5", "OK"},
       "",
       ""},
      {"bytes that are not UTF-8", "AT", not_utf8, true, 2, std::nullopt, "",
       "'utf-8' codec can't decode byte 0xff in position 5: invalid start byte"},
      {"time-out 0", "AT", nullptr, true, 0, std::nullopt, "",
       "Could not get AT command response in time"},
      {"echo holding OK, answer ERROR",
       oknet,
       {{"lines", {"ERROR"}}},
       true,
       2,
       std::nullopt,
       not_ok,
       ""},
      {"echo holding ERROR",
       errornet,
       {{"delay_s", 0.3}, {"lines", {"OK"}}},
       true,
       2,
       Json{errornet, "OK"},
       "",
       ""},
      {"final line in pieces", "AT+CSQ", ok_in_pieces, true, 2, Json{"AT+CSQ", "+CSQ: 23,99", "OK"},
       "", ""},
      {"a line that only begins with OK", "AT+CSQ", ok_prefix, true, 2, std::nullopt, not_ok, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.modem({"answers", "clear"});
    if (!row.answer.is_null()) {
      sim.answer(row.line, row.answer);
    }
    sim.set("echo", row.echo);
    const std::size_t before = sim.received().size();
    const Outcome outcome = run(row.line, {.timeout = row.timeout, .skip_dev_init_check = true});
    EXPECT_EQ(outcome.lines, row.lines);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(outcome.cause, row.cause);
    // The command went out exactly once in every case.
    const std::vector<std::string> received = sim.wait_received(before + 1);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back(), row.line);
  }
}

TEST_F(AtExchangeTest, AnUnsolicitedLineBeforeTheCommandIsDiscarded) {
  sim.modem({"unsolicited", "+CREG: 1,5"});
  // Wait until the line waits on the terminal, so that the command finds it there.
  const int fd = ::open(sim.port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int waiting = 0;
  for (int i = 0; i < 2000 && waiting == 0; ++i) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    if (waiting == 0) {
      ::usleep(5000);
    }
  }
  ::close(fd);
  ASSERT_GT(waiting, 0);
  const Json identification = ATICommand().execute({.timeout = 2, .skip_dev_init_check = true});
  EXPECT_FALSE(identification.contains("+CREG"));
  EXPECT_EQ(identification["IMEI"], "861234050123458");
}

TEST_F(AtExchangeTest, AMissingPortFailsWithTheCauseKept) {
  ATBaseCommand::set_device(sim.simulator().dir() + "/dev/ttyUSB9");
  try {
    ATCommand().execute({.timeout = 1, .skip_dev_init_check = true});
    FAIL() << "no error";
  } catch (const ATCommandException& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_TRUE(testing::caused_by<dcf::OSError>(e));
    EXPECT_NE(cause_text(e).find("ttyUSB9"), std::string::npos);
  }
}

TEST_F(AtExchangeTest, EndOfLineWritesLineFeedAndCarriageReturnAndReadsNothing) {
  EndOfLine end_of_line;
  for (int i = 0; i < 3; ++i) {
    end_of_line.execute({.timeout = 0, .skip_dev_init_check = true});
  }
  EXPECT_EQ(sim.wait_received(3), (std::vector<std::string>{"\n", "\n", "\n"}));
  std::vector<std::string> in_lines;
  for (const std::string& line : sim.trace()) {
    if (line.starts_with("in ")) {
      in_lines.push_back(line);
    }
  }
  EXPECT_EQ(in_lines, (std::vector<std::string>{"in \\n\\r", "in \\n\\r", "in \\n\\r"}));
}

TEST_F(AtExchangeTest, LineBreaksInsideACommandLineAreRefusedBeforeAnythingIsWritten) {
  for (const std::string& line : {std::string("AT+CGDCONT=1,\"IP\",\"x\"\r+CFUN=0"),
                                  std::string("AT\n"), std::string("AT\0+CFUN=0", 10)}) {
    const Outcome outcome = run(line, {.timeout = 1, .skip_dev_init_check = true});
    EXPECT_NE(outcome.error.find("line break or NUL"), std::string::npos) << outcome.error;
  }
  EXPECT_TRUE(sim.received().empty());
}

TEST_F(AtExchangeTest, ModeOfTheErrorReportIsSentAsGiven) {
  EXPECT_THROW(CMEECommand().execute({7}, {.timeout = 2, .skip_dev_init_check = true}),
               ATCommandException);
  CMEECommand().execute({1}, {.timeout = 2, .skip_dev_init_check = true});
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"AT+CMEE=7", "AT+CMEE=1"}));
  EXPECT_EQ(sim.modem({"get", "cmee"}), "1");
}

TEST_F(AtExchangeTest, RetryLinesOfThreeErrorsAndASuccessAtTheThirdAttempt) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  const toolbox::RetryOverrides three{.stop = toolbox::stop_after_attempt(3), .wait = 0.2};
  const SendOptions options{.timeout = 9, .skip_dev_init_check = true};

  sim.answer("AT", {{"lines", {"ERROR"}}});
  try {
    ATCommand().execute(options, three);
    FAIL() << "no error";
  } catch (const ATCommandException& e) {
    EXPECT_STREQ(e.what(), "AT command did not return OK");
  }
  const std::string call =
      "AT command('AT'): args: (), kwargs: {'timeout': 9, 'skip_dev_init_check': True}";
  const std::string retrying =
      "execute failed due to exception: AT command did not return OK. Retrying...";
  using Line = std::pair<int, std::string>;
  std::vector<Line> lines;
  for (const auto& line : capture.lines()) {
    lines.emplace_back(line.level, line.message);
  }
  EXPECT_EQ(lines, (std::vector<Line>{
                       {log::INFO, "execute attempt 1/3"},
                       {log::INFO, call},
                       {log::WARNING, retrying},
                       {log::INFO, "execute attempt 2/3"},
                       {log::INFO, call},
                       {log::WARNING, retrying},
                       {log::INFO, "execute attempt 3/3"},
                       {log::INFO, call},
                       {log::ERROR, "execute failed after 3 attempts. Elapsed time: 0.400s."}}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.2, 0.2}));

  capture.clear();
  sim.answer("AT", Json::array({{{"lines", {"ERROR"}}}, {{"lines", {"ERROR"}}}}));
  ATCommand().execute(options, three);
  EXPECT_TRUE(capture.contains(log::INFO, "AT command('AT') response: None"));
  EXPECT_TRUE(capture.contains(log::INFO, "execute attempt 3/3"));
  EXPECT_EQ(sim.received().size(), 6u);
}

}  // namespace
}  // namespace dcf::network::mobile
