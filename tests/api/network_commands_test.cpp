// The network commands end to end: another process calls the command API of this process, whose
// change loop rebuilds the interface through the stand-in nmcli.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "api/command_registry.hpp"
#include "network/mobile/layer_stop.hpp"
#include "network/network.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::api {
namespace {

using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;
namespace fs = std::filesystem;

Json failed(const std::string& text) {
  return Json{{"error", "Command processing failed: " + text}};
}

// The manager's change loop on a thread of this process; Ethernet without link, the modem layer
// stopped (its reset fails at once), nothing flagged at the start.
class NetworkCommands : public testing::ApiOnPair {
 protected:
  void SetUp() override {
    ApiOnPair::SetUp();
    // Before the change loop, whose thread and reset threads take no part in the fork gate.
    caller.emplace(*_api);
    network::set_fs_root(root.path());
    network::mobile::LayerStop::request();
    network().initialize();
    for (network::InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
    loop = std::async(std::launch::async, [this] { network().handle_network_cfg_changes(stop); });
  }
  void TearDown() override {
    stop.set();
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    network::mobile::LayerStop::clear();
    network::set_fs_root("/");
    caller.reset();
    ApiOnPair::TearDown();
  }
  static network::Network& network() { return network::Network::instance(); }
  Json manual_apn() {
    return config::ConfigHandler::instance().get_config("NETWORK", "manual_apn");
  }
  // The Wi-Fi connects that went through sudo.
  Argvs connects() const {
    Argvs found;
    for (const Argv& argv : sim.sudo_argvs()) {
      if (argv.size() > 4 && argv[2] == "device" && argv[3] == "wifi") {
        found.push_back(argv);
      }
    }
    return found;
  }

  // The reset's pauses pass at once.
  platform::ManualClock clock;
  platform::ScopedClock use_clock{clock};
  dcf::testing::TempDir root{"dcf-netcmd"};
  network::testing::NmcliSim sim;
  toolbox::Event stop;
  std::future<void> loop;
  std::optional<testing::CallerProcess> caller;
};

TEST_F(NetworkCommands, AWifiSettingFromAnotherProcessRebuildsTheWifi) {
  const std::string ssid = "Our \"Net\"; $(touch x)";
  const std::string key = "it's \"a\" `touch y` key";
  Json state = sim.state();
  state["networks"] = {{ssid, {{"psk", key}}}};
  sim.set_state(state);
  sim.clear_calls();
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(caller->call(SetWpaConfigCommand(ssid, key)), Json({{"data", nullptr}}));
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] {
        const Json profile = sim.profile(ssid);
        if (profile.is_null() || profile["properties"]["ipv4.route-metric"] != "300") {
          return false;
        }
        const Argvs calls = sim.nmcli_argvs();
        return std::find(calls.begin(), calls.end(),
                         Argv{"nmcli", "--wait", "0", "connection", "up", "uuid",
                              profile["uuid"]}) != calls.end();
      },
      std::chrono::seconds(60)));
  // The reset's commands, each outside text one argument; the profile named by its UUID.
  const std::string uuid = sim.profile(ssid)["uuid"];
  const Argvs all = sim.nmcli_argvs();
  const auto has = [&](const Argv& argv) {
    return std::find(all.begin(), all.end(), argv) != all.end();
  };
  EXPECT_TRUE(has({"nmcli", "--ask", "device", "wifi", "connect", ssid}));
  EXPECT_TRUE(has({"nmcli", "connection", "show", "uuid", uuid}));
  EXPECT_TRUE(has({"nmcli", "connection", "modify", "uuid", uuid, "connection.metered", "yes"}));
  EXPECT_TRUE(has({"nmcli", "connection", "modify", "uuid", uuid, "ipv4.route-metric", "300"}));
  EXPECT_EQ(sim.profile(ssid)["secrets"]["802-11-wireless-security.psk"], key);
  for (const Argv& argv : sim.tools().argvs("sudo")) {
    for (const std::string& arg : argv) {
      EXPECT_EQ(arg.find("touch y"), std::string::npos);
    }
  }
  bool on_stdin = false;
  for (const Json& record : sim.records()) {
    on_stdin = on_stdin || record["secret"] == "stdin";
    EXPECT_NE(record["secret"], "argv");
  }
  EXPECT_TRUE(on_stdin);
  for (const fs::path& where : {cwd, sim.tools().state(), root.path()}) {
    EXPECT_FALSE(fs::exists(where / "x"));
    EXPECT_FALSE(fs::exists(where / "y"));
  }

  // The same values again still rebuild the Wi-Fi.
  const std::size_t before = connects().size();
  ASSERT_EQ(caller->call(SetWpaConfigCommand(ssid, key)), Json({{"data", nullptr}}));
  EXPECT_TRUE(dcf::testing::wait_until([&] { return connects().size() > before; },
                                       std::chrono::seconds(60)));
}

TEST_F(NetworkCommands, RefusedApnsAndInterfaces) {
  config::ConfigHandler::instance().set_config("NETWORK", "manual_apn", "internet.v6");
  const std::string refused[] = {"inter\"net", "internet\r",           "internet\n",
                                 "a;b",        std::string("a\0b", 3), std::string(101, 'a'),
                                 "intérnet",   "internet\r\nAT+CFUN=0"};
  for (const std::string& apn : refused) {
    SCOPED_TRACE(apn);
    EXPECT_THROW(network().set_new_apn_config(apn), dcf::ValueError);
    const Json answer = caller->call(SetMobileApnCommand(apn));
    EXPECT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(manual_apn(), "internet.v6");
  }
  // The limits themselves are APNs.
  for (const std::string& apn : {std::string(), std::string(100, 'a'), std::string("a.b-c_D9")}) {
    EXPECT_EQ(caller->call(SetMobileApnCommand(apn)), Json({{"data", nullptr}}));
    EXPECT_EQ(manual_apn(), apn);
  }
  EXPECT_EQ(caller->call(SetIfaceStaticCfgCommand(1, Json::object())),
            failed("Invalid interface 1"));
}

}  // namespace
}  // namespace dcf::api
