// What the basic commands read from the answer lines, and the layer's own line handling.
#include <gtest/gtest.h>

#include <string>

#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/a7672e/codes.hpp"
#include "network/mobile/at_command.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/parse_outcome.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

using testing::parse;
using testing::Parsed;

TEST(BasicCommandsTest, IdentificationAndSignalQualityFromTheirAnswers) {
  const std::string imei = "861234050123458";
  struct Row {
    const char* name;
    Lines lines;
    Json result;
    std::string error;
  } identification[] = {
      {"IMEI", {"ATI", "Manufacturer SIMCOM", "IMEI: " + imei, "OK"}, {{"IMEI", imei}}, ""},
      {"key with a blank", {"IMEI : 1", "OK"}, {{"IMEI ", "1"}}, ""},
      {"later line wins, first place kept",
       {"A: 1", "B: 2", "A: 3", "OK"},
       {{"A", "3"}, {"B", "2"}},
       ""},
      {"no colon", {"ATI", "OK"}, Json::object(), ""},
      {"two colons",
       {"Time: 12:30:00", "OK"},
       nullptr,
       "ValueError: too many values to unpack (expected 2)"},
      {"no OK", {"IMEI: 1"}, nullptr, "ATCommandException: AT command did not return OK"},
  };
  for (const Row& row : identification) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = parse<ATICommand>(row.lines);
    EXPECT_EQ(parsed.result, row.result);
    EXPECT_EQ(parsed.error, row.error);
  }
  Row signal[] = {
      {"23,99", {"AT+CSQ", "+CSQ: 23,99", "OK"}, {{"rssi", 23}, {"ber", 99}}, ""},
      {"99,99 unchanged", {"+CSQ: 99,99", "OK"}, {{"rssi", 99}, {"ber", 99}}, ""},
      {"the first of two", {"+CSQ: 1,2", "+CSQ: 3,4", "OK"}, {{"rssi", 1}, {"ber", 2}}, ""},
      {"anywhere in the line", {"x+CSQ: 5,6", "OK"}, {{"rssi", 5}, {"ber", 6}}, ""},
      {"an empty number",
       {"+CSQ: ,99", "OK"},
       nullptr,
       "ValueError: invalid literal for int() with base 10: ''"},
      {"OK alone", {"OK"}, nullptr, "ATCommandException: Received invalid data."},
      {"no OK line",
       {"+CSQ: 23,99", "ERROR"},
       nullptr,
       "ATCommandException: AT command did not return OK"},
  };
  for (const Row& row : signal) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = parse<CSQCommand>(row.lines);
    EXPECT_EQ(parsed.result, row.result);
    EXPECT_EQ(parsed.error, row.error);
  }
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  CSQCommand()._process({"+CSQ: 23,99", "OK"});
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Signal quality: {'rssi': 23, 'ber': 99}"}));
}

TEST(BasicCommandsTest, OkCheckAndLineSplitting) {
  // The OK check wants a line that is OK; blanks around it do not matter.
  for (const Lines& passes : {Lines{"OK"}, Lines{" OK\t"}, Lines{"+CME ERROR: 3", "OK"}}) {
    EXPECT_NO_THROW(ATBaseCommand::_check_ok(passes));
  }
  for (const Lines& fails : {Lines{}, Lines{"ERROR"}, Lines{"OKNET"}, Lines{"AT+X=\"OK\""}}) {
    EXPECT_THROW(ATBaseCommand::_check_ok(fails), ATCommandException);
  }
  EXPECT_EQ(ATBaseCommand::_preprocess_at_output("AT\r\r\n+CSQ: 1,2\r\n\r\n  \nOK\r\n\x0b"
                                                 "x\xe2\x80\xa8y"),
            (Lines{"AT", "+CSQ: 1,2", "  ", "OK", "x", "y"}));
  EXPECT_TRUE(ATBaseCommand::_preprocess_at_output("\r\n\r\n").empty());
  EXPECT_THROW(ATBaseCommand::_preprocess_at_output("\r\nOK\xff\r\n"), dcf::ValueError);
  // The end of an answer is a whole line.
  for (const char* line : {"OK", " OK ", "ERROR", "+CME ERROR: 10", "+CMS ERROR: 500"}) {
    EXPECT_TRUE(is_final_result_line(line)) << line;
  }
  for (const char* line : {"OKNET", "AT+CGDCONT=1,\"IP\",\"ERRORNET\"", "+CME ERROR", "NO ERROR"}) {
    EXPECT_FALSE(is_final_result_line(line)) << line;
  }
}

TEST(BasicCommandsTest, CmeErrorTable) {
  const auto& table = cme_errors();
  EXPECT_EQ(table.size(), 50u);
  for (const int absent : {0, 8, 19, 48, 101}) {
    EXPECT_FALSE(table.contains(absent)) << absent;
  }
  EXPECT_EQ(table.at(151), "AT command timeout");
  EXPECT_EQ(table.at(10), "SIM not inserted");
  EXPECT_EQ(table.at(32), "Network not allowed - emergency calls only");
}

}  // namespace
}  // namespace dcf::network::mobile::a7672e
