/*
 * Runs the network, log rotation, blackhole route and time sync steps against a StepWorld, a
 * private root folder with its own service states, and compares files, modes, service states and
 * commands with tables of cases. Each case prepares the installed state, ships the release's
 * files, creates a StepLog before the step and then calls do_(). The log provides both the step's
 * own lines and the commands it ran, so the tests can also prove that nothing happened. A
 * recurring rule is that a file is written, and its service restarted, only where the installed
 * content really differs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/updater/step_world.hpp"
#include "updater/updates/update_blackhole_route.hpp"
#include "updater/updates/update_network_configuration.hpp"
#include "updater/updates/update_set_log_rotation.hpp"
#include "updater/updates/update_time_syncd_service.hpp"

namespace dcf::updater {
namespace {

using testing::StepLog;
using testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
using Strings = std::vector<std::string>;
using toolbox::Json;
namespace fs = std::filesystem;
namespace lv = dcf::log;

Json hotspot(const std::string& ip = "192.168.4.5", const std::string& netmask = "255.255.255.0") {
  return {{"reachable_time", 15}, {"ip", ip}, {"netmask", netmask}, {"dhcp_range", {5, 50}}};
}

// The failure line's text, or none when the step succeeded.
std::optional<std::string> failure(const StepLog& log, const std::string& step) {
  // Returns what follows the prefix in the first matching ERROR line. A failure with no text after
  // the prefix gives an empty string, which still differs from nullopt.
  for (const auto& [level, text] : log.own()) {
    if (level == lv::ERROR && text.starts_with("Update " + step + " failed. ")) {
      return text.substr(("Update " + step + " failed. ").size());
    }
  }
  return std::nullopt;
}

constexpr const char* DNSMASQ = "/etc/dnsmasq.conf";
constexpr const char* NM = "/etc/NetworkManager/NetworkManager.conf";
constexpr const char* TEMPLATE = "dhcp-range={{dhcp_from}},{{dhcp_to}},{{netmask}},12h\n";
constexpr const char* NM_SHIPPED = "[main]\nplugins=ifupdown,keyfile\n";

TEST(NetworkConfigurationStepTest, RendersTheHotspotRange) {
  struct Case {
    Json ap_cfg;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {hotspot(), "dhcp-range=192.168.4.5,192.168.4.50,255.255.255.0,12h\n"},
      {hotspot("10.1.2.3", "255.255.0.0"), "dhcp-range=10.1.0.5,10.1.0.50,255.255.0.0,12h\n"},
  };
  for (const Case& c : cases) {
    StepWorld world;
    world.ship("update_network_configuration/dnsmasq.conf", TEMPLATE);
    EXPECT_EQ(UpdateNetworkConfiguration(world.args(), c.ap_cfg)._render_dnsmasq_config(),
              c.rendered);
  }
  // The shipped template, as a release ships it.
  UpdateNetworkConfiguration shipped(
      {.resource_path = DCF_SOURCE_DIR "/resources/shared_updater_files"}, hotspot());
  // The line feed in front pins the match to the start of a line, so a commented-out range in the
  // template would not count.
  EXPECT_NE(shipped._render_dnsmasq_config().find(
                "\ndhcp-range=192.168.4.5,192.168.4.50,255.255.255.0,12h\n"),
            std::string::npos);
}

TEST(NetworkConfigurationStepTest, BringsTheServicesAndFilesInLine) {
  const Strings old_services = {"dhcpcd", "hostapd", "ModemManager"};
  // The exact commands of a run that changes nothing: three queries for each of the three old
  // services, then two for each of the two required ones, 13 in all. The order matters, since the
  // whole list is compared.
  const Strings queries = [&] {
    Strings q;
    for (const auto& s : old_services) {
      q.insert(q.end(), {"sudo systemctl is-active " + s, "sudo systemctl is-enabled " + s,
                         "sudo systemctl is-enabled " + s});
    }
    for (const char* s : {"dnsmasq", "NetworkManager"}) {
      q.insert(q.end(), 2, std::string("sudo systemctl is-enabled ") + s);
    }
    return q;
  }();
  // The state a run leaves.
  const auto settled = [](StepWorld& w) {
    // Old services must end up masked, the required ones enabled.
    for (const char* s : {"dhcpcd", "hostapd", "ModemManager"}) {
      w.set_enablement(s, "masked");
    }
    w.set_enablement("dnsmasq", "enabled");
    w.set_enablement("NetworkManager", "enabled");
    w.put(DNSMASQ, "dhcp-range=192.168.4.5,192.168.4.50,255.255.255.0,12h\n");
    w.put(NM, NM_SHIPPED);
  };
  struct Case {
    std::string name;
    std::function<void(StepWorld&)> board;
    Json ap_cfg;
    // The text "<template>" stands in for the template's path, which is known only once the case's
    // StepWorld exists.
    std::optional<std::string> error;
    // Files written, services restarted.
    bool dnsmasq_written;
    bool nm_written;
  };
  const std::vector<Case> cases = {
      {"both files missing", [](StepWorld&) {}, hotspot(), std::nullopt, true, true},
      {"everything in place", settled, hotspot(), std::nullopt, false, false},
      {"masked required services",
       [&](StepWorld& w) {
         settled(w);
         w.set_enablement("dnsmasq", "masked");
         w.set_enablement("NetworkManager", "masked");
       },
       hotspot(), std::nullopt, false, false},
      {"a final line feed more in the installed file",
       [&](StepWorld& w) {
         settled(w);
         w.put(NM, std::string(NM_SHIPPED) + "\n");
       },
       hotspot(), std::nullopt, false, true},
      {"the template missing", [](StepWorld&) {}, hotspot(),
       "[Errno 2] No such file or directory: '<template>'", false, false},
      {"an invalid address", [](StepWorld&) {}, hotspot("192.168.4.500"),
       "'192.168.4.500/255.255.255.0' does not appear to be an IPv4 or IPv6 network", false, false},
      {"an invalid mask", [](StepWorld&) {}, hotspot("192.168.4.5", "255.0.255.0"),
       "'192.168.4.5/255.0.255.0' does not appear to be an IPv4 or IPv6 network", false, false},
      {"an installed file that is not UTF-8", [](StepWorld& w) { w.put(DNSMASQ, "\xff"); },
       hotspot(), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", false,
       false},
  };
  for (const Case& c : cases) {
    StepWorld world;
    // Made for each case, so that a missing NetworkManager.conf is a missing file and not a
    // missing folder.
    fs::create_directories(world.sys("/etc/NetworkManager"));
    c.board(world);
    // Built even for the case that ships no template, because the expected error has to name this
    // path.
    const std::string template_path =
        world.resources() + "/update_network_configuration/dnsmasq.conf";
    if (c.name != "the template missing") {
      world.ship("update_network_configuration/dnsmasq.conf", TEMPLATE);
    }
    world.ship("update_network_configuration/NetworkManager.conf", NM_SHIPPED);
    // Taken after board() has prepared the state and before the step runs, so a file that is not
    // to be written can be compared with its own earlier bytes, or with its absence.
    const std::optional<std::string> dnsmasq_before = world.bytes(DNSMASQ);
    const std::optional<std::string> nm_before = world.bytes(NM);
    StepLog log("UpdateNetworkConfiguration");
    UpdateNetworkConfiguration step(world.args(), c.ap_cfg);
    step.do_();

    std::optional<std::string> error = c.error;
    if (error && error->find("<template>") != std::string::npos) {
      // 10 is the length of "<template>".
      error->replace(error->find("<template>"), 10, template_path);
    }
    EXPECT_EQ(failure(log, "UpdateNetworkConfiguration"), error) << c.name;
    EXPECT_FALSE(step.requires_reboot()) << c.name;
    // The services are handled before any file, also when a file fails.
    for (const auto& s : old_services) {
      EXPECT_EQ(world.enablement(s), "masked") << c.name << " " << s;
    }
    EXPECT_EQ(world.enablement("dnsmasq"), "enabled") << c.name;
    EXPECT_EQ(world.enablement("NetworkManager"), "enabled") << c.name;
    // nullopt in dnsmasq_before means that the file was missing and must still be missing, as in
    // the failing cases without an installed file.
    EXPECT_EQ(world.bytes(DNSMASQ), c.dnsmasq_written
                                        ? "dhcp-range=192.168.4.5,192.168.4.50,255.255.255.0,12h\n"
                                        : dnsmasq_before)
        << c.name;
    EXPECT_EQ(world.bytes(NM), c.nm_written ? NM_SHIPPED : nm_before) << c.name;
    for (const char* file : {DNSMASQ, NM}) {
      // Compares pointers, not texts. That is enough here because the loop takes file from these
      // same two constants.
      if (file == DNSMASQ ? c.dnsmasq_written : c.nm_written) {
        EXPECT_EQ(world.mode(file), 0644u) << c.name;
      }
    }
    const Strings commands = log.commands();
    const auto ran = [&](const std::string& command) {
      return std::count(commands.begin(), commands.end(), command);
    };
    EXPECT_EQ(ran("sudo systemctl restart dnsmasq"), c.dnsmasq_written ? 1 : 0) << c.name;
    EXPECT_EQ(ran("sudo systemctl restart NetworkManager"), c.nm_written ? 1 : 0) << c.name;
    // Unmasking and enabling dnsmasq must not bring a separate start; a restart after a written
    // file is the one way this step starts it.
    EXPECT_EQ(ran("sudo systemctl start dnsmasq"), 0) << c.name;
    if (c.name == "everything in place") {
      // Comparing the complete list shows that a settled board sees queries and no changing
      // command.
      EXPECT_EQ(commands, queries);
    }
  }
}

TEST(NetworkConfigurationStepTest, ATemplateThatDoesNotParseFailsTheStep) {
  StepWorld world;
  // The tag is opened but not closed, so parsing fails before any value is filled in.
  world.ship("update_network_configuration/dnsmasq.conf", "dhcp-range={{dhcp_from\n");
  world.ship("update_network_configuration/NetworkManager.conf", NM_SHIPPED);
  StepLog log("UpdateNetworkConfiguration");
  UpdateNetworkConfiguration step(world.args(), hotspot());
  step.do_();
  const std::optional<std::string> error = failure(log, "UpdateNetworkConfiguration");
  // Stops the test when no failure was logged, since error is dereferenced next.
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Template 'dnsmasq.conf' does not parse: ")) << *error;
  // A template that fails must not leave an empty or half-rendered file behind.
  EXPECT_FALSE(world.bytes(DNSMASQ));
}

// With the system's own mkdir and mv: the job goes into the hourly folder, which is made (mode
// 0755 whatever the umask) where it is missing; a file standing in its place, the job an earlier
// move renamed into it, becomes the folder's job again.
TEST(LogRotationStepTest, TheHourlyFolderIsMadeWhereItIsMissing) {
  constexpr const char* DAILY = "/etc/cron.daily/logrotate";
  constexpr const char* HOURLY_DIR = "/etc/cron.hourly";
  constexpr const char* HOURLY = "/etc/cron.hourly/logrotate";
  constexpr const char* RULE = "/var/log/syslog {\n\trotate 4\n}\n";
  const std::string daily_job = "#!/bin/sh\n# daily\n";
  const std::string renamed_job = "#!/bin/sh\n# renamed\n";
  struct Case {
    std::string name;
    bool daily;
    bool file_in_place;  // a file at /etc/cron.hourly
    std::string job;     // the hourly job afterwards
  };
  const std::vector<Case> cases = {
      {"no hourly folder", true, false, daily_job},
      {"the job renamed into a file, no daily job", false, true, renamed_job},
      {"the job renamed into a file, a daily job again", true, true, daily_job},
  };
  for (const Case& c : cases) {
    StepWorld world;
    // Installed and shipped rule are equal, so the rule causes no work and the commands below are
    // those of the job's move alone.
    world.put("/etc/logrotate.d/rsyslog", RULE, 0644);
    world.ship("update_log_rotation/rsyslog_faxon", RULE);
    fs::create_directories(world.sys("/etc/cron.daily"));
    if (c.daily) {
      world.put(DAILY, daily_job, 0755);
    }
    if (c.file_in_place) {
      // Puts a plain file where the folder should be.
      world.put(HOURLY_DIR, renamed_job, 0755);
    }
    StepLog log("UpdateSetLogRotation");
    UpdateSetLogRotation step(world.args());
    // Under umask 077 a plain mkdir would give 0700, so the 0755 checked below has to come from an
    // explicit mode. The umask belongs to the whole process and is therefore put back right after
    // the step.
    const mode_t umask_before = ::umask(077);
    step.do_();
    ::umask(umask_before);

    EXPECT_EQ(failure(log, "UpdateSetLogRotation"), std::nullopt) << c.name;
    EXPECT_TRUE(fs::is_directory(world.sys(HOURLY_DIR))) << c.name;
    EXPECT_EQ(world.mode(HOURLY_DIR), 0755u) << c.name;
    EXPECT_EQ(world.bytes(HOURLY), c.job) << c.name;
    EXPECT_EQ(world.mode(HOURLY), 0755u) << c.name;
    EXPECT_FALSE(world.bytes(DAILY)) << c.name;
    // The name used for setting the file aside must be gone once the job is back inside the
    // folder.
    EXPECT_FALSE(fs::exists(world.sys("/etc/.cron.hourly~"))) << c.name;
    const std::string folder = world.sys(HOURLY_DIR).string();
    // Shown quoted for a shell: the name set aside ends in "~".
    const std::string aside = "'" + world.sys("/etc/.cron.hourly~").string() + "'";
    // The order is forced by the shared name: the file has to leave /etc/cron.hourly before a
    // folder can be made there, and can return as logrotate only afterwards. With -T, mv treats
    // its destination as the final name and does not move into a folder of that name.
    Strings expected;
    if (c.file_in_place) {
      expected = {"sudo mv -T " + folder + " " + aside};
    }
    expected.push_back("sudo mkdir -m 0755 " + folder);
    if (c.file_in_place) {
      expected.push_back("sudo mv -T " + aside + " " + folder + "/logrotate");
    }
    // The daily job moves last, so where both exist it replaces the renamed one, as the third case
    // expects. The trailing slash makes mv fail if the folder is missing instead of renaming the
    // job to cron.hourly.
    if (c.daily) {
      expected.push_back("sudo mv " + world.sys(DAILY).string() + " " + folder + "/");
    }
    EXPECT_EQ(log.commands(), expected) << c.name;
  }
  // A failing mkdir fails the step; the daily job stays where it was.
  StepWorld world;
  world.put("/etc/logrotate.d/rsyslog", RULE, 0644);
  world.ship("update_log_rotation/rsyslog_faxon", RULE);
  world.put(DAILY, daily_job, 0755);
  // Makes the tool fail with this message, as on a read-only file system.
  world.fail("mkdir", "mkdir: cannot create directory: Read-only file system");
  StepLog log("UpdateSetLogRotation");
  UpdateSetLogRotation step(world.args());
  step.do_();
  const std::optional<std::string> error = failure(log, "UpdateSetLogRotation");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Command 'sudo mkdir -m 0755 ")) << *error;
  // Had the step gone on after the failed mkdir, the daily job would have been moved or lost.
  EXPECT_EQ(world.bytes(DAILY), daily_job);
}

TEST(LogRotationStepTest, InstallsTheRuleAndMovesTheJobToTheHourlyFolder) {
  constexpr const char* RULE = "/etc/logrotate.d/rsyslog";
  constexpr const char* DAILY = "/etc/cron.daily/logrotate";
  constexpr const char* HOURLY = "/etc/cron.hourly/logrotate";
  constexpr const char* SHIPPED = "/var/log/syslog {\n\trotate 4\n}\n";
  struct Case {
    std::string name;
    // 0640 differs from the usual 0644, so the check below can tell a kept mode from a newly given
    // one.
    std::optional<std::string> rule;  // installed, mode 0640
    bool daily;
    bool hourly;
    std::optional<std::string> error;
    bool rule_written;
    bool moved;
  };
  // Line ends alone are no difference: the CR LF rule stays as installed. A daily job is moved
  // even if an hourly one exists. With neither job the step fails, and a missing installed rule
  // fails it before the move, so there the daily job stays.
  const std::vector<Case> cases = {
      {"all in place", SHIPPED, false, true, std::nullopt, false, false},
      {"the rule differs", "/var/log/syslog {\n\trotate 7\n}\n", false, true, std::nullopt, true,
       false},
      {"CR LF only", "/var/log/syslog {\r\n\trotate 4\r\n}\r\n", false, true, std::nullopt, false,
       false},
      {"daily and hourly jobs", SHIPPED, true, true, std::nullopt, false, true},
      {"only the daily job", SHIPPED, true, false, std::nullopt, false, true},
      {"no job", SHIPPED, false, false, "Could not move logrotate to /etc/cron.hourly", false,
       false},
      {"the installed rule missing", std::nullopt, true, false,
       "[Errno 2] No such file or directory: '/etc/logrotate.d/rsyslog'", false, false},
  };
  for (const Case& c : cases) {
    StepWorld world;
    fs::create_directories(world.sys("/etc/logrotate.d"));
    fs::create_directories(world.sys("/etc/cron.daily"));
    fs::create_directories(world.sys("/etc/cron.hourly"));
    if (c.rule) {
      world.put(RULE, *c.rule, 0640);
    }
    if (c.daily) {
      world.put(DAILY, "#!/bin/sh\n# daily\n", 0755);
    }
    if (c.hourly) {
      world.put(HOURLY, "#!/bin/sh\n# hourly\n", 0755);
    }
    world.ship("update_log_rotation/rsyslog_faxon", SHIPPED);
    StepLog log("UpdateSetLogRotation");
    UpdateSetLogRotation step(world.args());
    step.do_();

    EXPECT_EQ(failure(log, "UpdateSetLogRotation"), c.error) << c.name;
    EXPECT_FALSE(step.requires_reboot()) << c.name;
    EXPECT_EQ(world.bytes(RULE), c.rule_written ? std::optional<std::string>(SHIPPED) : c.rule)
        << c.name;
    if (c.rule) {
      // Also holds for the case that rewrites the rule: the new content takes over the replaced
      // file's mode.
      EXPECT_EQ(world.mode(RULE), 0640u) << c.name;
    }
    // The rule is installed by the program itself: the only command is the job's move.
    Strings expected;
    if (c.moved) {
      expected.push_back("sudo mv " + world.sys(DAILY).string() + " " +
                         world.sys("/etc/cron.hourly").string() + "/");
      // In the case with both jobs this shows that the daily one overwrote the hourly one.
      EXPECT_EQ(world.bytes(HOURLY), "#!/bin/sh\n# daily\n") << c.name;
    }
    EXPECT_EQ(log.commands(), expected) << c.name;
    // The daily job may remain only where the step failed before moving it.
    EXPECT_EQ(world.bytes(DAILY).has_value(), c.daily && !c.moved) << c.name;
  }
}

// The two steps that keep one file and restart its service after an install.
TEST(KeptFileStepsTest, InstallAndRestartOnlyWhereTheFileDiffers) {
  struct Step {
    std::string name;
    std::function<std::unique_ptr<Update>(UpdateArgs)> make;
    // Refers to the step class's static KIND, so the expected paths and log texts come from the
    // step's own description and are not repeated here.
    const KeptFileUpdate::Kind& kind;
    mode_t mode;
    std::string restart;
  };
  const std::vector<Step> steps = {
      {"UpdateBlackholeRoute",
       [](UpdateArgs a) { return std::make_unique<UpdateBlackholeRoute>(std::move(a)); },
       UpdateBlackholeRoute::KIND, 0755, "sudo systemctl restart networking"},
      {"UpdateTimeSyncdService",
       [](UpdateArgs a) { return std::make_unique<UpdateTimeSyncdService>(std::move(a)); },
       UpdateTimeSyncdService::KIND, 0644, "sudo systemctl restart systemd-timesyncd"},
  };
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    bool installs;
  };
  // The shipped text is "a\nb\n". Only CR LF against LF is overlooked; a blank at a line's end or
  // a missing last line feed leads to an install.
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", false},
      {"CR LF only", "a\r\nb\r\n", false},
      {"a trailing blank", "a\nb \n", true},
      {"a final line end less", "a\nb", true},
      {"installed missing", std::nullopt, true},
  };
  for (const Step& s : steps) {
    for (const Case& c : cases) {
      const std::string label = s.name + ", " + c.name;
      StepWorld world;
      fs::create_directories(world.sys(s.kind.installed).parent_path());
      if (c.installed) {
        // 0600 is neither step's target mode, so the mode alone reveals whether the file was
        // installed anew.
        world.put(s.kind.installed, *c.installed, 0600);
      }
      const std::string shipped = world.ship(s.kind.shipped, "a\nb\n").string();
      StepLog log(s.name);
      // The second run meets the file the first one left and must find nothing to do, whatever the
      // case.
      for (int run = 1; run <= 2; ++run) {
        // Drops the first run's lines and commands, so each run is compared on its own.
        log.clear();
        auto step = s.make(world.args());
        step->do_();
        EXPECT_EQ(step->success(), true) << label;
        EXPECT_FALSE(step->requires_reboot()) << label;

        const bool installs = run == 1 && c.installs;
        Lines own{{lv::INFO, "Running ..."}};
        // Without an installed file the first run has nothing to compare and goes straight to
        // copying. By the second run the file exists in each case.
        if (run == 2 || c.installed) {
          own.push_back({lv::DEBUG, std::string(s.kind.comparing) + s.kind.installed +
                                        "'and new file '" + shipped + "'"});
          own.push_back({lv::DEBUG, installs ? s.kind.not_correct : s.kind.correct});
        }
        if (installs) {
          own.push_back({s.kind.copying_level, s.kind.copying});
        }
        EXPECT_EQ(log.own(), own) << label << ", run " << run;
        const Strings commands = log.commands();
        if (installs) {
          EXPECT_EQ(commands, Strings{s.restart}) << label;
        } else {
          EXPECT_TRUE(commands.empty()) << label << ", run " << run;
        }
        // Where nothing is installed the old bytes stay exactly, so the CR LF file keeps its CR
        // LF.
        EXPECT_EQ(world.bytes(s.kind.installed), c.installs ? "a\nb\n" : c.installed) << label;
        EXPECT_EQ(world.mode(s.kind.installed), c.installs ? s.mode : 0600) << label;
      }
    }
  }
}

}  // namespace
}  // namespace dcf::updater
