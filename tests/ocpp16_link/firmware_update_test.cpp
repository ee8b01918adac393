// UpdateFirmware through the real charge point against the scripted central system: the request
// stored, the checker running it when due through the real application updater (signed packages
// served by a local HTTP server, releases in a temporary base folder), the statuses the central
// system receives, and the stored request kept or cleared.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ocpp16/handlers/pending_firmware_update_handler.hpp"
#include "platform/clock.hpp"
#include "tests/appupdater/update_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/update_lock.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace fs = std::filesystem;
using dcf::testing::LogCapture;
using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Statuses = std::vector<std::string>;

constexpr FirmwareUpdateTimings FAST{.check_period = milliseconds(100),
                                     .failure_pause = milliseconds(50)};

Statuses firmware_statuses(const std::vector<Json>& record) {
  return statuses_of(record, "FirmwareStatusNotification");
}

// `seconds_ahead` from now on the platform clock, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_in(int seconds_ahead) {
  const auto when =
      std::chrono::floor<seconds>(platform::clock().system_now()) + seconds(seconds_ahead);
  const toolbox::DateTime naive{std::chrono::local_time<toolbox::Micros>(when.time_since_epoch()),
                                std::nullopt};
  return toolbox::isoformat(naive) + "Z";
}

// The local time of day `ahead` from now, as "HH:MM:SS".
std::string time_of_day_in(std::chrono::seconds ahead) {
  const std::time_t when =
      std::chrono::system_clock::to_time_t(platform::clock().system_now() + ahead);
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

class FirmwareUpdateTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();  // forgets every singleton: the updater is set up afterwards
    // The daily reboot half a day away: an update's reboot, due at once, is then the earlier
    // request and stays stored, at whatever time of day the test runs.
    system::Reboot::configure(dcf::testing::RedisPair::get().volatile_socket(),
                              time_of_day_in(std::chrono::hours(12)), 0);
    system::Reboot::instance();  // made before any thread asks for it
    station.emplace();
    appupdater::testing::write_zip(
        served.path() / "dc-faxon_v2.6.0.zip",
        appupdater::testing::signed_entries(appupdater::testing::release("2.6.0"), station->key));
    appupdater::testing::write_zip(served.path() / "unsigned.zip",
                                   appupdater::testing::release("2.6.0"));
  }

  void TearDown() override {
    dcf::testing::signal_process(http.pid(), SIGCONT);
    if (HasFailure()) {
      for (const LogCapture* capture : {&fw_log, &updater_log}) {
        for (const std::string& line : capture->messages()) {
          std::fprintf(stderr, "  log: %s\n", line.substr(0, 400).c_str());
        }
      }
    }
    LinkTest::TearDown();
  }

  // The link with its sender and the checker, registered.
  void start(FirmwareUpdateTimings timings = FAST) {
    set_keys(cs.url(""), "CP_1");
    build();
    on_loop([&] {
      cp->firmware_mgmt->set_timings(timings);
      cp->remote_trigger->set_trigger_delay(milliseconds(10));
      return true;
    });
    start_link(true);
    start_task("firmware_update_checker");
    ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(20)));
  }

  // Stops the client, takes the charge point down and starts a new one on the same stores.
  void restart(FirmwareUpdateTimings timings) {
    stop_link();
    std::unique_ptr<ChargePoint> taken = std::move(cp);
    on_loop([&taken] {
      taken.reset();
      return true;
    });
    start(timings);
  }

  std::string served_url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(http.port()) + "/" + file;
  }

  // The answer payload of an UpdateFirmware of the central system.
  Json update_firmware(const std::string& location, const std::string& retrieve_date,
                       std::optional<int> retries = std::nullopt,
                       std::optional<int> retry_interval = std::nullopt) {
    Json payload{{"location", location}, {"retrieveDate", retrieve_date}};
    if (retries) {
      payload["retries"] = *retries;
    }
    if (retry_interval) {
      payload["retryInterval"] = *retry_interval;
    }
    return toolbox::parse_json(cs.call("UpdateFirmware", payload))[2];
  }

  Statuses statuses() const { return firmware_statuses(cs.record()); }
  bool wait_statuses(std::size_t count, seconds limit = seconds(60)) const {
    return cs.wait_for_record([&](const auto& r) { return firmware_statuses(r).size() >= count; },
                              limit);
  }
  std::optional<std::string> stored() const {
    const Json text = _ri.get(PendingFirmwareUpdateHandler::ocpp_pending_firmware_update_key,
                              {.silent = true, .conversion = false});
    return text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>());
  }
  int lines_starting(const std::string& prefix) const {
    int count = 0;
    for (const std::string& line : fw_log.messages()) {
      count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }

  std::optional<appupdater::testing::UpdaterStation> station;
  dcf::testing::TempDir served{"dcf-served"};
  dcf::testing::PeerProcess http{dcf::testing::python_peer("tests/appupdater/peers/http_peer.py",
                                                           {"--root", served.path().string()})};
  ScriptedCentralSystem cs;
  LogCapture fw_log{"OCPP_FirmwareManagement"};
  LogCapture updater_log{"AppUpdater"};
};

TEST_F(FirmwareUpdateTest, ASignedPackageIsInstalledAndTheRebootRequested) {
  start();
  EXPECT_EQ(update_firmware(served_url("dc-faxon_v2.6.0.zip"), utc_in(-5)), Json::object());
  ASSERT_TRUE(wait_statuses(4));
  ASSERT_TRUE(wait_until([&] { return lines_starting("update_firmware| done") == 1; }));
  EXPECT_EQ(statuses(), (Statuses{"Downloading", "Downloaded", "Installing", "Installed"}));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(reboot_reason(), "update");
  EXPECT_EQ(fs::read_symlink(station->link()), station->base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(lines_starting("update_firmware| try 0 of 0"), 1);
  // The checker has ended: a new request waits for the next start of the client.
  update_firmware(served_url("dc-faxon_v2.6.0.zip"), utc_in(-5));
  const int looks = lines_starting("firmware_update_checker| pending_update: ");
  std::this_thread::sleep_for(milliseconds(500));  // five periods of a checker that would look
  EXPECT_EQ(lines_starting("firmware_update_checker| pending_update: "), looks);
  EXPECT_NE(stored(), std::nullopt);
}

TEST_F(FirmwareUpdateTest, FailedRuns) {
  struct Case {
    std::string name;
    std::string file;
    int retries;
    int retry_interval;
    Statuses expected;
    std::vector<std::string> lines;  // each logged once
  };
  const std::vector<Case> cases = {
      {"a location that cannot be downloaded, 2 retries",
       "missing.zip",
       2,
       0,
       {"Downloading", "DownloadFailed", "Downloading", "DownloadFailed", "Downloading",
        "DownloadFailed"},
       {"update_firmware| try 0 of 2", "update_firmware| try 1 of 2",
        "update_firmware| try 2 of 2"}},
      // An hour's pause after the last try would keep the request for an hour.
      {"no pause after the last try",
       "missing.zip",
       0,
       3600,
       {"Downloading", "DownloadFailed"},
       {"update_firmware| try 0 of 0"}},
      {"an unsigned package fails after its download",
       "unsigned.zip",
       0,
       0,
       {"Downloading", "Downloaded", "Installing", "InstallationFailed"},
       {"update_firmware| try 0 of 0"}},
      {"retries -1: no try, nothing sent", "dc-faxon_v2.6.0.zip", -1, 0, {}, {}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw_log.clear();
    const std::size_t before = statuses().size();
    EXPECT_EQ(update_firmware(served_url(c.file), utc_in(-5), c.retries, c.retry_interval),
              Json::object());
    ASSERT_TRUE(wait_until([&] { return lines_starting("update_firmware| starting") == 1; }));
    ASSERT_TRUE(wait_until([&] { return stored() == std::nullopt; }, seconds(60)));
    const Statuses all = statuses();
    EXPECT_EQ(Statuses(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.expected);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(lines_starting(line), 1) << line;
    }
    EXPECT_EQ(lines_starting("update_firmware| try "), static_cast<int>(c.lines.size()));
    EXPECT_EQ(lines_starting("update_firmware| exception: "), static_cast<int>(c.lines.size()));
  }
  EXPECT_EQ(fs::read_symlink(station->link()), station->old_release());
  EXPECT_NE(reboot_reason(), "update");
}

TEST_F(FirmwareUpdateTest, AnUpdateAlreadyRunningInTheUpdaterFailsTheTryAtOnce) {
  start();
  const appupdater::UpdateLock busy(station->base.path() / appupdater::AppUpdater::LOCK_FILE_NAME);
  ASSERT_TRUE(busy.held());
  update_firmware(served_url("dc-faxon_v2.6.0.zip"), utc_in(-5));
  ASSERT_TRUE(wait_until([&] { return stored() == std::nullopt; }, seconds(60)));
  EXPECT_EQ(statuses(), (Statuses{"Downloading", "DownloadFailed"}));
  EXPECT_EQ(lines_starting("update_firmware| exception: Update is ongoing."), 1);
  EXPECT_FALSE(fs::exists(station->zip_dir() / "dc-faxon_v2.6.0.zip"));
}

TEST_F(FirmwareUpdateTest, TheStatusIsTriggeredDuringTheDownloadAndTheLoopGoesOn) {
  start();
  ASSERT_TRUE(dcf::testing::stop_process(http.pid()));  // the download hangs until it goes on
  update_firmware(served_url("dc-faxon_v2.6.0.zip"), utc_in(-5));
  ASSERT_TRUE(wait_statuses(1));
  ASSERT_TRUE(wait_until([&] {
    return updater_log.contains(log::CRITICAL, "update| url: " + served_url("dc-faxon_v2.6.0.zip"));
  }));
  // The loop answers while the updater waits for the server.
  EXPECT_EQ(toolbox::parse_json(
                cs.call("TriggerMessage", {{"requestedMessage", "FirmwareStatusNotification"}}))[2],
            (Json{{"status", "Accepted"}}));
  ASSERT_TRUE(wait_statuses(2));
  EXPECT_EQ(statuses(), (Statuses{"Downloading", "Downloading"}));
  ASSERT_EQ(dcf::testing::signal_process(http.pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_statuses(5));
  EXPECT_EQ(statuses(),
            (Statuses{"Downloading", "Downloading", "Downloaded", "Installing", "Installed"}));
  ASSERT_TRUE(wait_until([&] { return lines_starting("update_firmware| done") == 1; }));
  cs.call("TriggerMessage", {{"requestedMessage", "FirmwareStatusNotification"}});
  ASSERT_TRUE(wait_statuses(6));
  EXPECT_EQ(statuses().back(), "Idle");
}

TEST_F(FirmwareUpdateTest, ARequestArrivingDuringARunIsKeptForTheNextLook) {
  start();
  update_firmware(served_url("missing.zip"), utc_in(-5), 1, 2);
  ASSERT_TRUE(wait_statuses(2));  // the first try failed; its retry interval runs
  const std::string later = utc_in(3600);
  update_firmware(served_url("dc-faxon_v2.6.0.zip"), later);
  ASSERT_TRUE(wait_statuses(4));
  EXPECT_EQ(statuses(),
            (Statuses{"Downloading", "DownloadFailed", "Downloading", "DownloadFailed"}));
  // The run has ended and the checker looks again: the newer request is still there.
  const std::string kept = "firmware_update_checker| pending_update: PendingFirmwareUpdate(url='" +
                           served_url("dc-faxon_v2.6.0.zip") + "', due_date='" + later +
                           "', retries=0, retry_interval=0)";
  ASSERT_TRUE(wait_until([&] { return lines_starting(kept) > 0; }, seconds(30)));
  EXPECT_NE(stored(), std::nullopt);
  EXPECT_EQ(statuses().size(), 4U);
}

TEST_F(FirmwareUpdateTest, ARequestAnHourAheadWaitsForItsDate) {
  platform::ManualClock clock(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const platform::ScopedClock scoped(clock);
  start();
  update_firmware(served_url("missing.zip"), utc_in(3600));
  ASSERT_TRUE(wait_until([&] {
    return lines_starting(
               "firmware_update_checker| pending_update: "
               "PendingFirmwareUpdate(") >= 5;
  }));
  EXPECT_EQ(statuses(), Statuses{});
  EXPECT_EQ(lines_starting("update_firmware| starting"), 0);
  clock.advance(3600.0);
  ASSERT_TRUE(wait_until([&] { return stored() == std::nullopt; }, seconds(30)));
  EXPECT_EQ(statuses(), (Statuses{"Downloading", "DownloadFailed"}));
}

TEST_F(FirmwareUpdateTest, AStoredRequestSurvivesARestartOfTheClient) {
  start({});  // the station's periods: no look for a minute
  update_firmware(served_url("missing.zip"), utc_in(-5));
  restart(FAST);
  ASSERT_TRUE(wait_until([&] { return stored() == std::nullopt; }, seconds(30)));
  EXPECT_EQ(statuses(), (Statuses{"Downloading", "DownloadFailed"}));
}

TEST_F(FirmwareUpdateTest, TheCheckerOutlivesItsErrorsAndRemovesARequestThatCanNeverRun) {
  start();
  for (const std::string& text : std::vector<std::string>{
           "not json", R"({"url": "ftp://u:pw@h/f.zip", "due_date": "soon"})"}) {
    SCOPED_TRACE(text);
    fw_log.clear();
    _ri.set(PendingFirmwareUpdateHandler::ocpp_pending_firmware_update_key, Json(text),
            {.conversion = false});
    ASSERT_TRUE(wait_until([&] { return stored() == std::nullopt; }));
    const std::vector<std::string> lines = fw_log.messages();
    ASSERT_EQ(lines_starting("firmware_update_checker| removed a pending update that cannot run: "),
              1);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
  }
  // An error outside a try (the store out of reach) is logged, and the next look follows.
  dcf::testing::RedisServer& persistent = dcf::testing::RedisPair::get().persistent_server();
  persistent.stop();
  ASSERT_TRUE(wait_until(
      [&] { return lines_starting("firmware_update_checker| Unexpected exception. ") > 0; }));
  persistent.start();
  // And it goes on: the next request runs.
  update_firmware(served_url("missing.zip"), utc_in(-5));
  ASSERT_TRUE(wait_statuses(2));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
