#include "system/system.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/installation_settings.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::system {
namespace {

namespace fs = std::filesystem;
using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using dcf::testing::TempDir;

// A fake /sys tree with a hardware monitor of the given name and readings (millidegrees).
void write_hwmon(const TempDir& sys, const std::string& device, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& inputs) {
  sys.write("class/hwmon/" + device + "/name", name + "\n");
  for (const auto& [file, value] : inputs) {
    sys.write("class/hwmon/" + device + "/" + file, value + "\n");
  }
}

class SystemChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    morlan::config::testing::station_store();
    const auto& pair = RedisPair::get();
    pair.flush_all();
    error_reporting::ErrorHandler::configure({pair.volatile_socket(), pair.persistent_socket()});
    System::set_sys_root(sys.path());
    toolbox::Singleton<System>::reset_instances();
    tools.add("dmesg");
  }

  void set_temperature(const std::string& millidegrees) {
    write_hwmon(sys, "hwmon1", "cpu_thermal", {{"temp1_input", millidegrees}});
  }
  // The fault lines of the registry's logger since the last call.
  std::vector<std::string> fault_lines() {
    std::vector<std::string> lines;
    for (const auto& line : faults.lines()) {
      if (line.message.starts_with("Adding error") || line.message.starts_with("Resolving")) {
        lines.push_back(line.message);
      }
    }
    faults.clear();
    return lines;
  }

  TempDir sys{"dcf-sys"};
  FakeTools tools;
  log::Logger& logger = log::LogHandler::instance().get_logger("System");
  log::Logger& fault_logger = log::LogHandler::instance().get_logger("ErrorHandler");
  LogCapture cap{"System"};
  LogCapture faults{"ErrorHandler"};
};

TEST_F(SystemChecks, TemperatureReportsFollowTheThresholdAndTheRearmStep) {
  struct Case {
    const char* reading;
    int level;
    const char* fault;  // "raise", "resolve" or ""
  };
  const std::vector<Case> cases = {
      {"60000", log::DEBUG, "resolve"}, {"82000", log::WARNING, "raise"},
      {"83000", log::WARNING, ""},      {"80000", log::DEBUG, ""},
      {"79500", log::DEBUG, "resolve"}, {"81000", log::WARNING, ""},
      {"82000", log::WARNING, "raise"}, {"84500", log::WARNING, "raise"},
      {"82000", log::WARNING, "raise"},
  };
  System& system = System::instance();
  auto& store = config::ConfigHandler::instance();
  for (const Case& c : cases) {
    set_temperature(c.reading);
    cap.clear();
    system.check_cpu_temperature();
    const double expected = std::stod(c.reading) / 1000.0;
    EXPECT_EQ(store.get_dynamic_pty("SYSTEM", "cpu_temp"), expected) << c.reading;
    const std::string shown = toolbox::format_float(expected);
    EXPECT_TRUE(cap.contains(c.level, "CPU temperature: " + shown + "°")) << c.reading;
    std::vector<std::string> expected_faults;
    if (std::string(c.fault) == "raise") {
      expected_faults.push_back("Adding error ErrorCode.CPU_TEMP: High CPU temperature(" + shown +
                                ") detected.");
    } else if (std::string(c.fault) == "resolve") {
      expected_faults.push_back("Resolving errors of type: CPU_TEMP ...");
    }
    EXPECT_EQ(fault_lines(), expected_faults) << c.reading;
  }
}

// A sensor that fails is no cool board: the stored reading becomes null (derating keeps its
// limit) and an open fault stays open until a reading shows the board cool again.
TEST_F(SystemChecks, AnUnreadableTemperatureIsStoredAsNoNumberAndKeepsAnOpenFault) {
  System& system = System::instance();
  set_temperature("85000");
  system.check_cpu_temperature();
  EXPECT_EQ(fault_lines().size(), 1U);
  fs::remove_all(sys.path() / "class");
  cap.clear();
  system.check_cpu_temperature();
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"No CPU temperature data available."});
  EXPECT_TRUE(config::ConfigHandler::instance().get_dynamic_pty("SYSTEM", "cpu_temp").is_null());
  EXPECT_TRUE(fault_lines().empty());
  EXPECT_DOUBLE_EQ(system.get_cpu_temperature(), 0.0);

  set_temperature("40000");
  system.check_cpu_temperature();
  EXPECT_EQ(config::ConfigHandler::instance().get_dynamic_pty("SYSTEM", "cpu_temp"), 40.0);
  EXPECT_EQ(fault_lines(), std::vector<std::string>{"Resolving errors of type: CPU_TEMP ..."});
}

// The readings come from the simulated board's tree only outside production, where a simulator
// serves; a board in the field always reads its own /sys.
TEST(SystemSysRoot, TheSimulatedBoardOutsideProductionOnly) {
  System::set_sys_root("");
  struct Case {
    std::optional<std::string> environment, sim_dir;
    std::filesystem::path expected;
  };
  for (const Case& c : std::vector<Case>{{"emulator", "/run/sim", "/run/sim/sys"},
                                         {"development", "/run/sim", "/run/sim/sys"},
                                         {"production", "/run/sim", "/sys"},
                                         {std::nullopt, "/run/sim", "/sys"},
                                         {"emulator", std::nullopt, "/sys"}}) {
    dcf::testing::ScopedEnv environment("environment", c.environment);
    dcf::testing::ScopedEnv sim_dir("DCF_SIM_DIR", c.sim_dir);
    EXPECT_EQ(System::sys_root(), c.expected) << c.environment.value_or("-");
  }
}

TEST_F(SystemChecks, TemperatureAndFrequencyReadings) {
  System& system = System::instance();
  // Another device first; the named one's lowest-numbered input is the first reading.
  write_hwmon(sys, "hwmon0", "nvme", {{"temp1_input", "30000"}});
  write_hwmon(sys, "hwmon2", "cpu_thermal",
              {{"temp10_input", "70000"}, {"temp2_input", "51234"}, {"temp1_crit", "110000"}});
  EXPECT_DOUBLE_EQ(system.get_cpu_temperature(), 51.234);

  cap.clear();
  EXPECT_EQ(system.get_cpu_freq(), 0);
  EXPECT_TRUE(cap.contains(log::ERROR, "No CPU frequency data available."));
  // Per-processor values when there are no policies; the mean of the policies otherwise.
  sys.write("devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "600000\n");
  EXPECT_EQ(system.get_cpu_freq(), 600.0);
  sys.write("devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1500000\n");
  EXPECT_EQ(system.get_cpu_freq(), 1500.0);
  sys.write("devices/system/cpu/cpufreq/policy4/scaling_cur_freq", "1800000\n");
  EXPECT_EQ(system.get_cpu_freq(), 1650.0);
}

TEST_F(SystemChecks, KernelErrorLines) {
  const std::string failure = "brcmf_sdio_rxfail: abort command, terminate frame, send NAK";
  struct Case {
    std::string out;
    bool found;
  };
  for (const Case& c : {Case{"", false}, Case{"[  3.2] usb 1-1: device not accepting\n", false},
                        Case{"[ 12.345678] brcmfmac: " + failure + "\n", true},
                        Case{"[1] " + failure + "\n[2] x\n[3] " + failure + "\n", true}}) {
    tools.add("dmesg", FakeTools::Answer{c.out});
    tools.clear_calls();
    cap.clear();
    EXPECT_EQ(System::instance().check_kernel_error(), c.found) << c.out;
    EXPECT_EQ(tools.argvs("dmesg"),
              (std::vector<std::vector<std::string>>{{"dmesg", "--level", "err"}}));
    EXPECT_EQ(fault_lines(), c.found
                                 ? std::vector<std::string>{"Adding error ErrorCode.DRIVER: "
                                                            "Driver error. " +
                                                            failure}
                                 : std::vector<std::string>{"Resolving errors of type: DRIVER ..."})
        << c.out;
    // The output is not logged.
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"Checking kernel error"});
  }
}

TEST_F(SystemChecks, ReverseTunnelFollowsTheSettingAndTheWindow) {
  // A systemctl that keeps the unit's state in a file.
  const std::string state = (tools.state() / "autossh").string();
  tools.add_script("systemctl", "f='" + state +
                                    "'\ncase $1 in\n"
                                    "  is-active) cat \"$f\" 2>/dev/null || echo inactive ;;\n"
                                    "  start) echo active > \"$f\" ;;\n"
                                    "  stop) echo inactive > \"$f\" ;;\nesac\n");
  platform::ManualClock manual;
  platform::ScopedClock scoped{manual};
  toolbox::Singleton<System>::reset_instances();
  System& system = System::instance();
  auto& store = config::ConfigHandler::instance();
  struct Step {
    const char* what;
    int toggleable;
    double advance;                 // seconds before the check
    std::optional<int64_t> window;  // minutes opened before the check
    const char* action;             // "start", "stop" or "" (state already right)
    bool known_hosts = true;        // the installation settings hold the server's key
  };
  const std::vector<Step> steps = {
      {"always on", 0, 0, std::nullopt, "start"},
      {"always on, running", 0, 0, std::nullopt, ""},
      {"toggleable, window closed at start", 1, 1, std::nullopt, "stop"},
      {"window opened", 1, 0, 30, "start"},
      {"inside the window", 1, 29 * 60, std::nullopt, ""},
      {"after the window", 1, 61, std::nullopt, "stop"},
      {"window reopened", 1, 0, 30, "start"},
      {"window closed by 0", 1, 0, 0, ""},  // closes when the clock moves on
      {"a second later", 1, 1, std::nullopt, "stop"},
      {"toggleable off again", 0, 3600, std::nullopt, "start"},
      {"no key of the server: stopped", 0, 0, std::nullopt, "stop", false},
      {"no key, window open: stays off", 1, 0, 30, "", false},
      {"the key given", 1, 0, std::nullopt, "start"},
  };
  for (const Step& step : steps) {
    const dcf::testing::ScopedInstallationSettings settings(
        step.known_hosts ? dcf::testing::known_hosts_setting() : "");
    store.set_config("NETWORK", "ssh_toggleable", step.toggleable);
    // The store's copy follows the change notice.
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] { return store.get_config("NETWORK", "ssh_toggleable") == step.toggleable; }));
    manual.advance(step.advance);
    if (step.window) {
      system.set_reverse_tunnel_timeout(*step.window);
      EXPECT_TRUE(cap.contains(log::INFO, "Setting reverse tunnel timeout to " +
                                              std::to_string(*step.window) + " minutes"));
    }
    tools.clear_calls();
    system.check_ssh_tunnel();
    std::vector<std::vector<std::string>> expected = {
        {"sudo", "systemctl", "is-active", "autossh"}};
    if (std::string(step.action) != "") {
      expected.push_back({"sudo", "systemctl", step.action, "autossh"});
    }
    EXPECT_EQ(tools.argvs("sudo"), expected) << step.what;
  }
}

TEST_F(SystemChecks, DiskUsage) {
  tools.add_script("df", "echo '/dev/root 29G 4.1G 24G 15% /'\necho '/dev/root2 1G 2G 3G 4% /x'\n");
  EXPECT_EQ(System::instance().get_hdd_usage(), "Storage: 4.1G used of 29G (15%)");
  tools.add_script("df", "echo 'tmpfs 1G 0 1G 0% /run'\n");
  EXPECT_THROW(System::instance().get_hdd_usage(), IndexError);
}

// The size column of the system's own "df -h" for one path.
std::string df_size(const std::string& path) {
  FILE* pipe = ::popen(("/bin/df -h " + path + " | awk 'NR == 2 { print $2 }'").c_str(), "r");
  std::string out;
  char buf[256];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return std::string(toolbox::strip(out));
}

// On a PC the emulator's stand-in df names the file system on "/" as the board names its root,
// so the reading shows the PC's figures instead of failing for want of a "root" line.
TEST_F(SystemChecks, DiskUsageInTheEmulatorIsThePcsRootFileSystem) {
  const std::string size = df_size("/");
  ASSERT_FALSE(size.empty());
  dcf::testing::ScopedEnv path("PATH",
                               std::string(DCF_SOURCE_DIR "/sim/bin:") + std::getenv("PATH"));
  const std::string usage = System::instance().get_hdd_usage();
  EXPECT_TRUE(usage.starts_with("Storage: ")) << usage;
  EXPECT_NE(usage.find(" used of " + size + " ("), std::string::npos) << usage;
  EXPECT_TRUE(usage.ends_with("%)")) << usage;
}

}  // namespace
}  // namespace dcf::system
