// GetDiagnostics and the two status triggers through the real charge point against the scripted
// central system: the answer's file name, the masked info line, one job at a time, and the
// triggered DiagnosticsStatusNotification following the job.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/ocpp16_profiles/firmware_management.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Statuses = std::vector<std::string>;

Statuses diagnostics_statuses(const std::vector<Json>& record) {
  return statuses_of(record, "DiagnosticsStatusNotification");
}

TEST(DiagnosticsFileName, UtcIsoTimeWithMicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  const sys_time<seconds> at_09 =
      sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9);
  struct Case {
    system_clock::time_point now;
    std::string name;
  };
  const std::vector<Case> cases = {
      {at_09, "diagnostics_kastel_20240305T140709Z.log"},
      {at_09 + microseconds(250113), "diagnostics_kastel_20240305T140709.250113Z.log"},
      {at_09 + nanoseconds(999), "diagnostics_kastel_20240305T140709Z.log"},
      {at_09 + microseconds(1), "diagnostics_kastel_20240305T140709.000001Z.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirmwareManagement::diagnostics_file_name(c.now), c.name);
  }
}

class DiagnosticsRequestTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    OCPPAdapter::instance().set_ocpp_event_loop(ocpp_loop);
    set_keys(cs.url(""), "CP_1");
    build();
    on_loop([&] {
      // A job stays in its first pause for a minute: it works until it is replaced.
      cp->firmware_mgmt->set_diagnostics_settings(
          {.diagnostics_file = (dir.path() / "diagnostics").string(),
           .first_pause = milliseconds(60000)});
      cp->remote_trigger->set_trigger_delay(milliseconds(10));
      return true;
    });
    start_link(true);
    ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(20)));
  }

  void TearDown() override {
    LinkTest::TearDown();  // the charge point, and with it the job, goes first
    ocpp_loop->close();
    OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
  }

  Json ask(const std::string& action, const Json& payload) {
    return toolbox::parse_json(cs.call(action, payload))[2];
  }
  // Triggers the status and returns the statuses received once it has come.
  Statuses triggered() {
    const std::size_t before = diagnostics_statuses(cs.record()).size();
    EXPECT_EQ(ask("TriggerMessage", {{"requestedMessage", "DiagnosticsStatusNotification"}}),
              (Json{{"status", "Accepted"}}));
    EXPECT_TRUE(cs.wait_for_record(
        [&](const auto& r) { return diagnostics_statuses(r).size() > before; }, seconds(30)));
    return diagnostics_statuses(cs.record());
  }
  const DiagnosticsUploader* job() {
    return on_loop([&] { return cp->firmware_mgmt->diagnostics_uploader(); });
  }

  ScriptedCentralSystem cs;
  dcf::testing::TempDir dir{"dcf-diagnostics-request"};
  std::shared_ptr<OcppLoop> ocpp_loop = std::make_shared<OcppLoop>(loop.io());
  LogCapture fw_log{"OCPP_FirmwareManagement"};
};

TEST_F(DiagnosticsRequestTest, OneJobAtATimeAndTheTriggeredStatusFollowsIt) {
  EXPECT_EQ(triggered(), Statuses{"Idle"});

  const auto before = std::chrono::floor<std::chrono::microseconds>(platform::clock().system_now());
  const Json answer = ask("GetDiagnostics", {{"location", "ftp://user:secret@127.0.0.1:1/logs"}});
  const auto after = platform::clock().system_now();
  const std::string name = answer.value("fileName", "");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      name, parts,
      std::regex(R"(diagnostics_kastel_(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)(\.\d{6})?Z\.log)")))
      << answer;
  const auto number = [&](int part) { return std::stoi(parts[part].str()); };
  using namespace std::chrono;
  const auto stamp = sys_days(year(number(1)) / number(2) / number(3)) + hours(number(4)) +
                     minutes(number(5)) + seconds(number(6)) +
                     microseconds(parts[7].matched ? std::stoi(parts[7].str().substr(1)) : 0);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(
      fw_log.contains(log::INFO,
                      "on_get_diagnostics| location: ftp://user:***@127.0.0.1:1/logs - "
                      "retries: 2 - retry_interval: 30 - start_time: None - stop_time: None"));
  EXPECT_TRUE(fw_log.contains(log::INFO,
                              "on_get_diagnostics| return: GetDiagnosticsPayload("
                              "file_name='" +
                                  name + "')"));

  const DiagnosticsUploader* first = job();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(triggered(), (Statuses{"Idle", "Uploading"}));

  // A second request while the first job works: no file name, the job left alone.
  fw_log.clear();
  EXPECT_EQ(ask("GetDiagnostics", {{"location", "ftp://127.0.0.1:1/other"},
                                   {"retries", 0},
                                   {"startTime", "2024-03-05T00:00:00Z"}}),
            Json::object());
  EXPECT_TRUE(
      fw_log.contains(log::INFO,
                      "on_get_diagnostics| location: ftp://127.0.0.1:1/other - retries: 0 - "
                      "retry_interval: 30 - start_time: 2024-03-05T00:00:00Z - stop_time: None"));
  EXPECT_TRUE(fw_log.contains(
      log::INFO, "on_get_diagnostics| an upload is still in progress: no new one started"));
  EXPECT_TRUE(fw_log.contains(log::INFO,
                              "on_get_diagnostics| return: GetDiagnosticsPayload(file_name=None)"));
  EXPECT_EQ(job(), first);
  EXPECT_TRUE(first->is_alive());
  for (const std::string& line : fw_log.messages()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }

  // A job that ends at once takes its place; once it has ended the status is Idle again.
  on_loop([&] {
    cp->firmware_mgmt->start_diagnostics_upload(
        {.location = "http://not-ftp/"}, "x.log", ocpp_loop,
        {.diagnostics_file = (dir.path() / "diagnostics").string(),
         .first_pause = milliseconds(0)});
    return true;
  });
  ASSERT_TRUE(wait_until([&] { return !job()->is_alive(); }, seconds(30)));
  ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return diagnostics_statuses(r).size() == 4; },
                                 seconds(30)));
  EXPECT_EQ(triggered(), (Statuses{"Idle", "Uploading", "Uploading", "UploadFailed", "Idle"}));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
