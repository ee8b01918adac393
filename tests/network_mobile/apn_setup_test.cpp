// The driver's APN choice and activation, and the active APN, with their wire in the modem
// model's trace; the operator table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/apn_rule.hpp"
#include "network/mobile/data.hpp"
#include "network/mobile/exceptions.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using testing::DriverWorld;
using testing::StepClock;
using testing::TestDriver;
using toolbox::Json;
using Strings = std::vector<std::string>;

struct ApnSetupTest : ::testing::Test {
  ApnSetupTest() {
    world.instant_power();
    world.sim.set("ping_delay_s", 0);
    // A reset on the manual clock: the program sees the module back, as it would in real time.
    clock.on_every_sleep([this] { world.sim.settle_resets(resets.value()); });
  }

  Strings received_since(std::size_t before) const {
    const Strings all = world.sim.received();
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  DriverWorld world;
  testing::ResetCount resets;
  StepClock clock;
  platform::ScopedClock scoped{clock};
  log::Logger& logger = log::LogHandler::instance().get_logger("A7672E");
  dcf::testing::LogCapture capture{"A7672E", log::INFO};
  TestDriver driver;
};

// The wire of configure_apn around its middle part.
Strings configure_wire(const Strings& middle) {
  Strings wire = {"AT+CREG?", "AT+DIALMODE=1", "AT+CGDCONT?"};
  wire.insert(wire.end(), middle.begin(), middle.end());
  wire.insert(wire.end(),
              {"AT+DIALMODE=0", "AT+CDNSCFG?", R"(AT+CPING="8.8.8.8",1,1,64,1000,10000,255)"});
  return wire;
}

TEST_F(ApnSetupTest, TheApnOfTheManualSettingOrTheOperator) {
  const std::string write = R"(AT+CGDCONT=1,"IP",")";
  struct Row {
    const char* name;
    std::string manual;
    std::string imsi;
    Strings middle;
  } rows[] = {
      {"a manual APN",
       "my.apn",
       "208011234567890",
       {"AT+CGATT=0", "AT+CGDCONT=1", write + "my.apn\"", "AT+CGACT=1,1"}},
      {"20801",
       "",
       "208011234567890",
       {"AT+CIMI", "AT+CGATT=0", "AT+CGDCONT=1", write + "orange\"", "AT+CGACT=1,1"}},
      {"21403",
       "",
       "214031234567890",
       {"AT+CIMI", "AT+CGATT=0", "AT+CGDCONT=1", write + "orangeworld\"", "AT+CGACT=1,1"}},
      {"21409",
       "",
       "21409",
       {"AT+CIMI", "AT+CGATT=0", "AT+CGDCONT=1", write + "orangeworld\"", "AT+CGACT=1,1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.sim.set("contexts", Json::array());
    world.sim.set("imsi", row.imsi);
    world.store.set_config("NETWORK", "manual_apn", row.manual);
    capture.clear();
    const std::size_t before = world.sim.received().size();
    driver.configure_apn();
    EXPECT_EQ(received_since(before), configure_wire(row.middle));
    EXPECT_TRUE(capture.contains(log::WARNING, "Modem does not have APN data"));
    EXPECT_TRUE(capture.contains(log::WARNING,
                                 "configure_apn| APN(None) is not correct. Reconfiguring..."));
    EXPECT_EQ(capture.messages().back(), "APN configured successfully");
  }
}

TEST_F(ApnSetupTest, NoApnKnownTakesTheAutomaticPath) {
  world.sim.set("contexts", Json::array({{{"cid", 2}, {"apn", "old"}}}));
  struct Row {
    const char* name;
    Json imsi_answer;
    std::string line;
  } rows[] = {
      {"an unknown operator", nullptr,
       "get_correct_apn| Obtained imsi 001011234567890 not in apn_data"},
      {"an IMSI that cannot be read",
       {{"lines", {"ERROR"}}},
       "get_correct_apn| Error obtaining imsi. AT command did not return OK"},
  };
  world.sim.set("imsi", "001011234567890");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.sim.answer("AT+CIMI", row.imsi_answer);
    capture.clear();
    const std::size_t before = world.sim.received().size();
    driver.configure_apn();
    const std::size_t cimi_attempts = row.imsi_answer.is_null() ? 1 : 3;
    Strings middle(cimi_attempts, "AT+CIMI");
    const Strings rest = {"AT+CGATT=0", "AT+CGDCONT=2",         "AT+CRESET", "\n", "\n", "\n", "AT",
                          "AT+CMEE=1",  "AT+USBNETIP=0,155,100"};
    middle.insert(middle.end(), rest.begin(), rest.end());
    EXPECT_EQ(received_since(before), configure_wire(middle));
    EXPECT_TRUE(capture.contains(log::WARNING, row.line) || capture.contains(log::ERROR, row.line));
    EXPECT_TRUE(capture.contains(
        log::WARNING, "configure_apn| Could not obtain apn. Trying to activate automatically ..."));
    EXPECT_EQ(capture.messages().back(), "APN configured successfully");
    world.sim.set("contexts", Json::array({{{"cid", 2}, {"apn", "old"}}}));
  }
}

TEST_F(ApnSetupTest, TheModemsContextsDecideWhatIsRewritten) {
  world.store.set_config("NETWORK", "manual_apn", "internet");
  const std::string three_then_one = R"(+CGDCONT: 3,"IP","ims","0.0.0.0",0,0,0,0)";
  const std::string one_other = R"(+CGDCONT: 1,"IP","other","0.0.0.0",0,0,0,0)";
  struct Row {
    const char* name;
    Json contexts;
    Json contexts_answer;  // null: the modem's own answer
    Strings middle;
    std::string line;
  } rows[] = {
      {"1 and 3, 1 right",
       Json::array({{{"cid", 1}, {"apn", "internet"}}, {{"cid", 3}, {"apn", "ims"}}}),
       nullptr,
       {"AT+CGACT=1,1"},
       "configure_apn| Current APN(internet) is already set correctly"},
      {"3 then 1, 1 with another APN",
       Json::array(),
       {{"lines", {three_then_one, one_other, "OK"}}},
       {"AT+CGATT=0", "AT+CGDCONT=3", "AT+CGDCONT=1", R"(AT+CGDCONT=1,"IP","internet")",
        "AT+CGACT=1,1"},
       "configure_apn| APN(other) is not correct. Reconfiguring..."},
      {"only the letter case differs",
       Json::array({{{"cid", 1}, {"apn", "Internet"}}}),
       nullptr,
       {"AT+CGATT=0", "AT+CGDCONT=1", R"(AT+CGDCONT=1,"IP","internet")", "AT+CGACT=1,1"},
       "configure_apn| APN(Internet) is not correct. Reconfiguring..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.sim.set("contexts", row.contexts);
    world.sim.answer("AT+CGDCONT?", row.contexts_answer);
    capture.clear();
    const std::size_t before = world.sim.received().size();
    driver.configure_apn();
    EXPECT_EQ(received_since(before), configure_wire(row.middle));
    EXPECT_TRUE(capture.contains(log::INFO, row.line) || capture.contains(log::WARNING, row.line));
  }
}

TEST_F(ApnSetupTest, DnsAndConnectivityEnds) {
  world.store.set_config("NETWORK", "manual_apn", "internet");
  // The resolver first, then the network's DNS.
  world.sim.set("pings", {{"8.8.8.8", "none"}});
  std::size_t before = world.sim.received().size();
  driver.configure_apn();
  Strings wire = received_since(before);
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[wire.size() - 2], R"(AT+CPING="8.8.8.8",1,1,64,1000,10000,255)");
  EXPECT_EQ(wire.back(), R"(AT+CPING="10.111.1.1",1,1,64,1000,10000,255)");
  // No primary DNS: the error after dial mode 0 and the pause.
  world.sim.set("dns", nullptr);
  clock.clear_sleeps();
  before = world.sim.received().size();
  try {
    driver.configure_apn();
    FAIL() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Could not find primary DNS");
  }
  wire = received_since(before);
  EXPECT_EQ(Strings(wire.end() - 2, wire.end()), (Strings{"AT+DIALMODE=0", "AT+CDNSCFG?"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1}));
}

TEST_F(ApnSetupTest, ARefusedStoredApnNeverReachesTheModem) {
  const std::string apn = "x\",\"\";+CFUN=0";
  world.store.set_config("NETWORK", "manual_apn", apn);
  const std::size_t before = world.sim.received().size();
  EXPECT_THROW(driver.configure_apn(), ATCommandException);
  for (const std::string& line : received_since(before)) {
    EXPECT_EQ(line.find("CFUN"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"x"), std::string::npos) << line;
  }
}

TEST_F(ApnSetupTest, ActiveApn) {
  struct Row {
    const char* name;
    Json contexts;
    Json contexts_answer;
    std::optional<std::string> apn;
    Strings wire;
  } rows[] = {
      {"none active",
       Json::array({{{"cid", 1}, {"apn", "a"}}}),
       nullptr,
       std::nullopt,
       {"AT+CGACT?"}},
      {"the second active",
       Json::array({{{"cid", 1}, {"apn", "a"}}, {{"cid", 2}, {"apn", "b"}, {"active", true}}}),
       nullptr,
       "b",
       {"AT+CGACT?", "AT+CGDCONT?"}},
      {"active but not in the map",
       Json::array({{{"cid", 2}, {"apn", "b"}, {"active", true}}}),
       {{"lines", {R"(+CGDCONT: 1,"IP","a")", "OK"}}},
       std::nullopt,
       {"AT+CGACT?", "AT+CGDCONT?"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.sim.set("contexts", row.contexts);
    world.sim.answer("AT+CGDCONT?", row.contexts_answer);
    capture.clear();
    const std::size_t before = world.sim.received().size();
    EXPECT_EQ(driver.get_active_apn(), row.apn);
    EXPECT_EQ(received_since(before), row.wire);
    EXPECT_EQ(capture.messages().back(), "Active APN: " + row.apn.value_or("None"));
  }
}

TEST(ApnDataTest, TheOperatorTable) {
  const Strings keys = {"90140", "29505", "21403", "21404", "21405", "21407", "21408", "21401",
                        "21406", "21409", "21417", "21418", "21419", "21421", "21422", "21425",
                        "26806", "26801", "26803", "26802", "26804", "20801", "20802", "20808",
                        "20810", "20820", "22201", "22210", "22288", "22250", "22208", "22233",
                        "20601", "20610", "20620", "20612", "20416", "20402", "20408", "20404",
                        "20409", "24603", "24601", "24602", "29341", "29340", "29370", "29364",
                        "22610", "22605", "22601", "22603"};
  Strings table_keys;
  for (const auto& [key, apn] : APN_DATA) {
    table_keys.emplace_back(key);
    EXPECT_EQ(apn_fault(apn), std::nullopt) << apn;
    EXPECT_FALSE(apn.empty());
  }
  EXPECT_EQ(table_keys, keys);
  const std::vector<std::pair<Strings, std::string>> given = {
      {{"29505"}, "em"},
      {{"21403", "21409"}, "orangeworld"},
      {{"21404", "26806", "26802", "20416", "20402", "20408", "20409", "24602", "29341", "29370",
        "22605"},
       "internet"},
      {{"21421"}, "jazzinternet"},
      {{"26803"}, "umts"},
      {{"20801", "20802"}, "orange"},
      {{"20808", "20810"}, "sl2sfr"},
      {{"22250"}, "iliad"},
      {{"20612"}, "web"},
      {{"29340"}, "websi"},
      {{"22610"}, "net"},
  };
  std::set<std::string> given_keys;
  for (const auto& [codes, apn] : given) {
    for (const std::string& code : codes) {
      EXPECT_EQ(apn_for_operator(code), apn) << code;
      given_keys.insert(code);
    }
  }
  EXPECT_EQ(given_keys.size(), 24u);
  // The other 28: domain names, five pairs sharing one, all others distinct.
  const std::vector<Strings> pairs = {{"21401", "21406"},
                                      {"26801", "26804"},
                                      {"22210", "22233"},
                                      {"24601", "24603"},
                                      {"20404", "22601"}};
  std::set<std::string> others;
  std::size_t rows = 0;
  for (const auto& [key, apn] : APN_DATA) {
    if (given_keys.contains(std::string(key))) {
      continue;
    }
    ++rows;
    EXPECT_NE(apn.find('.'), std::string_view::npos) << key;
    others.insert(std::string(apn));
  }
  EXPECT_EQ(rows, 28u);
  EXPECT_EQ(others.size(), 28u - pairs.size());
  for (const Strings& pair : pairs) {
    EXPECT_EQ(apn_for_operator(pair[0]), apn_for_operator(pair[1])) << pair[0];
  }
  EXPECT_EQ(apn_for_operator("2080"), std::nullopt);
  EXPECT_EQ(apn_for_operator("208011"), std::nullopt);
}

}  // namespace
}  // namespace dcf::network::mobile
