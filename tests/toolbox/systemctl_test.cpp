#include "toolbox/systemctl.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using Argvs = std::vector<std::vector<std::string>>;

constexpr const char* kLogger = "test.systemctl";

// A fake systemctl that keeps each unit's state word ("<unit>.active") and enablement word
// ("<unit>.enabled") in files and changes them as systemctl would.
struct SystemctlTest : ::testing::Test {
  SystemctlTest() {
    std::string st = "'" + tools.state().string() + "'";
    tools.add_script("systemctl",
                     "u=\"$2\"\n"
                     "case \"$1\" in\n"
                     "  is-active) cat " +
                         st +
                         "/\"$u.active\" 2>/dev/null || echo 'No unit' >&2;;\n"
                         "  is-enabled) cat " +
                         st +
                         "/\"$u.enabled\" 2>/dev/null;;\n"
                         "  stop) echo inactive > " +
                         st +
                         "/\"$u.active\";;\n"
                         "  start) echo active > " +
                         st +
                         "/\"$u.active\";;\n"
                         "  enable) echo enabled > " +
                         st +
                         "/\"$u.enabled\";;\n"
                         "  disable) echo disabled > " +
                         st +
                         "/\"$u.enabled\";;\n"
                         "  mask) echo masked > " +
                         st +
                         "/\"$u.enabled\";;\n"
                         "  unmask) echo disabled > " +
                         st +
                         "/\"$u.enabled\";;\n"
                         "esac\n");
  }

  void set_unit(const std::string& unit, const std::string& active, const std::string& enabled) {
    if (!active.empty()) {
      std::ofstream(tools.state() / (unit + ".active")) << active << "\n";
    }
    if (!enabled.empty()) {
      std::ofstream(tools.state() / (unit + ".enabled")) << enabled << "\n";
    }
  }

  // The systemctl arguments of every call, without the program name.
  Argvs systemctl_calls() const {
    Argvs result = tools.argvs("systemctl");
    for (auto& argv : result) {
      argv.erase(argv.begin());
    }
    return result;
  }

  // The lines of the component itself, without the runner's "Executing: " lines.
  std::vector<std::string> messages() const {
    std::vector<std::string> own;
    for (auto& line : cap.lines()) {
      if (line.message.rfind("Executing: ", 0) != 0) {
        EXPECT_EQ(line.level, dcf::log::INFO);
        own.push_back(line.message);
      }
    }
    return own;
  }

  FakeTools tools;
  LogCapture cap{kLogger};
  Systemctl systemctl{dcf::log::get_logger(kLogger)};
};

TEST_F(SystemctlTest, StopOfActiveUnitLogsQueryMessageAndCommandInOrder) {
  set_unit("dnsmasq", "active", "");
  systemctl.stop_service("dnsmasq");
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{
                "Executing: sudo systemctl is-active dnsmasq - stdout: active, stderr: , "
                "exit_code: 0",
                "dnsmasq is active and it will be stopped",
                "Executing: sudo systemctl stop dnsmasq - stdout: , stderr: , exit_code: 0",
            }));
  // Every command went through sudo.
  EXPECT_EQ(tools.argvs("sudo"), (Argvs{{"sudo", "systemctl", "is-active", "dnsmasq"},
                                        {"sudo", "systemctl", "stop", "dnsmasq"}}));
}

TEST_F(SystemctlTest, ActionsActOnlyWhenTheStateWouldChange) {
  using Action = void (Systemctl::*)(std::string_view) const;
  struct Case {
    const char* name;
    Action action;
    const char* active;
    const char* enabled;
    Argvs commands;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"stop inactive", &Systemctl::stop_service, "inactive", "", {{"is-active", "u"}}, {}},
      {"stop active",
       &Systemctl::stop_service,
       "active",
       "",
       {{"is-active", "u"}, {"stop", "u"}},
       {"u is active and it will be stopped"}},
      {"start active", &Systemctl::start_service, "active", "", {{"is-active", "u"}}, {}},
      {"start failed",
       &Systemctl::start_service,
       "failed",
       "",
       {{"is-active", "u"}, {"start", "u"}},
       {"u is inactive and it will be started"}},
      {"start unknown (no output)",
       &Systemctl::start_service,
       "",
       "",
       {{"is-active", "u"}, {"start", "u"}},
       {"u is inactive and it will be started"}},
      {"disable enabled",
       &Systemctl::disable_service,
       "",
       "enabled",
       {{"is-enabled", "u"}, {"disable", "u"}},
       {"u is enabled and it will be disabled"}},
      {"disable static", &Systemctl::disable_service, "", "static", {{"is-enabled", "u"}}, {}},
      {"enable enabled",
       &Systemctl::enable_service,
       "",
       "enabled",
       {{"is-enabled", "u"}, {"is-enabled", "u"}},
       {}},
      {"enable static",
       &Systemctl::enable_service,
       "",
       "static",
       {{"is-enabled", "u"}, {"is-enabled", "u"}},
       {}},
      {"enable disabled",
       &Systemctl::enable_service,
       "",
       "disabled",
       {{"is-enabled", "u"}, {"is-enabled", "u"}, {"enable", "u"}},
       {"u is disabled and it will be enabled"}},
      {"enable masked, disabled once unmasked",
       &Systemctl::enable_service,
       "",
       "masked",
       {{"is-enabled", "u"}, {"unmask", "u"}, {"is-enabled", "u"}, {"enable", "u"}},
       {"u is masked and it will be unmasked first", "u is disabled and it will be enabled"}},
      {"mask masked", &Systemctl::mask_service, "", "masked", {{"is-enabled", "u"}}, {}},
      {"mask enabled",
       &Systemctl::mask_service,
       "",
       "enabled",
       {{"is-enabled", "u"}, {"mask", "u"}},
       {"u is not masked and it will be masked"}},
      {"unmask masked",
       &Systemctl::unmask_service,
       "",
       "masked",
       {{"is-enabled", "u"}, {"unmask", "u"}},
       {"u is masked and it will be unmasked"}},
      {"unmask enabled", &Systemctl::unmask_service, "", "enabled", {{"is-enabled", "u"}}, {}},
      {"restart", &Systemctl::restart_service, "active", "enabled", {{"restart", "u"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tools.state() / "u.active");
    std::filesystem::remove(tools.state() / "u.enabled");
    set_unit("u", c.active, c.enabled);
    tools.clear_calls();
    cap.clear();
    (systemctl.*c.action)("u");
    EXPECT_EQ(systemctl_calls(), c.commands);
    EXPECT_EQ(messages(), c.messages);
  }

  tools.clear_calls();
  systemctl.daemon_reload();
  EXPECT_EQ(systemctl_calls(), (Argvs{{"daemon-reload"}}));
}

TEST_F(SystemctlTest, QueriesCompareTheWholeTrimmedOutput) {
  struct Case {
    const char* word;
    bool active, inactive;
  } active_cases[] = {
      {"active", true, false},      {"inactive", false, true}, {"Active", false, false},
      {"activating", false, false}, {"", false, false},        {"active now", false, false},
  };
  for (const auto& c : active_cases) {
    SCOPED_TRACE(c.word);
    std::filesystem::remove(tools.state() / "u.active");
    set_unit("u", c.word, "");
    EXPECT_EQ(systemctl.is_service_active("u"), c.active);
    EXPECT_EQ(systemctl.is_service_inactive("u"), c.inactive);
  }
  struct EnabledCase {
    const char* word;
    bool enabled, masked, disabled;
  } enabled_cases[] = {
      {"enabled", true, false, false},  {"masked", false, true, false},
      {"disabled", false, false, true}, {"static", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : enabled_cases) {
    SCOPED_TRACE(c.word);
    std::filesystem::remove(tools.state() / "u.enabled");
    set_unit("u", "", c.word);
    EXPECT_EQ(systemctl.is_service_enabled("u"), c.enabled);
    EXPECT_EQ(systemctl.is_service_masked("u"), c.masked);
    EXPECT_EQ(systemctl.is_service_disabled("u"), c.disabled);
  }
}

TEST_F(SystemctlTest, BadUnitNamesAreRefusedBeforeAnythingRuns) {
  const char* bad[] = {"",     "two words", "x;reboot", "$(id)", "`id`",        "a/b",
                       "../x", "-H",        "--root=x", "u\nv",  "caf\xc3\xa9", "a'b"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(systemctl.is_service_active(name), dcf::ValueError);
    EXPECT_THROW(systemctl.stop_service(name), dcf::ValueError);
    EXPECT_THROW(systemctl.restart_service(name), dcf::ValueError);
  }
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(cap.messages().empty());

  set_unit("getty@tty1.service", "active", "");
  set_unit("sys-kernel-debug.mount", "active", "");
  set_unit("a_b:c", "active", "");
  EXPECT_TRUE(systemctl.is_service_active("getty@tty1.service"));
  EXPECT_TRUE(systemctl.is_service_active("sys-kernel-debug.mount"));
  EXPECT_TRUE(systemctl.is_service_active("a_b:c"));
}

}  // namespace
}  // namespace dcf::toolbox
