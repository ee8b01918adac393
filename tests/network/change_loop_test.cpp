// The change-handling loop and the hotspot cycle, against the stand-in nmcli.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "network/mobile/layer_stop.hpp"
#include "network/network.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network/network_fixture.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// The loop on its own thread. Ethernet finds no link, Wi-Fi has no SSID, and the modem layer is
// stopped, so that every 4G reset fails at once.
class ChangeLoop : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    set_fs_root(root.path());
    mobile::LayerStop::request();
  }
  void TearDown() override {
    stop_loop();
    mobile::LayerStop::clear();
    NetworkTest::TearDown();
  }
  void start_loop() {
    loop = std::async(std::launch::async, [this] { network().handle_network_cfg_changes(stop); });
  }
  bool stop_loop() {
    if (!loop.valid()) {
      return true;
    }
    stop.set();
    const bool ended = loop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    loop.get();
    return ended;
  }
  // The interfaces of the "Handling ..." lines, in order.
  std::vector<std::string> handled() const {
    std::vector<std::string> names;
    for (const auto& line : cap.lines()) {
      if (line.level == log::CRITICAL && line.message.starts_with("Handling ")) {
        names.push_back(line.message.substr(9, line.message.find(' ', 9) - 9));
      }
    }
    return names;
  }
  std::size_t count(const std::vector<std::string>& names, const std::string& name) const {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  dcf::testing::TempDir root{"dcf-loop"};
  toolbox::Event stop;
  std::future<void> loop;
  LogCapture cap{"Network"};
};

TEST_F(ChangeLoop, FirstPassFailingResetAndStop) {
  network();
  start_loop();
  // The first pass starts the three resets in table order; the failing 4G reset is taken up
  // again at a later pass, as often as it fails.
  ASSERT_TRUE(
      wait_until([&] { return count(handled(), "MOBILE") >= 3; }, std::chrono::seconds(60)));
  const auto names = handled();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"ETHERNET", "WLAN", "MOBILE"}));
  EXPECT_EQ(count(names, "ETHERNET"), 1u);
  EXPECT_EQ(count(names, "WLAN"), 1u);
  EXPECT_EQ(count(names, "USB"), 0u);
  EXPECT_TRUE(cap.contains(log::INFO, "handle_network_cfg_changes"));
  EXPECT_TRUE(cap.contains(log::WARNING, "No interface link found"));
  EXPECT_TRUE(cap.contains(log::WARNING, "WiFi SSID has not been set. Can not connect to WiFi"));
  // The stop ends the loop with every reset thread joined.
  ASSERT_TRUE(stop_loop());
  for (InterfaceEntry& entry : network().network_interfaces()) {
    const auto thread = entry.thread();
    EXPECT_TRUE(entry.key == NetworkIfaceType::USB ? !thread : !thread->is_alive());
  }
}

TEST_F(ChangeLoop, AChangeDuringARunningResetIsAppliedOnceItEnds) {
  for (InterfaceEntry& entry : network().network_interfaces()) {
    entry.has_conf_changed.clear();
  }
  Json state = sim.state();
  state["networks"] = {{"First", {{"psk", nullptr}}}, {"Second", {{"psk", nullptr}}}};
  sim.set_state(state);
  // The first reset's opening command takes 4 s.
  sim.add_knob({{"match", {"device", "show", "wlan0"}}, {"delay", 4}, {"times", 1}});
  store->set_config("NETWORK", "ssid", "First");
  network().flag_interface_reset(NetworkIfaceType::WLAN);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return count(handled(), "WLAN") == 1; }));
  // The reset read its settings before its first command, which now takes its 4 s.
  ASSERT_TRUE(wait_until([&] {
    const Argvs calls = sim.nmcli_argvs();
    return std::find(calls.begin(), calls.end(), Argv{"nmcli", "device", "show", "wlan0"}) !=
           calls.end();
  }));
  store->set_config("NETWORK", "ssid", "Second");
  network().flag_interface_reset(NetworkIfaceType::WLAN);
  ASSERT_TRUE(wait_until([&] { return count(handled(), "WLAN") == 2; }, std::chrono::seconds(60)));
  // Told once, however many passes the change waited.
  const auto lines = cap.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.message ==
                                   "Can not start iface configuration thread. Thread is already "
                                   "running.";
                          }),
            1);
  ASSERT_TRUE(wait_until([&] {
    return !sim.profile("Second").is_null() && sim.profile("Second")["state"] == "activated";
  }));
  ASSERT_TRUE(stop_loop());
  // One reset per value, the second with the latest one.
  Argvs connects;
  for (const Argv& argv : sim.sudo_argvs()) {
    if (argv.size() > 3 && argv[2] == "device" && argv[3] == "wifi") {
      connects.push_back(argv);
    }
  }
  EXPECT_EQ(connects, (Argvs{{"nmcli", "--ask", "device", "wifi", "connect", "First"},
                             {"nmcli", "--ask", "device", "wifi", "connect", "Second"}}));
  EXPECT_EQ(count(handled(), "WLAN"), 2u);
}

// The hotspot cycle, step by step on the manual clock, with the world each step finds.
class HotspotCycle : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    store->set_config("NETWORK", "access_point_pass", "12345678");
    network().initialize();
    for (InterfaceEntry& entry : network().network_interfaces()) {
      entry.has_conf_changed.clear();
    }
  }
  InterfaceEntry& wlan() { return network().network_interface(NetworkIfaceType::WLAN); }
  void take_hotspot_down_elsewhere() {
    Json state = sim.state();
    for (Json& p : state["profiles"]) {
      p["state"] = "";
      p["device"] = "";
    }
    sim.set_state(state);
  }

  platform::ManualClock clock{1'700'000'000.0, 1000.0};
  platform::ScopedClock use_clock{clock};
  LogCapture cap{"Network"};
  LogCapture ap_cap{"AccessPoint"};
};

TEST_F(HotspotCycle, Steps) {
  const Argv listing = {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"};
  struct Step {
    const char* name;
    std::function<void()> before;
    bool lists;    // the step lists wlan0's profiles
    bool creates;  // a hotspot is brought up
    bool active_after;
    bool flags_wlan;
    std::vector<std::string> lines;  // of the Network logger
  };
  const std::vector<Step> steps = {
      {"before the first Wi-Fi reset: only the warning",
       [] {},
       false,
       false,
       false,
       false,
       {"WLAN setup has not yet been completed. Skipping AP configuration ..."}},
      {"window open, nothing active on wlan0: the hotspot is made",
       [this] { wlan().set_last_timestamp(clock.monotonic()); },
       true,
       true,
       true,
       false,
       {"WLAN interface is not active"}},
      {"window open, the hotspot up: its own profile counts", [] {}, true, false, true, false, {}},
      {"its profile went down by other means: not brought back",
       [this] { take_hotspot_down_elsewhere(); },
       true,
       false,
       true,
       false,
       {"WLAN interface is not active"}},
      {"window expired, hotspot still marked active: removed, WLAN flagged",
       [this] { clock.advance(15 * 60.0 + 1.0); },
       false,
       false,
       false,
       true,
       {"AP running time has finished. Removing Access Point!"}},
      {"window expired, hotspot inactive: nothing", [] {}, false, false, false, false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    sim.clear_calls();
    cap.clear();
    wlan().has_conf_changed.clear();
    network().handle_ap_iteration();
    const Argvs calls = sim.nmcli_argvs();
    EXPECT_EQ(!calls.empty() && calls.front() == listing, step.lists);
    const Json hotspot = sim.profile("KastelHotspot");
    const bool created = std::any_of(calls.begin(), calls.end(), [&](const Argv& argv) {
      return argv.size() > 4 && argv[1] == "connection" && argv[2] == "up" && !hotspot.is_null() &&
             argv[3] == "uuid" && argv[4] == hotspot["uuid"];
    });
    EXPECT_EQ(created, step.creates);
    EXPECT_EQ(network().is_access_point_running(), step.active_after);
    EXPECT_EQ(wlan().has_conf_changed.is_set(), step.flags_wlan);
    std::vector<std::string> lines;
    for (const auto& line : cap.lines()) {
      if (line.level >= log::INFO) {
        lines.push_back(line.message);
      }
    }
    EXPECT_EQ(lines, step.lines);
  }
  // The creation met a hotspot it holds to be up; the expiry took it down.
  EXPECT_TRUE(ap_cap.contains(log::WARNING, "AP is already active"));
  EXPECT_TRUE(ap_cap.contains(log::WARNING, "Removing Access Point ..."));
}

TEST_F(HotspotCycle, Queries) {
  EXPECT_EQ(network().get_access_point_ssid(), "Kastel_Dcf40");
  EXPECT_FALSE(network().is_access_point_running());
  EXPECT_TRUE(network().are_network_conf_changes_handled());
  EXPECT_TRUE(cap.contains(log::ERROR, "are_network_conf_changes_handled -> True"));
  network().flag_interface_reset(NetworkIfaceType::USB);
  EXPECT_FALSE(network().are_network_conf_changes_handled());
  EXPECT_TRUE(cap.contains(log::ERROR, "are_network_conf_changes_handled -> False"));
}

}  // namespace
}  // namespace dcf::network::testing
