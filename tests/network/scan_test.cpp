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

// nmcli's Wi-Fi table: each cell padded by characters to its column's width.
struct ScanTable {
  size_t ssid_width = 8;
  std::string text;

  static std::string padded(const std::string& cell, size_t width) {
    return cell + std::string(width > characters(cell) ? width - characters(cell) : 1, ' ');
  }
  std::string line(const std::vector<std::string>& cells) const {
    const size_t widths[] = {8, 19, ssid_width, 7, 6, 12, 8, 6};
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += i < 8 ? padded(cells[i], widths[i]) : cells[i];
    }
    return out;
  }
  ScanTable& header() {
    text = line({"IN-USE", "BSSID", "SSID", "MODE", "CHAN", "RATE", "SIGNAL", "BARS", "SECURITY"});
    return *this;
  }
  ScanTable& row(const std::string& ssid, const std::string& signal,
                 const std::string& in_use = "") {
    text += "\n" + line({in_use, "AA:BB:CC:DD:EE:0" + std::to_string(text.size() % 10), ssid,
                         "Infra", "6", "54 Mbit/s", signal, "\u2582\u2584\u2586_", "WPA2"});
    return *this;
  }
};

using WifiScan = NetworkTest;

TEST_F(WifiScan, TheWorkedExample) {
  ScanTable table;
  table.header().row("Garage", "82", "*").row("--", "74").row("Garage", "57").row("Office", "41");
  // The columns stand where the example has them.
  EXPECT_EQ(table.text.find(" SSID"), 26u);
  EXPECT_EQ(table.text.find("MODE"), 35u);
  EXPECT_EQ(table.text.find(" SIGNAL"), 59u);
  EXPECT_EQ(table.text.find("BARS"), 68u);
  sim.set_scan(table.text);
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
  // The rescan goes through sudo, its output unlogged.
  EXPECT_EQ(sim.sudo_argvs(), (std::vector<std::vector<std::string>>{
                                  {"nmcli", "device", "wifi", "list", "--rescan", "yes"}}));
}

struct ScanCase {
  const char* name;
  std::string table;
  Json expected;
  std::vector<std::string> errors;
};

TEST_F(WifiScan, Table) {
  const auto table = [](size_t ssid_width,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
    ScanTable t;
    t.ssid_width = ssid_width;
    t.header();
    for (const auto& [ssid, signal] : rows) {
      t.row(ssid, signal);
    }
    return t.text;
  };
  const auto networks = [](const std::vector<std::pair<std::string, int>>& pairs) {
    Json result = Json::object();
    for (size_t n = 0; n < pairs.size(); ++n) {
      result["ssid_" + std::to_string(n)] = pairs[n].first;
      result["signal_" + std::to_string(n)] = pairs[n].second;
    }
    return result;
  };
  // Nine SSIDs whose pairs make the printed form exactly 500 characters (8 of 27, one of 23).
  std::vector<std::pair<std::string, std::string>> edge;
  std::vector<std::pair<std::string, int>> edge_result;
  for (int i = 0; i < 9; ++i) {
    const std::string ssid = "N" + std::to_string(i) + std::string(i < 8 ? 25 : 21, 'x');
    edge.emplace_back(ssid, "90");
    edge_result.emplace_back(ssid, 3);
  }
  auto over = edge;
  over[8].first += "y";  // 501 characters: left out, and the short one after it too
  over.emplace_back("S", "90");
  auto over_result = edge_result;
  over_result.pop_back();

  const std::string unexpected = "ERROR parsing line: invalid literal for int() with base 10: ";
  const ScanCase cases[] = {
      {"levels of 80, 79, 50, 49, 30 and 29",
       table(8, {{"a", "80"}, {"b", "79"}, {"c", "50"}, {"d", "49"}, {"e", "30"}, {"f", "29"}}),
       networks({{"a", 3}, {"b", 2}, {"c", 2}, {"d", 1}, {"e", 1}, {"f", 0}}),
       {}},
      {"hidden networks: skipped without a number; read after the signal",
       table(8, {{"--", "70"}, {"A", "70"}, {"--", ""}, {"B", "40"}}),
       networks({{"A", 2}, {"B", 1}}),
       {unexpected + "''"}},
      {"empty, fractional and signed signal cells",
       table(8, {{"A", ""}, {"B", "41.5"}, {"C", "+85"}, {"D", "1_0"}, {"E", "60"}}),
       networks({{"C", 3}, {"E", 2}}),
       {unexpected + "''", unexpected + "'41.5'", unexpected + "'1_0'"}},
      {"two access points of one network",
       table(8, {{"Shop", "81"}, {"Shop", "33"}}),
       networks({{"Shop", 3}, {"Shop", 1}}),
       {}},
      {"blanks, letters beyond ASCII, quotes and a backslash",
       table(14, {{"  My Net", "55"},
                  {"A\u00f1o", "55"},
                  {"Say \"hi\"", "55"},
                  {"it's", "55"},
                  {"back\\slash", "55"}}),
       networks(
           {{"My Net", 2}, {"A\u00f1o", 2}, {"Say \"hi\"", 2}, {"it's", 2}, {"back\\slash", 2}}),
       {}},
      {"the 500 limit at its exact edge", table(30, edge), networks(edge_result), {}},
      {"one over the limit, and a later shorter network",
       table(30, over),
       networks(over_result),
       {}},
      {"no output", "", Json::object(), {}},
      {"the header alone", table(8, {}), Json::object(), {}},
      {"a title missing",
       "IN-USE  BSSID              SSID    MODE   CHAN  RATE        SIGNAL  SECURITY\n"
       "        AA:BB:CC:DD:EE:01  Garage  Infra  6     54 Mbit/s   82      WPA2",
       Json::object(),
       {"get_dic_ssids| Unexpected header of the Wi-Fi list: IN-USE  BSSID              SSID    "
        "MODE   CHAN  RATE        SIGNAL  SECURITY"}},
  };
  LogCapture cap("Network");
  Network& net = network();
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_scan(c.table);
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
  set_nmcli_time_limit(0.5);
  sim.add_knob({{"match", {"device", "wifi", "list"}}, {"hang", true}, {"times", 1}});
  Network& net = network();
  EXPECT_THROW(net.get_dic_ssids(), dcf::TimeoutError);
  ScanTable table;
  sim.set_scan(table.header().row("Garage", "82").text);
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
