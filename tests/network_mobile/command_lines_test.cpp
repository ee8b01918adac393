// The data-path, SIM, packet-domain and registration commands on the wire, against the
// simulated modem.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/a7672e/packet_commands.hpp"
#include "network/mobile/a7672e/registration_commands.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/apn_rule.hpp"
#include "tests/network_mobile/modem_sim.hpp"
#include "tests/network_mobile/parse_outcome.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

using testing::as_json;
using testing::ModemSim;

const SendOptions QUICK{.timeout = 5};

struct CommandLinesTest : ::testing::Test {
  ModemSim sim;

  // Runs `command` and gives the error text, "" when it passed.
  static std::string outcome(const std::function<void()>& command) {
    try {
      command();
      return "";
    } catch (const ATCommandException& e) {
      const std::string cause = testing::cause_text(e);
      return cause.empty() ? e.what() : cause;
    }
  }
};

TEST_F(CommandLinesTest, EveryCommandLineAsWritten) {
  struct Row {
    const char* name;
    std::function<void()> command;
    std::string line;
  } rows[] = {
      {"context without APN", [] { PDPContextWriteCommand().execute({3}, QUICK); }, "AT+CGDCONT=3"},
      {"context with an empty APN",
       [] {
         PDPContextWriteCommand().execute({1, ""}, QUICK);
       },
       R"(AT+CGDCONT=1,"IP","")"},
      {"context with an APN",
       [] {
         PDPContextWriteCommand().execute({1, "internet"}, QUICK);
       },
       R"(AT+CGDCONT=1,"IP","internet")"},
      {"deactivation, state first",
       [] { PDPContextActivationCommand().execute({.pdp_context_id = 2, .state = 0}, QUICK); },
       "AT+CGACT=0,2"},
      {"attach 2", [] { PDPAttachWriteCommand().execute({2}, QUICK); }, "AT+CGATT=2"},
      {"the driver's ping",
       [] {
         CPingCommand().execute({"8.8.8.8", 1, 1000, 10000}, {.timeout = 30});
       },
       R"(AT+CPING="8.8.8.8",1,1,64,1000,10000,255)"},
      {"dial mode 7", [] { DialModeCommand().execute({7}, QUICK); }, "AT+DIALMODE=7"},
      {"USB network DHCP",
       [] {
         USBNETIPCommand().execute({0, 155, 100}, QUICK);
       },
       "AT+USBNETIP=0,155,100"},
      {"USB network public", [] { USBNETIPCommand().execute({1}, QUICK); }, "AT+USBNETIP=1"},
      {"USB network start unchecked without address",
       [] {
         USBNETIPCommand().execute({0, std::nullopt, 999}, QUICK);
       },
       "AT+USBNETIP=0"},
      {"USB network start 0",
       [] {
         USBNETIPCommand().execute({0, 5, 0}, QUICK);
       },
       "AT+USBNETIP=0,5,0"},
      {"USB network end 254",
       [] {
         USBNETIPCommand().execute({0, 5, 10, 254}, QUICK);
       },
       "AT+USBNETIP=0,5,10,254"},
      {"USB network all four",
       [] {
         USBNETIPCommand().execute({0, 5, 10, 20}, QUICK);
       },
       "AT+USBNETIP=0,5,10,20"},
      {"reset", [] { ResetModemCommand().execute(); }, "AT+CRESET"},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)outcome(row.command);  // some are refused by the modem; the line is what counts
    expected.push_back(row.line);
    EXPECT_EQ(sim.wait_received(expected.size()), expected);
  }
}

TEST_F(CommandLinesTest, RefusedArgumentsNeverReachTheWire) {
  const std::string long_apn(MAX_APN_LENGTH + 1, 'a');
  struct Row {
    const char* name;
    std::function<void()> command;
    std::string error;
  } rows[] = {
      {"mode 2", [] { USBNETIPCommand().execute({2}, QUICK); }, "Invalid mode: 2"},
      {"address 256",
       [] {
         USBNETIPCommand().execute({0, 256}, QUICK);
       },
       "Invalid net address value: 256"},
      {"start 999",
       [] {
         USBNETIPCommand().execute({0, 5, 999}, QUICK);
       },
       "Invalid dhcp start value: 999"},
      {"end 255",
       [] {
         USBNETIPCommand().execute({0, 5, 10, 255}, QUICK);
       },
       "Invalid dhcp end value: 255 (1 to 254)"},
      {"end 0",
       [] {
         USBNETIPCommand().execute({0, 5, 10, 0}, QUICK);
       },
       "Invalid dhcp end value: 0 (1 to 254)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.command), row.error);
  }
  // Outside text that would close the quoted parameter or chain a command.
  for (const std::string& text :
       {std::string("a\"b"), std::string("a\rb"), std::string("a\nb"), std::string("a;b"),
        std::string("a\0b", 3), std::string("caf\xc3\xa9"), std::string("a b")}) {
    SCOPED_TRACE(text);
    EXPECT_NE(outcome([&] { PDPContextWriteCommand().execute({1, text}, QUICK); }), "");
    EXPECT_NE(outcome([&] { CPingCommand().execute({text, 1, 1000, 10000}, QUICK); }), "");
  }
  EXPECT_EQ(outcome([&] {
              PDPContextWriteCommand().execute({1, long_apn}, QUICK);
            }),
            "APN longer than 100 characters");
  for (const std::string& address : {std::string(), std::string(254, 'a'), std::string("_a")}) {
    EXPECT_NE(outcome([&] { CPingCommand().execute({address, 1, 1000, 10000}, QUICK); }), "");
  }
  EXPECT_TRUE(sim.received().empty());
  // What the rule lets through.
  for (const char* apn : {"", "internet", "orange.fr", "web.vodafone.de", "a-b_c.d"}) {
    EXPECT_EQ(apn_fault(apn), std::nullopt) << apn;
  }
  EXPECT_EQ(apn_fault(std::string(MAX_APN_LENGTH, 'a')), std::nullopt);
  EXPECT_EQ(ping_address_fault("8.8.8.8"), std::nullopt);
  EXPECT_EQ(ping_address_fault("dns.google"), std::nullopt);
}

TEST_F(CommandLinesTest, EachCommandAgainstTheModem) {
  EXPECT_EQ(CIMICommand().execute(QUICK), "208011234567890");
  EXPECT_EQ(ICCIDCommand().execute(QUICK), "89330123456789012345");
  EXPECT_EQ(PINCommand().execute(QUICK),
            Json({{"READY", "The SIM card is ready for use (no PIN required)."}}));
  const Json registered = {{"n", 0}, {"stat", 1}, {"lac", nullptr}, {"cic", nullptr}};
  EXPECT_EQ(NetworkRegistration().execute(QUICK), registered);
  EXPECT_EQ(EPSNetworkRegistrationStatus().execute(QUICK), registered);
  EXPECT_EQ(NetworkRegistrationStatus().execute(QUICK), registered);
  EXPECT_TRUE(PDPAttachReadCommand().execute(QUICK));
  PDPContextWriteCommand().execute({1, "internet"}, QUICK);
  EXPECT_EQ(as_json(CGDCONTReadCommand().execute(QUICK)), Json({{"1",
                                                                 {{"cid", 1},
                                                                  {"pdp_type", "IP"},
                                                                  {"apn", "internet"},
                                                                  {"pdp_address", "0.0.0.0"},
                                                                  {"d_comp", "0"},
                                                                  {"h_comp", "0"},
                                                                  {"extra_fields", {"0", "0"}}}}}));
  PDPContextActivationCommand().execute({.pdp_context_id = 1, .state = 1}, QUICK);
  EXPECT_EQ(PDPContextActivationReadCommand().execute(QUICK),
            Json::array({{{"cid", 1}, {"active", true}}}));
  DialModeCommand().execute({1}, QUICK);
  USBNETIPCommand().execute({0, 155, 100}, QUICK);
  EXPECT_EQ(DNSConfRead().execute(QUICK), Json({{"Primary_DNS", "10.111.1.1"}}));
  EXPECT_EQ(
      CPingCommand().execute({"8.8.8.8", 1, 1000, 10000}, {.timeout = 30})["packets_received"], 1);
  PDPAttachWriteCommand().execute({0}, QUICK);
  EXPECT_EQ(PDPContextActivationReadCommand().execute(QUICK),
            Json::array({{{"cid", 1}, {"active", false}}}));
  EXPECT_EQ(sim.modem({"get", "dial_mode"}), "1");
  EXPECT_EQ(sim.modem({"get", "usbnetip"}), "\"0,155,100\"");

  // No SIM: the error the SIM state command reads as "NO SIM".
  sim.set("cmee", 1);
  sim.set("sim", "absent");
  EXPECT_EQ(PINCommand().execute(QUICK), Json({{"NO SIM", "SIM is not present"}}));
  EXPECT_THROW(CIMICommand().execute(QUICK), ATCommandException);
}

TEST_F(CommandLinesTest, APingIsReadToItsWholeSummaryLine) {
  const std::string line = R"(AT+CPING="10.0.0.1",1,1,64,1000,10000,255)";
  sim.answer(line, {{"steps",
                     {{{"line", "OK"}},
                      {{"delay_s", 0.2}},
                      {{"text", "\r\n+CPING: 3,1,1,"}},
                      {{"delay_s", 0.3}},
                      {{"text", "0,30,31,30\r\n"}}}}});
  const Json result = CPingCommand().execute({"10.0.0.1", 1, 1000, 10000}, {.timeout = 30});
  EXPECT_EQ(result["maximum_rtt_ms"], 31);
  EXPECT_EQ(result["average_rtt_ms"], 30);
  // An answer that stops after OK ends with the time-out, not the parse error.
  sim.answer(line, {{"lines", {"OK"}}});
  try {
    CPingCommand().execute({"10.0.0.1", 1, 1000, 10000}, {.timeout = 0.5});
    FAIL() << "no error";
  } catch (const ATCommandException& e) {
    EXPECT_EQ(testing::cause_text(e), "Could not get AT command response in time");
  }
}

}  // namespace
}  // namespace dcf::network::mobile::a7672e
