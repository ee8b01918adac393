// The reverse-tunnel commands: the tunnel's time limit as the system thread's check acts on it,
// the restart, and the tunnel's destination as the cloud can write it.
#include "src/cloudiot/direct_methods/enable_autossh.hpp"

#include <filesystem>

#include "cloudiot/direct_methods/restart_autossh_service.hpp"
#include "platform/clock.hpp"
#include "src/cloudiot/direct_methods/change_property.hpp"
#include "system/system.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/installation_settings.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::testing::LogCapture;

// The stand-in systemctl (sim/bin) behind the fake sudo, keeping the units' states.
class Tunnel : public CommandTest {
 protected:
  Tunnel() {
    tools.add_script("systemctl",
                     "DCF_SIM_STATE=" + toolbox::shell_join({tools.state().string()}) + " exec " +
                         toolbox::shell_join({DCF_SOURCE_DIR "/sim/bin/systemctl"}) + " \"$@\"\n");
  }
  bool tunnel_running() const {
    return dcf::testing::read_file(tools.state() / "units/autossh.active") == "active\n";
  }
  void set_toggleable(int value) {
    config::ConfigHandler::instance().set_config("NETWORK", "ssh_toggleable", value);
  }

  dcf::testing::FakeTools tools;
  // The tunnel runs only with its server's key in the installation settings.
  dcf::testing::ScopedInstallationSettings settings{dcf::testing::known_hosts_setting()};
  platform::ManualClock manual;
  platform::ScopedClock scoped{manual};
  EnableAutosshMethodHandler enable;
  LogCapture log{"EnableAutosshMethodHandler"};
};

TEST_F(Tunnel, NotToggleableRefusesAnyPayload) {
  for (const Json& payload : {Json::object(), Json{{"minutes", 30}}, Json{{"minutes", nullptr}}}) {
    EXPECT_EQ(enable.execute(payload, 0), answer("Reverse tunnel is not toggleable", 400));
  }
  EXPECT_EQ(log.messages().size(), 6u);  // the base's two lines a call, none of the handler's
  // The check keeps a tunnel that is not toggleable running.
  system::System::instance().check_ssh_tunnel();
  EXPECT_TRUE(tunnel_running());
}

TEST_F(Tunnel, MinutesAreConvertedOrRefused) {
  set_toggleable(1);
  const struct {
    Json minutes;  // discarded: the member is left out
    Json answer;
    const char* line;  // the error line, or "" for the limit's line of the system services
  } cases[] = {
      {"15", answer("OK", 200), "Setting reverse tunnel timeout to 15 minutes"},
      {" -7 ", answer("OK", 200), "Setting reverse tunnel timeout to -7 minutes"},
      {12.9, answer("OK", 200), "Setting reverse tunnel timeout to 12 minutes"},
      {0, answer("OK", 200), "Setting reverse tunnel timeout to 0 minutes"},
      {-5, answer("OK", 200), "Setting reverse tunnel timeout to -5 minutes"},
      {true, answer("OK", 200), "Setting reverse tunnel timeout to 1 minutes"},
      {1440, answer("OK", 200), "Setting reverse tunnel timeout to 1440 minutes"},
      {"1441", answer("Invalid argument", 400),
       "Invalid argument. the tunnel opens for at most 1440 minutes, not 1441"},
      {1440.5, answer("OK", 200), "Setting reverse tunnel timeout to 1440 minutes"},
      {int64_t(1) << 62, answer("Invalid argument", 400),
       "Invalid argument. the tunnel opens for at most 1440 minutes, not 4611686018427387904"},
      {Json(Json::value_t::discarded), answer("Invalid argument", 400),
       "Invalid argument. invalid literal for int() with base 10: ''"},
      {"abc", answer("Invalid argument", 400),
       "Invalid argument. invalid literal for int() with base 10: 'abc'"},
      {"1.5", answer("Invalid argument", 400),
       "Invalid argument. invalid literal for int() with base 10: '1.5'"},
      {nullptr, answer("Invalid argument", 400),
       "Invalid argument. int() argument must be a string, a bytes-like object or a real number, "
       "not 'NoneType'"},
      {Json::object(), answer("Invalid argument", 400),
       "Invalid argument. int() argument must be a string, a bytes-like object or a real number, "
       "not 'dict'"},
      {Json::array({1}), answer("Invalid argument", 400),
       "Invalid argument. int() argument must be a string, a bytes-like object or a real number, "
       "not 'list'"},
      {1e30, answer("Invalid argument", 400),
       "Invalid argument. cannot convert float 1e+30 to a whole number of minutes"},
      {"99999999999999999999", answer("Invalid argument", 400),
       "Invalid argument. int too large to convert: '99999999999999999999'"},
      // Beyond the signed range, as the link reads a payload's number: never a negative time.
      {uint64_t(-1), answer("Invalid argument", 400),
       "Invalid argument. int too large to convert: 18446744073709551615"},
      {uint64_t(1) << 63, answer("Invalid argument", 400),
       "Invalid argument. int too large to convert: 9223372036854775808"},
      {uint64_t(1441), answer("Invalid argument", 400),
       "Invalid argument. the tunnel opens for at most 1440 minutes, not 1441"},
  };
  LogCapture system_log("System");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes.dump());
    log.clear();
    system_log.clear();
    const Json payload = c.minutes.is_discarded() ? Json::object() : Json{{"minutes", c.minutes}};
    EXPECT_EQ(enable.execute(payload, 0), c.answer);
    if (c.answer["status"] == 200) {
      EXPECT_TRUE(system_log.contains(log::INFO, c.line));
    } else {
      EXPECT_TRUE(log.contains(log::ERROR, c.line));
      EXPECT_TRUE(system_log.lines().empty());
    }
  }
}

TEST_F(Tunnel, TheCheckRunsTheTunnelWhileTheLimitLasts) {
  set_toggleable(1);
  system::System& sys = system::System::instance();
  EXPECT_EQ(enable.execute({{"minutes", "30"}}, 1), answer("OK", 200));
  sys.check_ssh_tunnel();
  EXPECT_TRUE(tunnel_running());
  manual.advance(std::chrono::minutes(29));
  sys.check_ssh_tunnel();
  EXPECT_TRUE(tunnel_running());
  // A later call replaces the limit rather than adding to it.
  EXPECT_EQ(enable.execute({{"minutes", 5}}, 0), answer("OK", 200));
  manual.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  sys.check_ssh_tunnel();
  EXPECT_FALSE(tunnel_running());
  EXPECT_EQ(enable.execute({{"minutes", 1}}, 0), answer("OK", 200));
  sys.check_ssh_tunnel();
  EXPECT_TRUE(tunnel_running());
  EXPECT_EQ(enable.execute({{"minutes", 0}}, 0), answer("OK", 200));
  manual.advance(std::chrono::seconds(1));
  sys.check_ssh_tunnel();
  EXPECT_FALSE(tunnel_running());
}

TEST_F(Tunnel, RestartRunsWhateverItsOutcome) {
  dcf::cloudiot::RestartAutosshServiceMethodHandler restart;
  LogCapture restart_log("RestartAutosshServiceMethodHandler");
  EXPECT_EQ(restart.execute({{"minutes", 3}}, 0), answer("OK", 200));
  EXPECT_TRUE(tunnel_running());
  EXPECT_EQ(tools.argvs("sudo"),
            (std::vector<std::vector<std::string>>{{"sudo", "systemctl", "restart", "autossh"}}));
  // A unit that cannot start: the answer is the same, the runner's line tells the exit code.
  tools.add("systemctl", {.out = "", .exit_code = 5, .err = "Unit autossh.service not found."});
  EXPECT_EQ(restart.execute(Json::object(), 1), answer("OK", 200));
  bool exit_code_logged = false;
  for (const std::string& line : restart_log.messages()) {
    exit_code_logged = exit_code_logged || (line.find("restart autossh") != std::string::npos &&
                                            line.find('5') != std::string::npos);
  }
  EXPECT_TRUE(exit_code_logged);
}

class TunnelDestination : public CommandTest {
 protected:
  ChangePropertyMethodHandler change;
};

TEST_F(TunnelDestination, OnlyAHostNameAndAPortAreStored) {
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  const Json domain = ch.get_config("NETWORK", "autossh_domain");
  const Json port = ch.get_config("NETWORK", "autossh_server_port");
  ASSERT_TRUE(domain.is_string());
  ASSERT_TRUE(port.is_number_integer());
  const Json bad_domains[] = {
      "-oProxyCommand=x",    "a b", "h;rm", "", "a..b", "host-", "tunnel.example.com:22",
      std::string(254, 'a'), 5};
  for (const Json& value : bad_domains) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(change.execute({{"property", "autossh_domain"}, {"value", value}}, 0)["status"], 400);
  }
  for (const Json& value : {Json(0), Json(65536), Json("22x"), Json(-1), Json("")}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(change.execute({{"property", "autossh_server_port"}, {"value", value}}, 0)["status"],
              400);
  }
  EXPECT_EQ(ch.get_config("NETWORK", "autossh_domain"), domain);
  EXPECT_EQ(ch.get_config("NETWORK", "autossh_server_port"), port);

  for (const char* host : {"tunnel.example.com", "10.20.30.40", "a-1.b2", "localhost"}) {
    EXPECT_EQ(change.execute({{"property", "autossh_domain"}, {"value", host}}, 0),
              answer("OK", 200));
    EXPECT_EQ(ch.get_config("NETWORK", "autossh_domain"), host);
  }
  for (const Json& value : {Json(1), Json(65535), Json("2222")}) {
    EXPECT_EQ(change.execute({{"property", "autossh_server_port"}, {"value", value}}, 0),
              answer("OK", 200));
  }
  EXPECT_EQ(ch.get_config("NETWORK", "autossh_server_port"), 2222);
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
