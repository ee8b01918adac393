#include "updater/updates/update_autossh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/installation_settings.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"
#include "tests/updater/step_world.hpp"

namespace dcf::updater {
namespace {

using testing::StepLog;
using testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
using toolbox::Json;
namespace lv = dcf::log;

constexpr const char* UNIT = "/etc/systemd/system/autossh.service";
constexpr const char* KNOWN_HOSTS = "/etc/systemd/system/autossh_known_hosts";
constexpr const char* RC_LOCAL = "/etc/rc.local";
constexpr const char* TEMPLATE = "[Service]\nExecStart=\nRestart=always\n";
// The known-hosts file made from the installation settings' entry.
const std::string SHIPPED_HOSTS = std::string(dcf::testing::TUNNEL_KNOWN_HOSTS) + "\n";
constexpr const char* RC = "#!/bin/sh -e\nexit 0\n";

// The start command for the host tunnel.example.com, server port 2222 and forwarded port 10022.
const std::string COMMAND =
    "/usr/bin/autossh -M 0 -C -q -o ServerAliveInterval=60 "
    "-o UserKnownHostsFile=/etc/systemd/system/autossh_known_hosts -o StrictHostKeyChecking=yes "
    "-i /home/autossh/.ssh/id_rsa -T -N -R 10022:localhost:22 autossh@tunnel.example.com -p 2222";

std::string unit_with(const std::string& command) {
  return "[Service]\nExecStart=" + command + "\nRestart=always\n";
}

// The three settings as the store holds them.
struct Tunnel {
  Json ssh = 10022;
  Json domain = "tunnel.example.com";
  Json port = 2222;
};

void store(const Tunnel& t) {
  morlan::config::testing::station_store();
  const auto& pair = dcf::testing::RedisPair::get();
  redis_utils::RedisInterface(pair.volatile_socket()).set("static_cfg:PRODUCTION.ssh", t.ssh);
  redis_utils::RedisInterface persistent(pair.persistent_socket());
  persistent.set("cfg:NETWORK.autossh_domain", t.domain);
  persistent.set("cfg:NETWORK.autossh_server_port", t.port);
}

// A board where a previous run left everything in place.
void settled(StepWorld& w) {
  w.put(UNIT, unit_with(COMMAND));
  w.put(KNOWN_HOSTS, SHIPPED_HOSTS);
  w.put(RC_LOCAL, RC, 0755);
  w.set_enablement("autossh", "enabled");
}

TEST(AutosshStepTest, KeepsTheTunnelInPlace) {
  struct Case {
    std::string name;
    std::function<void(StepWorld&)> board;
    Tunnel tunnel;
    std::string shipped_unit = TEMPLATE;
    // The unit and rc.local afterwards; none: as before.
    std::optional<std::string> unit;
    std::optional<std::string> rc_local;
    bool known_hosts_written;
    bool reboot;
    Lines own;  // after "Running ..."
    bool sed = true;
  };
  const Lines fresh_lines = {
      {lv::WARNING, "Autossh service file updated"},
      {lv::INFO, std::string("Creating '") + UNIT + "' with permissions '644'"},
      {lv::INFO, std::string("Creating '") + KNOWN_HOSTS + "' with permissions '644'"},
      {lv::INFO, "autossh is disabled and it will be enabled"}};
  const std::vector<Case> cases = {
      {"a board without the unit",
       [](StepWorld& w) { w.put(RC_LOCAL, RC, 0755); },
       {},
       TEMPLATE,
       unit_with(COMMAND),
       std::nullopt,
       true,
       true,
       fresh_lines},
      {"everything equal, the unit disabled by hand",
       [](StepWorld& w) {
         settled(w);
         w.set_enablement("autossh", "disabled");
       },
       {},
       TEMPLATE,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {{lv::INFO, "autossh is disabled and it will be enabled"}}},
      {"a masked unit is unmasked and enabled",
       [](StepWorld& w) {
         settled(w);
         w.set_enablement("autossh", "masked");
       },
       {},
       TEMPLATE,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {{lv::INFO, "autossh is masked and it will be unmasked first"},
        {lv::INFO, "autossh is disabled and it will be enabled"}}},
      {"a new server port",
       settled,
       {.port = 2200},
       TEMPLATE,
       unit_with(COMMAND.substr(0, COMMAND.size() - 4) + "2200"),
       std::nullopt,
       false,
       true,
       {{lv::WARNING, "Autossh service file updated"},
        {lv::INFO, std::string("Creating '") + UNIT + "' with permissions '644'"}}},
      {"ports stored as texts of digits",
       settled,
       {.ssh = "10022", .port = "2222"},
       TEMPLATE,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {}},
      {"only the known-hosts file differs",
       [](StepWorld& w) {
         settled(w);
         w.put(KNOWN_HOSTS, "[old.example.com]:22 ssh-ed25519 BBBB\n");
       },
       {},
       TEMPLATE,
       std::nullopt,
       std::nullopt,
       true,
       false,
       {{lv::INFO, std::string("Creating '") + KNOWN_HOSTS + "' with permissions '644'"}}},
      {"an autossh comment in rc.local",
       [](StepWorld& w) {
         settled(w);
         w.put(RC_LOCAL, "#!/bin/sh -e\n# autossh -M 0 was started here\nexit 0\n", 0755);
       },
       {},
       TEMPLATE,
       std::nullopt,
       RC,
       false,
       true,
       {{lv::WARNING, "/etc/rc.local file updated"}}},
      {"no rc.local: nothing to clean",
       [](StepWorld& w) {
         settled(w);
         std::filesystem::remove(w.sys(RC_LOCAL));
       },
       {},
       TEMPLATE,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {},
       false},
      {"two start lines, one with text behind it",
       [](StepWorld& w) { w.put(RC_LOCAL, RC); },
       {},
       "ExecStart=\nExecStartPre=/bin/true\nExecStart= -v\n",
       "ExecStart=" + COMMAND + "\nExecStartPre=/bin/true\nExecStart=" + COMMAND + " -v\n",
       std::nullopt,
       true,
       true,
       fresh_lines},
  };
  for (const Case& c : cases) {
    StepWorld world;
    std::filesystem::create_directories(world.sys("/etc/systemd/system"));
    c.board(world);
    world.ship("update_autossh/autossh.service", c.shipped_unit);
    const std::optional<std::string> unit_before = world.bytes(UNIT);
    const std::optional<std::string> rc_before = world.bytes(RC_LOCAL);
    store(c.tunnel);
    const dcf::testing::ScopedInstallationSettings settings(dcf::testing::known_hosts_setting());
    StepLog log("UpdateAutossh");
    UpdateAutossh step(world.args());
    step.do_();

    Lines expected{{lv::INFO, "Running ..."}};
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(log.own(), expected) << c.name;
    EXPECT_EQ(step.success(), true) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.reboot) << c.name;
    EXPECT_EQ(world.bytes(UNIT), c.unit ? c.unit : unit_before) << c.name;
    if (c.unit) {
      EXPECT_EQ(world.mode(UNIT), 0644u) << c.name;
    }
    EXPECT_EQ(world.bytes(RC_LOCAL), c.rc_local ? c.rc_local : rc_before) << c.name;
    if (c.known_hosts_written) {
      EXPECT_EQ(world.bytes(KNOWN_HOSTS), SHIPPED_HOSTS) << c.name;
      EXPECT_EQ(world.mode(KNOWN_HOSTS), 0644u) << c.name;
    }
    EXPECT_EQ(world.enablement("autossh"), "enabled") << c.name;
    const std::vector<std::string> sed = {"sudo", "sed", "-i", "/autossh/d",
                                          world.sys(RC_LOCAL).string()};
    const auto sudo = world.tools.argvs("sudo");
    ASSERT_FALSE(sudo.empty()) << c.name;
    if (c.sed) {
      EXPECT_EQ(sudo.back(), sed) << c.name;
    } else {
      EXPECT_TRUE(world.tools.calls("sed").empty()) << c.name;
    }
  }
}

// The known-hosts entry is the installation's own: without it nothing is written over what the
// board has, the unit is no longer started at boot and the step says why.
TEST(AutosshStepTest, WithoutAKnownHostsEntryTheTunnelStaysOff) {
  StepWorld world;
  settled(world);
  const std::string installed = "[old.example.com]:22 ssh-ed25519 BBBB\n";
  world.put(KNOWN_HOSTS, installed);
  world.ship("update_autossh/autossh.service", TEMPLATE);
  store({});
  const dcf::testing::ScopedInstallationSettings settings("");
  StepLog log("UpdateAutossh");
  UpdateAutossh step(world.args());
  step.do_();

  EXPECT_EQ(step.success(), true);
  EXPECT_EQ(world.bytes(KNOWN_HOSTS), installed);
  EXPECT_EQ(world.enablement("autossh"), "disabled");
  EXPECT_EQ(
      log.own(),
      (Lines{{lv::INFO, "Running ..."},
             {lv::WARNING, "The reverse tunnel stays off: no known-hosts entry of its server in " +
                               settings.path().string() + " (option autossh_known_hosts)"},
             {lv::INFO, "autossh is enabled and it will be disabled"}}));
}

// Settings that would put options or lines of their own into a root unit fail this step alone,
// before anything is installed.
TEST(AutosshStepTest, RefusesSettingsThatAreNoHostOrPort) {
  struct Case {
    Tunnel tunnel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.ssh = ""}, "Invalid ssh: ''"},
      {{.ssh = 0}, "Invalid ssh: 0"},
      {{.ssh = "22 -R 1:x:1"}, "Invalid ssh: '22 -R 1:x:1'"},
      {{.domain = "a -oProxyCommand=x"}, "Invalid autossh_domain: 'a -oProxyCommand=x'"},
      {{.domain = "a\nExecStartPre=/bin/x"}, "Invalid autossh_domain: 'a\\nExecStartPre=/bin/x'"},
      {{.domain = "-x"}, "Invalid autossh_domain: '-x'"},
      {{.domain = std::string(250, 'a') + ".com"},
       "Invalid autossh_domain: '" + std::string(250, 'a') + ".com'"},
      {{.domain = "a..b"}, "Invalid autossh_domain: 'a..b'"},
      {{.port = 65536}, "Invalid autossh_server_port: 65536"},
      {{.port = "22 -v"}, "Invalid autossh_server_port: '22 -v'"},
  };
  for (const Case& c : cases) {
    StepWorld world;
    world.put(UNIT, "old unit\n");
    world.put(RC_LOCAL, "# autossh\n");
    world.ship("update_autossh/autossh.service", TEMPLATE);
    store(c.tunnel);
    const dcf::testing::ScopedInstallationSettings settings(dcf::testing::known_hosts_setting());
    StepLog log("UpdateAutossh");
    UpdateAutossh step(world.args());
    step.do_();

    EXPECT_EQ(log.own(), (Lines{{lv::INFO, "Running ..."},
                                {lv::ERROR, "Update UpdateAutossh failed. " + c.error},
                                {lv::WARNING, "Rollback not implemented"}}))
        << c.error;
    EXPECT_EQ(step.success(), false);
    EXPECT_FALSE(step.requires_reboot());
    EXPECT_EQ(world.bytes(UNIT), "old unit\n");
    EXPECT_EQ(world.bytes(RC_LOCAL), "# autossh\n");
    EXPECT_TRUE(world.tools.calls().empty()) << c.error;
  }
  // The longest host name that passes: 253 characters in labels of at most 63.
  StepWorld world;
  const std::string label(63, 'h');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'h');
  store({.domain = longest});
  EXPECT_NE(UpdateAutossh(world.args()).exec_start_command().find("autossh@" + longest + " -p"),
            std::string::npos);
}

}  // namespace
}  // namespace dcf::updater
