#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;

size_t characters(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    toolbox::utf8::decode(text, pos);
  }
  return count;
}

// The stand-in's access points, in the order nmcli lists them.
Json access_points(const std::vector<std::pair<std::string, Json>>& rows) {
  Json list = Json::array();
  for (const auto& [ssid, signal] : rows) {
    list.push_back({{"ssid", ssid}, {"signal", signal}});
  }
  return list;
}

using WifiScan = NetworkTest;

TEST_F(WifiScan, TheWorkedExample) {
  sim.set_scan(access_points({{"Garage", 82}, {"", 74}, {"Garage", 57}, {"Office", 41}}));
  Network& net = network();
  LogCapture cap("Network");
  const Json result = net.get_dic_ssids();
  EXPECT_EQ(toolbox::dump_json(result),
            R"({"ssid_0": "Garage", "signal_0": 3, "ssid_1": "Garage", "signal_1": 2, )"
            R"("ssid_2": "Office", "signal_2": 1})");
  EXPECT_EQ(characters(toolbox::py_repr(result)), 105u);
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"get_dic_ssids| {'ssid_0': 'Garage', 'signal_0': 3, "
                                     "'ssid_1': 'Garage', 'signal_1': 2, 'ssid_2': 'Office', "
                                     "'signal_2': 1}"});
  // The rescan goes through sudo, terse and escaped, its output unlogged.
  EXPECT_EQ(sim.sudo_argvs(),
            (std::vector<std::vector<std::string>>{{"nmcli", "-t", "-e", "yes", "-f", "SSID,SIGNAL",
                                                    "device", "wifi", "list", "--rescan", "yes"}}));
}

// Names that take two screen columns per character, or hold nmcli's separator and escape
// character: the aligned table shifted such lines, the terse one keeps them.
TEST_F(WifiScan, NamesOfEveryKind) {
  sim.set_scan(access_points({{"\u6771\u4eac\u30ab\u30d5\u30a7", 81},
                              {"Caf\u00e9 \U0001F4F6", 60},
                              {"a:b", 45},
                              {"back\\slash\\", 35},
                              {"x\\:y", 20},
                              {"Say \"hi\" it's", 90}}));
  LogCapture cap("Network");
  const Json result = network().get_dic_ssids();
  EXPECT_EQ(result, Json({{"ssid_0", "\u6771\u4eac\u30ab\u30d5\u30a7"},
                          {"signal_0", 3},
                          {"ssid_1", "Caf\u00e9 \U0001F4F6"},
                          {"signal_1", 2},
                          {"ssid_2", "a:b"},
                          {"signal_2", 1},
                          {"ssid_3", "back\\slash\\"},
                          {"signal_3", 1},
                          {"ssid_4", "x\\:y"},
                          {"signal_4", 0},
                          {"ssid_5", "Say \"hi\" it's"},
                          {"signal_5", 3}}));
  for (const auto& line : cap.lines()) {
    EXPECT_NE(line.level, dcf::log::ERROR) << line.message;
  }
}

struct ScanCase {
  const char* name;
  Json scan;
  Json expected;
  std::vector<std::string> errors;
};

TEST_F(WifiScan, Table) {
  const auto networks = [](const std::vector<std::pair<std::string, int>>& pairs) {
    Json result = Json::object();
    for (size_t n = 0; n < pairs.size(); ++n) {
      result["ssid_" + std::to_string(n)] = pairs[n].first;
      result["signal_" + std::to_string(n)] = pairs[n].second;
    }
    return result;
  };
  // Nine SSIDs whose pairs make the printed form exactly 500 characters (8 of 27, one of 23).
  std::vector<std::pair<std::string, Json>> edge;
  std::vector<std::pair<std::string, int>> edge_result;
  for (int i = 0; i < 9; ++i) {
    const std::string ssid = "N" + std::to_string(i) + std::string(i < 8 ? 25 : 21, 'x');
    edge.emplace_back(ssid, 90);
    edge_result.emplace_back(ssid, 3);
  }
  auto over = edge;
  over[8].first += "y";  // 501 characters: left out, and the short one after it too
  over.emplace_back("S", 90);
  auto over_result = edge_result;
  over_result.pop_back();

  const std::string unexpected = "ERROR parsing line: invalid literal for int() with base 10: ";
  const ScanCase cases[] = {
      {"levels of 80, 79, 50, 49, 30 and 29",
       access_points({{"a", 80}, {"b", 79}, {"c", 50}, {"d", 49}, {"e", 30}, {"f", 29}}),
       networks({{"a", 3}, {"b", 2}, {"c", 2}, {"d", 1}, {"e", 1}, {"f", 0}}),
       {}},
      {"hidden networks: skipped without a number; read after the signal",
       access_points({{"", 70}, {"A", 70}, {"", ""}, {"B", 40}}),
       networks({{"A", 2}, {"B", 1}}),
       {unexpected + "''"}},
      {"empty, fractional and signed signal cells",
       access_points({{"A", ""}, {"B", "41.5"}, {"C", "+85"}, {"D", "1_0"}, {"E", 60}}),
       networks({{"C", 3}, {"E", 2}}),
       {unexpected + "''", unexpected + "'41.5'", unexpected + "'1_0'"}},
      {"two access points of one network",
       access_points({{"Shop", 81}, {"Shop", 33}}),
       networks({{"Shop", 3}, {"Shop", 1}}),
       {}},
      {"blanks around a name", access_points({{"  My Net ", 55}}), networks({{"My Net", 2}}), {}},
      {"the 500 limit at its exact edge", access_points(edge), networks(edge_result), {}},
      {"one over the limit, and a later shorter network",
       access_points(over),
       networks(over_result),
       {}},
      {"no network", Json::array(), Json::object(), {}},
  };
  LogCapture cap("Network");
  Network& net = network();
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_scan(c.scan);
    cap.clear();
    const Json result = net.get_dic_ssids();
    EXPECT_EQ(result, c.expected);
    EXPECT_LE(characters(toolbox::py_repr(result)), 500u);
    std::vector<std::string> errors;
    for (const auto& line : cap.lines()) {
      if (line.level == dcf::log::ERROR) {
        errors.push_back(line.message);
      }
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "get_dic_ssids| " + toolbox::py_repr(result)));
  }
  EXPECT_EQ(characters(toolbox::py_repr(networks(edge_result))), 500u);
}

TEST_F(WifiScan, AFailingRunnerLeavesTheLockFree) {
  // Long enough for the stand-in to start and take its knob on a busy machine.
  set_nmcli_time_limit(3.0);
  sim.add_knob({{"match", {"device", "wifi", "list"}}, {"hang", true}, {"times", 1}});
  Network& net = network();
  EXPECT_THROW(net.get_dic_ssids(), dcf::TimeoutError);
  sim.set_scan(access_points({{"Garage", 82}}));
  EXPECT_EQ(net.get_dic_ssids().size(), 2u);
}

TEST_F(WifiScan, SignalLevels) {
  const std::pair<Json, std::optional<int>> cases[] = {
      {-50, 3},
      {-50.5, 2},
      {-60, 2},
      {-70, 1},
      {-70.5, 0},
      {-20, 3},
      {nullptr, std::nullopt},
      {"-50", std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [dbm, level] : cases) {
    EXPECT_EQ(Network::_get_signal_level(dbm), level) << dbm.dump();
  }
  Network& net = network();
  EXPECT_EQ(net.wifi_signal_level(), std::nullopt);  // nothing measured yet
  EXPECT_EQ(net.get_mobile_rssi(), 0);               // the modem never asked
  EXPECT_EQ(net.get_ssid_level("Garage"), "-no");
}

TEST_F(WifiScan, WifiSignalFromIw) {
  LogCapture cap("Network");
  Network& net = network();
  const std::tuple<std::optional<std::string>, std::optional<double>, const char*> cases[] = {
      {"-52", -52.0, nullptr},
      {"-67.5", -67.5, nullptr},
      {std::nullopt, std::nullopt, "Could not parse wifi signal level."},
      {"garbage", std::nullopt, "Could not parse wifi signal level."},
  };
  for (const auto& [signal, dbm, warning] : cases) {
    SCOPED_TRACE(signal.value_or("no link"));
    sim.set_wifi_signal(signal);
    cap.clear();
    EXPECT_EQ(net._get_wifi_signal_level(), dbm);
    EXPECT_TRUE(cap.contains(dcf::log::DEBUG, "get_wifi_signal_level"));
    if (warning != nullptr) {
      EXPECT_TRUE(cap.contains(dcf::log::WARNING, warning));
    }
    // The fixed pipeline, logged by the runner.
    EXPECT_TRUE(cap.contains(dcf::log::INFO,
                             "Executing: iw dev wlan0 link | grep 'signal:' | awk '{print $2}' - "
                             "stdout: " +
                                 signal.value_or("") + ", stderr: , exit_code: 0"));
  }
  // A pipeline that fails.
  sim.tools().add("awk", {.out = "", .exit_code = 2, .err = "awk: broken"});
  cap.clear();
  EXPECT_EQ(net._get_wifi_signal_level(), std::nullopt);
  EXPECT_TRUE(cap.contains(dcf::log::WARNING, "Could not get wifi signal level."));
}

}  // namespace
}  // namespace dcf::network::testing
