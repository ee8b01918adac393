#include "system/timezone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "system/reboot.hpp"
#include "system/thread.hpp"
#include "task_monitor/task_monitor.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "tests/src/config/station_store.hpp"

namespace dcf::system {
namespace {

namespace fs = std::filesystem;
using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using dcf::testing::wait_until;
using toolbox::Json;

std::string query_text(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

class TimezoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morlan::config::testing::station_store();
    RedisPair::get().flush_all();
    Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
    link_to("Etc/UTC");
    // set-timezone points the link at the zone, as the real tool does with /etc/localtime.
    tools.add_script(
        "timedatectl",
        "case \"$1\" in\n"
        "  list-timezones) printf 'Etc/UTC\\nEurope/Madrid\\nEurope/Paris\\nUTC\\n' ;;\n"
        "  set-timezone) ln -sfn \"/usr/share/zoneinfo/$2\" '" +
            (etc / "localtime").string() + "' ;;\n" + "esac\n");
  }
  void link_to(const std::string& zone) {
    fs::remove(etc / "localtime");
    fs::create_symlink("/usr/share/zoneinfo/" + zone, etc / "localtime");
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(peer.port()) + path;
  }
  std::string answer(const std::string& body, int status = 200) const {
    return url("/answer?status=" + std::to_string(status) + "&body=" + query_text(body));
  }
  TimezoneSetterOptions options(std::vector<TzSource> sources) const {
    return {.iteration_sleep = std::chrono::milliseconds(1),
            .sources = std::move(sources),
            .ca_file = ca.ca(),
            .etc_root = etc.path()};
  }
  static void run(TimezoneSetter& setter) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, setter.configure_system_timezone(),
                          [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  size_t set_calls() const { return tools.calls("timedatectl").size() - list_calls(); }
  size_t list_calls() const {
    const auto calls = tools.argvs("timedatectl");
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& argv) { return argv.at(1) == "list-timezones"; });
  }
  bool reboot_requested() const {
    for (const auto& [field, value] : volatile_ri.hgetall("reboot:next_reboot")) {
      if (value.dump().find("tz_change") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool has(const std::string& start, int level) const {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Line& l) {
      return l.level == level && l.message.starts_with(start);
    });
  }
  size_t count(const std::string& start) const {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const LogCapture::Line& l) { return l.message.starts_with(start); });
  }
  size_t requests() const {
    std::ifstream in(requests_log);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  }
  void configure(const Json& zone) {
    RedisPair::get().persistent_server().command(
        {"SET", "cfg:BASIC.timezone", zone.is_string() ? zone.get<std::string>() : zone.dump()});
  }

  FakeTools tools;
  dcf::testing::TempDir etc{"dcf-etc"};
  dcf::testing::TestCa ca;
  std::string requests_log = (etc / "requests").string();
  dcf::testing::PeerProcess peer{{"/usr/bin/python3",
                                  DCF_SOURCE_DIR "/tests/system/peers/geo_peer.py", "--cert",
                                  ca.cert(), "--key", ca.key(), "--log", requests_log}};
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  LogCapture log{"TimezoneSetter"};
};

// The first source fails in one way, the second answers a zone that is not in force.
TEST_F(TimezoneTest, AFailedAttemptIsLoggedAndTheNextSourceIsAskedAfterThePause) {
  struct Case {
    std::string first;  // the first source's address
    std::string line;   // the line it leads to, at `level`
    int level;
    bool trusted = true;  // the sources' CA is given
  };
  const std::vector<Case> cases = {
      {answer(R"({"time_zone": ""})"), "Got empty timezone from " + answer(R"({"time_zone": ""})"),
       log::WARNING},
      {answer(R"({"error": "rate limited"})", 429), "Got empty timezone from ", log::WARNING},
      {answer("[]"), "An unexpected error occurred attempting to get the timezone: ", log::ERROR},
      {answer("<html>not json</html>"), "Got empty timezone from ", log::WARNING},
      {answer(R"({"time_zone": 5})"), "Failed to set system timezone. Invalid timezone: 5",
       log::ERROR},
      {url("/loop"), "Too many redirects: ", log::ERROR},
      {url("/slow?seconds=7"), "Request timed out while trying to fetch the timezone", log::ERROR},
      {"http://127.0.0.1:" + std::to_string(peer.port()) + "/json",
       "An error occurred while making the request: ", log::ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    log.clear();
    link_to("Etc/UTC");
    RedisPair::get().flush_all();
    const size_t sets_before = set_calls();
    TimezoneSetter setter(options(
        {{c.first, "time_zone"}, {answer(R"({"timezone": "Europe/Madrid"})"), "timezone"}}));
    run(setter);
    EXPECT_TRUE(has(c.line, c.level)) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains(log::INFO, "Attempting to set system timezone 1/60"));
    EXPECT_TRUE(log.contains(log::INFO, "Attempting to set system timezone 2/60"));
    EXPECT_EQ(set_calls(), sets_before + 1);
    EXPECT_EQ(fs::read_symlink(etc / "localtime"), "/usr/share/zoneinfo/Europe/Madrid");
    EXPECT_TRUE(reboot_requested());
  }
}

TEST_F(TimezoneTest, ZoneAlreadyInForceAndAServerNotTrustedChangeNothing) {
  link_to("Europe/Madrid");
  // An answer of some megabytes, read in many pieces.
  TimezoneSetter setter(options({{url("/big?bytes=3000000&zone=Europe%2FMadrid"), "time_zone"}}));
  run(setter);
  EXPECT_TRUE(log.contains(log::WARNING, "System timezone already set to Europe/Madrid"));
  EXPECT_EQ(set_calls(), 0u);
  EXPECT_FALSE(reboot_requested());
  EXPECT_EQ(RedisPair::get().persistent_server().command({"GET", "cfg:BASIC.timezone"}), "$-1\r\n");

  // Without the test's CA the server is not trusted: every attempt fails, the run gives up.
  log.clear();
  auto untrusted = options({{answer(R"({"time_zone": "Europe/Paris"})"), "time_zone"}});
  untrusted.ca_file.clear();
  TimezoneSetter refusing(untrusted);
  run(refusing);
  EXPECT_EQ(count("Attempting to set system timezone "), 60u);
  EXPECT_EQ(count("An error occurred while making the request: "), 60u);
  EXPECT_TRUE(log.contains(log::WARNING, "Could not fetch timezone after 60 attempts. Giving up."));
  EXPECT_EQ(set_calls(), 0u);
}

TEST_F(TimezoneTest, AConfiguredZoneIsAppliedAsIsWithoutLookUp) {
  struct Case {
    Json configured;
    std::string link;  // "" for a regular file
    std::vector<std::string> lines;
    bool set;
    bool reboot;
  };
  const std::vector<Case> cases = {
      {"Mars/Olympus",
       "Etc/UTC",
       {"Timezone 'Mars/Olympus' is not valid on this system.",
        "Failed to set system timezone. Invalid timezone: Mars/Olympus"},
       false,
       false},
      {"", "Etc/UTC", {"Failed to set system timezone. Invalid timezone: "}, false, false},
      {"europe/madrid",
       "Etc/UTC",
       {"Timezone 'europe/madrid' is not valid on this system."},
       false,
       false},
      {"UTC",
       "",
       {"Could not get timezone. Returning fallback value.", "System timezone already set to UTC"},
       false,
       false},
      {"UTC", "Etc/UTC", {"Current IANA timezone: Etc/UTC"}, true, true},
      {"Europe/Paris", "Etc/UTC", {"Current IANA timezone: Europe/Paris"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured.dump());
    log.clear();
    RedisPair::get().flush_all();
    configure(c.configured);
    if (c.link.empty()) {
      fs::remove(etc / "localtime");
      std::ofstream(etc / "localtime") << "TZif";
    } else {
      link_to(c.link);
    }
    const size_t sets_before = set_calls();
    const size_t requests_before = requests();
    TimezoneSetter setter(options({{answer(R"({"time_zone": "Europe/Madrid"})"), "time_zone"}}));
    run(setter);
    for (const std::string& line : c.lines) {
      EXPECT_GT(count(line), 0u) << line << ::testing::PrintToString(log.messages());
    }
    EXPECT_EQ(set_calls(), sets_before + (c.set ? 1 : 0));
    EXPECT_EQ(reboot_requested(), c.reboot);
    EXPECT_EQ(requests(), requests_before);  // no look-up
    EXPECT_EQ(count("Attempting to set system timezone"), 0u);
  }
}

TEST_F(TimezoneTest, AFailedCommandOrAZoneThatDoesNotReadBackRequestsNoReboot) {
  configure("Europe/Paris");
  tools.add_script("timedatectl",
                   "case \"$1\" in\n"
                   "  list-timezones) printf 'Europe/Paris\\n' ;;\n"
                   "  set-timezone) exit 1 ;;\n"
                   "esac\n");
  TimezoneSetter failing(options({}));
  run(failing);
  EXPECT_TRUE(
      log.contains(log::ERROR, "Failed to set system timezone. timedatectl set-timezone failed."));
  EXPECT_FALSE(reboot_requested());

  tools.add_script("timedatectl",
                   "case \"$1\" in\n"
                   "  list-timezones) printf 'Europe/Paris\\n' ;;\n"
                   "esac\n");
  TimezoneSetter unchanged(options({}));
  run(unchanged);
  EXPECT_TRUE(log.contains(log::ERROR,
                           "System timezone reads Etc/UTC after setting Europe/Paris. No reboot "
                           "requested."));
  EXPECT_FALSE(reboot_requested());

  // A listing that fails leaves every name unchecked, and none is applied.
  tools.add_script("timedatectl", "echo 'Failed to connect to bus' >&2; exit 1\n");
  TimezoneSetter unlisted(options({}));
  run(unlisted);
  EXPECT_TRUE(log.contains(log::ERROR, "Failed to list timezones: Failed to connect to bus\n"));
  EXPECT_TRUE(
      log.contains(log::ERROR, "Failed to set system timezone. Invalid timezone: Europe/Paris"));
  const auto argvs = tools.argvs("sudo");
  ASSERT_FALSE(argvs.empty());
  EXPECT_EQ(argvs.back(),
            (std::vector<std::string>{"sudo", "timedatectl", "set-timezone", "Europe/Paris"}));
}

// The system thread runs the set-up once at start and again on each change, on its own loop.
TEST_F(TimezoneTest, AChangeWhileARunRetriesStartsANewRunAtOnceAndNoticesFlowMeanwhile) {
  error_reporting::ErrorHandler::configure(
      {RedisPair::get().volatile_socket(), RedisPair::get().persistent_socket()});
  task_monitor::TaskMonitor::configure(RedisPair::get().volatile_socket());
  tools.add("dmesg");
  tools.add("systemctl", FakeTools::Answer{"active\n"});
  SystemThreadOptions thread_options;
  thread_options.timezone = options({{answer("{}"), "time_zone"}});
  thread_options.timezone.iteration_sleep = std::chrono::seconds(2);
  thread_options.second = std::chrono::seconds(10);  // no second reboot pass within the test
  SystemThread thread(thread_options);
  // A subscription lasts as long as the process: one counter for every run of this test.
  static std::atomic<int> notices_seen = 0;
  static const bool subscribed = [] {
    config::ConfigHandler::instance().subscribe_to_config_change(
        "BASIC", "timezone", {"count", [](const config::CfgChangeNotice&) { ++notices_seen; }});
    return true;
  }();
  ASSERT_TRUE(subscribed);
  const int before = notices_seen;
  auto notices = [&] { return notices_seen - before; };
  thread.start();
  ASSERT_TRUE(wait_until([&] { return count("Got empty timezone from ") == 1; }));

  // A change (here to no zone again) starts a new run while the first one pauses, and the
  // change-notice thread goes on delivering.
  config::ConfigHandler::instance().set_config("BASIC", "timezone", nullptr);
  ASSERT_TRUE(wait_until([&] { return count("Attempting to set system timezone 1/60") == 2; }));
  ASSERT_EQ(count("Attempting to set system timezone 2/60"), 0u);
  EXPECT_TRUE(wait_until([&] { return notices() == 1; }));
  // Each attempt of the first run would come before the same attempt of the new one: once the
  // new run's third attempt shows, the first run has had no second.
  ASSERT_TRUE(wait_until([&] { return count("Attempting to set system timezone 3/60") == 1; }));
  EXPECT_EQ(count("Attempting to set system timezone 2/60"), 1u);

  // A configured zone is applied at once, the run still pausing is dropped.
  config::ConfigHandler::instance().set_config("BASIC", "timezone", "Europe/Paris");
  ASSERT_TRUE(wait_until([&] { return set_calls() == 1; }));
  EXPECT_TRUE(wait_until([&] { return reboot_requested(); }));
  EXPECT_TRUE(wait_until([&] { return notices() == 2; }));
  thread.stop();
  ASSERT_TRUE(wait_until([&] { return !thread.is_alive(); }));
  thread.join();
  EXPECT_EQ(count("Attempting to set system timezone 4/60"), 0u);
}

}  // namespace
}  // namespace dcf::system
