// What the data-path, SIM, packet-domain and registration commands read from answer lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/a7672e/packet_commands.hpp"
#include "network/mobile/a7672e/registration_commands.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/parse_outcome.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

using testing::parse;
using testing::Parsed;

struct Row {
  const char* name;
  Lines lines;
  Parsed expected;
};

template <class Command>
void check_table(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse<Command>(row.lines), row.expected);
  }
}

const std::string NOT_OK = "ATCommandException: AT command did not return OK";

TEST(AnswerTablesTest, Ping) {
  const Json one = {{"packets_sent", 1},    {"packets_received", 1}, {"packets_lost", 0},
                    {"minimum_rtt_ms", 30}, {"maximum_rtt_ms", 31},  {"average_rtt_ms", 30}};
  const std::string invalid = "ATCommandException: AT command did not return valid data.";
  check_table<CPingCommand>({
      {"summary", {"OK", "+CPING: 3,1,1,0,30,31,30"}, {one, ""}},
      {"blanks and signs", {"OK", "+CPING: 3, 1,+1,0 ,30,31,30"}, {one, ""}},
      {"the first of two", {"OK", "+CPING: 3,1,1,0,30,31,30", "+CPING: 3,2,2,0,1,1,1"}, {one, ""}},
      {"five numbers", {"OK", "+CPING: 3,1,1,0,30,31"}, {nullptr, invalid}},
      {"an error after OK", {"OK", "ERROR"}, {nullptr, invalid}},
      {"seven numbers",
       {"OK", "+CPING: 3,1,1,1,0,30,31,30"},
       {nullptr, "ValueError: invalid literal for int() with base 10: '1,1'"}},
      {"no reply",
       {"OK", "+CPING: 2", "+CPING: 3,1,0,1,0,0,0"},
       {{{"packets_sent", 1},
         {"packets_received", 0},
         {"packets_lost", 1},
         {"minimum_rtt_ms", 0},
         {"maximum_rtt_ms", 0},
         {"average_rtt_ms", 0}},
        ""}},
      {"no OK line", {"+CPING: 3,1,1,0,30,31,30", "ERROR"}, {nullptr, NOT_OK}},
  });
  // The read ends at a whole summary line or an error line, not at OK.
  for (const char* line : {"+CPING: 3,1,1,0,30,31,30", "ERROR", "+CME ERROR: 3"}) {
    EXPECT_TRUE(is_ping_end_line(line)) << line;
  }
  for (const char* line : {"OK", "+CPING: 1,8.8.8.8,64,30,255", "+CPING: 2"}) {
    EXPECT_FALSE(is_ping_end_line(line)) << line;
  }
}

TEST(AnswerTablesTest, DnsServers) {
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  check_table<DNSConfRead>({
      // The primary pattern's empty label also takes the secondary line.
      {"two lines",
       {"Primary DNS: 10.0.0.1", "Secondary DNS: 10.0.0.2", "OK"},
       {{{"Primary_DNS", "10.0.0.2"}, {"Secondary_DNS", "10.0.0.2"}}, ""}},
      {"one line", {"+CDNSCFG: 10.0.0.1,10.0.0.2", "OK"}, {{{"Primary_DNS", "10.0.0.1"}}, ""}},
      {"IPv4 labels",
       {"Primary IPv4 DNS:8.8.4.4", "Secondary IPv4 DNS:  1.1.1.1", "OK"},
       {{{"Primary_DNS", "1.1.1.1"}, {"Secondary_DNS", "1.1.1.1"}}, ""}},
      {"groups of up to three digits",
       {"x: 1234.5.6.7", "y: 1.2.3.4567", "OK"},
       {{{"Primary_DNS", "1.2.3.456"}}, ""}},
      {"none", {"+CDNSCFG: 0,0", "OK"}, {Json::object(), ""}},
      {"no OK line", {"+CDNSCFG: 10.0.0.1,10.0.0.2"}, {nullptr, NOT_OK}},
  });
  EXPECT_TRUE(capture.contains(log::INFO, "DNS data: {}"));
}

TEST(AnswerTablesTest, Contexts) {
  const Json eight = {{"1",
                       {{"cid", 1},
                        {"pdp_type", "IP"},
                        {"apn", "internet"},
                        {"pdp_address", "0.0.0.0"},
                        {"d_comp", "0"},
                        {"h_comp", "0"},
                        {"extra_fields", {"0", "0"}}}}};
  check_table<CGDCONTReadCommand>({
      {"eight fields", {R"(+CGDCONT: 1,"IP","internet","0.0.0.0",0,0,0,0)", "OK"}, {eight, ""}},
      {"seven fields",
       {R"(+CGDCONT: 2,"IPV6","ims","",0,0,0)", "OK"},
       {{{"2",
          {{"cid", 2},
           {"pdp_type", "IPV6"},
           {"apn", "ims"},
           {"pdp_address", ""},
           {"d_comp", "0"},
           {"h_comp", "0"},
           {"extra_fields", "0"}}}},
        ""}},
      {"four fields and quotes only at the ends",
       {R"(+CGDCONT: "3","IP",""a b"" ,"1.2.3.4")", "OK"},
       {{{"3", {{"cid", 3}, {"pdp_type", "IP"}, {"apn", "a b\"\" "}, {"pdp_address", "1.2.3.4"}}}},
        ""}},
      {"an APN with a comma shifts the fields",
       {R"(+CGDCONT: 1,"IP","a,b","0.0.0.0")", "OK"},
       {{{"1",
          {{"cid", 1},
           {"pdp_type", "IP"},
           {"apn", "a"},
           {"pdp_address", "b"},
           {"d_comp", "0.0.0.0"}}}},
        ""}},
      {"the same id twice, field by field",
       {R"(+CGDCONT: 1,"IP","old","0.0.0.0",0,0)", R"(+CGDCONT: 1,"IPV6","new")", "OK"},
       {{{"1",
          {{"cid", 1},
           {"pdp_type", "IPV6"},
           {"apn", "new"},
           {"pdp_address", "0.0.0.0"},
           {"d_comp", "0"},
           {"h_comp", "0"}}}},
        ""}},
      {"an empty line", {"+CGDCONT: ", "OK"}, {Json::object(), ""}},
      {"no contexts", {"AT+CGDCONT?", "OK"}, {Json::object(), ""}},
      {"an id that is no number",
       {R"(+CGDCONT: x,"IP","a")", "OK"},
       {nullptr, "ValueError: invalid literal for int() with base 10: 'x'"}},
  });
  // Ids in the order they first appear.
  const PdpContextMap map =
      CGDCONTReadCommand()._process({R"(+CGDCONT: 3,"IP","a")", R"(+CGDCONT: 1,"IP","b")"});
  ASSERT_EQ(map.contexts.size(), 2u);
  EXPECT_EQ(map.contexts[0].first, 3);
  EXPECT_EQ(printed_result(map),
            "{3: {'cid': 3, 'pdp_type': 'IP', 'apn': 'a'}, 1: {'cid': 1, 'pdp_type': 'IP', 'apn': "
            "'b'}}");
}

TEST(AnswerTablesTest, SimIdentities) {
  check_table<CIMICommand>({
      {"fifteen digits", {"AT+CIMI", "208011234567890", "OK"}, {"208011234567890", ""}},
      {"digits then letters", {"21403123x45", "OK"}, {"21403123", ""}},
      {"a leading blank",
       {" 208011234567890", "OK"},
       {nullptr, "ATCommandException: Could not find IMSI in response."}},
      {"an error", {"+CME ERROR: 10"}, {nullptr, NOT_OK}},
  });
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  check_table<ICCIDCommand>({
      {"nineteen digits and a letter",
       {"+ICCID: 8933012345678901234F", "OK"},
       {"8933012345678901234", ""}},
      {"the prefix alone", {"+ICCID: ", "OK"}, {"", ""}},
      {"a leading blank",
       {" +ICCID: 89", "OK"},
       {nullptr, "RuntimeError: ICCID not found in response."}},
  });
  EXPECT_TRUE(capture.contains(log::INFO, "ICCID: "));
}

TEST(AnswerTablesTest, SimState) {
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  const std::string unknown = "ATCommandException: Unknown error";
  const Json no_sim = {{"NO SIM", "SIM is not present"}};
  check_table<PINCommand>({
      {"ready",
       {"AT+CPIN?", "+CPIN: READY", "OK"},
       {{{"READY", "The SIM card is ready for use (no PIN required)."}}, ""}},
      {"the longest state",
       {"+CPIN: SIM PIN2", "OK"},
       {{{"SIM PIN2", "PIN2 is required (for certain SIM functions)."}}, ""}},
      {"the last text without full stop",
       {"+CPIN: PH-NET PIN", "OK"},
       {{{"PH-NET PIN", "ME is waiting network personalization password to be given"}}, ""}},
      {"no SIM", {"AT+CPIN?", "+CME ERROR: 10"}, {no_sim, ""}},
      {"another code", {"+CME ERROR: 11"}, {nullptr, unknown}},
      {"a text code", {"+CME ERROR: SIM not inserted"}, {nullptr, unknown}},
      {"10 and a blank", {"+CME ERROR: 10 "}, {nullptr, unknown}},
      {"no code", {"+CME ERROR"}, {nullptr, unknown}},
      {"bare ERROR", {"ERROR"}, {nullptr, unknown}},
      {"OK alone", {"OK"}, {nullptr, "ATCommandException: Could not process AT+CPIN? response."}},
      // A state without an OK line is no answer; only the error scan decides.
      {"state without OK",
       {"+CPIN: READY"},
       {nullptr, "ATCommandException: Could not process AT+CPIN? response."}},
      {"an echo holding OK is no OK line",
       {"AT+CPIN?OK", "+CPIN: READY"},
       {nullptr, "ATCommandException: Could not process AT+CPIN? response."}},
  });
  EXPECT_TRUE(capture.contains(log::INFO, "CPIN: {'NO SIM': 'SIM is not present'}"));
}

TEST(AnswerTablesTest, PacketDomain) {
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  check_table<PDPAttachReadCommand>({
      {"attached", {"+CGATT: 1", "OK"}, {true, ""}},
      {"detached", {"+CGATT: 0", "OK"}, {false, ""}},
      {"only the first character", {"+CGATT: 10", "OK"}, {true, ""}},
      {"2", {"+CGATT: 2", "OK"}, {nullptr, "RuntimeError: Can not parse response."}},
      {"lower case", {"+cgatt: 1", "OK"}, {nullptr, "RuntimeError: Can not parse response."}},
  });
  EXPECT_TRUE(capture.contains(log::INFO, "AT+CGATT?: True"));
  check_table<PDPContextActivationReadCommand>({
      {"two",
       {"+CGACT: 1,1", "+CGACT: 2,0", "OK"},
       {Json::array({{{"cid", 1}, {"active", true}}, {{"cid", 2}, {"active", false}}}), ""}},
      {"no state", {"+CGACT: 3,", "OK"}, {Json::array({{{"cid", 3}, {"active", false}}}), ""}},
      {"no comma", {"+CGACT: 4", "OK"}, {Json::array(), ""}},
      {"a leading blank", {" +CGACT: 1,1", "OK"}, {Json::array(), ""}},
      {"OK alone", {"OK"}, {Json::array(), ""}},
      {"no OK line", {"+CGACT: 1,1"}, {nullptr, NOT_OK}},
  });
  for (const Lines& lines : {Lines{"OK"}, Lines{"ERROR"}}) {
    const std::string expected = lines[0] == "OK" ? "" : NOT_OK;
    EXPECT_EQ(parse<PDPAttachWriteCommand>(lines).error, expected);
    EXPECT_EQ(parse<PDPContextWriteCommand>(lines).error, expected);
    EXPECT_EQ(parse<PDPContextActivationCommand>(lines).error, expected);
  }
}

TEST(AnswerTablesTest, Registration) {
  auto status = [](int n, int stat, Json lac, Json cic) {
    return Json{{"n", n}, {"stat", stat}, {"lac", lac}, {"cic", cic}};
  };
  const std::string unparsed = "RuntimeError: Can not parse response.";
  dcf::testing::LogCapture capture("ATCommand", log::INFO);
  check_table<NetworkRegistration>({
      {"registered", {"AT+CREG?", "+CREG: 0,1", "OK"}, {status(0, 1, nullptr, nullptr), ""}},
      {"stat 11", {"+CREG: 0,11", "OK"}, {status(0, 11, nullptr, nullptr), ""}},
      {"the first of two",
       {"+CREG: 0,5", "+CREG: 0,1", "OK"},
       {status(0, 5, nullptr, nullptr), ""}},
      {"one number", {"+CREG: 1", "OK"}, {nullptr, unparsed}},
      {"a leading blank", {" +CREG: 0,1", "OK"}, {nullptr, unparsed}},
      {"lower case", {"+creg: 0,1", "OK"}, {nullptr, unparsed}},
      {"no OK line", {"+CREG: 0,1"}, {nullptr, NOT_OK}},
  });
  check_table<NetworkRegistrationStatus>({
      {"one character each", {"+CGREG: 2,5,A,B", "OK"}, {status(2, 5, "A", "B"), ""}},
      {"the first character only", {"+CGREG: 2,1,1A2B", "OK"}, {status(2, 1, "1", nullptr), ""}},
      {"blanks kept", {"+CGREG: 1,5,A  ,B", "OK"}, {status(1, 5, "A  ", "B"), ""}},
      {"another domain's line", {"+CREG: 0,1", "OK"}, {nullptr, unparsed}},
  });
  check_table<EPSNetworkRegistrationStatus>({
      {"the 3GPP form",
       {R"(+CEREG: 2,1,"1A2B","01A2B3C4",7)", "OK"},
       {status(2, 1, nullptr, nullptr), ""}},
  });
  EXPECT_TRUE(
      capture.contains(log::INFO, "AT+CREG?: {'n': 0, 'stat': 1, 'lac': None, 'cic': None}"));
  EXPECT_TRUE(
      capture.contains(log::INFO, "AT+CGREG?: {'n': 2, 'stat': 5, 'lac': 'A', 'cic': 'B'}"));
  EXPECT_TRUE(is_registered(1) && is_registered(5));
  EXPECT_FALSE(is_registered(0) || is_registered(2) || is_registered(11));
}

}  // namespace
}  // namespace dcf::network::mobile::a7672e
