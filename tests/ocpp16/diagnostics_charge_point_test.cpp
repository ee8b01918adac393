// A diagnostics job of the real charge point against the scripted central system: its statuses
// reach the central system in order with the charge point's call, and are lost, but logged,
// while the link is down.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config_store_fixture.hpp"
#include "diagnostics_fixture.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/websocket_connection.hpp"
#include "ocpp16/charge_point.hpp"
#include "tests/fixtures/ocpp_websocket.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/fixtures/scripted_central_system.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace asio = boost::asio;
using Link = ocpp::WebSocketConnection<boost::beast::tcp_stream>;
using toolbox::Json;

class DiagnosticsThroughTheChargePoint : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
    DiagnosticsUploader::initialize();
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "DC_Faxon.log") << log_line("13:00:00,000", "first") << "  trace\n";
    ca.set_log_paths((dir / "DC_Faxon.log").string(), (dir / "logs").string());
    cp = make_charge_point(loop_thread.io().get_executor(), ca);
  }

  void TearDown() override {
    cp->firmware_mgmt.reset();  // the job ends before the loop goes
    if (link) {
      loop_thread.run(link->close());
      ASSERT_EQ(receiving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    loop->close();
    cp.reset();
    ocpp::set_schema_root(ocpp::default_schema_root());
  }

  void connect() {
    loop_thread.run([this]() -> asio::awaitable<void> {
      auto opening = dcf::testing::open_ocpp_websocket(cs.port(), "CP_1");
      auto socket = co_await std::move(opening);
      link = std::make_shared<Link>(std::move(socket));
      cp->set_connection(link);
    }());
    receiving = loop_thread.start(cp->start());
  }

  void start_job(std::int64_t retries) {
    const std::string location =
        "ftp://station:pw@127.0.0.1:" + std::to_string(ftp.port()) + "/diagnostics";
    cp->firmware_mgmt->start_diagnostics_upload(
        {.location = location, .retries = retries, .retry_interval = 0},
        "diagnostics_kastel_20240305T140709Z.log", loop,
        {.diagnostics_file = (dir / "config/ocpp/diagnostics").string()});
  }

  void wait_for_job_end() {
    const DiagnosticsUploader* job = cp->firmware_mgmt->diagnostics_uploader();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job->is_alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(job->is_alive());
  }

  // The statuses of the DiagnosticsStatusNotification calls the central system received.
  std::vector<std::string> received_statuses() const {
    std::vector<std::string> found;
    for (const Json& event : cs.record()) {
      if (event["event"] != "in") {
        continue;
      }
      const Json frame = toolbox::parse_json(event["text"].get<std::string>());
      if (frame[0] == 2 && frame[2] == "DiagnosticsStatusNotification") {
        found.push_back(frame[3]["status"].get<std::string>());
      }
    }
    return found;
  }

  dcf::testing::TempDir dir{"dcf-diagnostics-cp"};
  dcf::testing::TempDir served{"dcf-ftp-root"};
  dcf::testing::PeerProcess ftp{dcf::testing::ftp_peer(
      served.path().string(), {.writer_user = "station", .writer_password = "pw"})};
  dcf::testing::ScriptedCentralSystem cs;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::LogCapture cap{"OCPP_FirmwareManagement"};
  dcf::testing::LoopThread loop_thread;
  std::shared_ptr<OcppLoop> loop = std::make_shared<OcppLoop>(loop_thread.io());
  std::unique_ptr<ChargePoint> cp;
  std::shared_ptr<Link> link;
  std::future<void> receiving;
};

TEST_F(DiagnosticsThroughTheChargePoint, TheCentralSystemHearsUploadingThenUploaded) {
  connect();
  start_job(2);
  ASSERT_TRUE(
      cs.wait_for_record([&](const std::vector<Json>&) { return received_statuses().size() == 2; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(received_statuses(), (std::vector<std::string>{"Uploading", "Uploaded"}));
  wait_for_job_end();
  EXPECT_EQ(read_text(served.path() / "diagnostics/diagnostics_kastel_20240305T140709Z.log"),
            log_line("13:00:00,000", "first") + "  trace\n");
  EXPECT_TRUE(cap.contains(log::INFO, "_send_status| sending status: Uploaded"));
}

TEST_F(DiagnosticsThroughTheChargePoint, TheUploadLosesOnlyColourCodesAndSecrets) {
  const std::string day = "2024-03-05 13:00:0";
  std::ofstream(dir / "DC_Faxon.log")
      << day << "1,000 [24][INFO][OCPP_Core]: year [2024], slot [7] kept\n"
      << day << "2,000 \x1b[1;31m[24][ERROR]\x1b[0m[Net]: \x1b[32mfailed\x1b[39m\n"
      << day << "3,000 [24][INFO][Wifi]: connect password=hunter2 ok\n"
      << day << "4,000 [24][INFO][Ftp]: to ftp://station:pw@host/x\n"
      << day << "5,000 [24][INFO][Iot]: HostName=h;SharedAccessKey=abc\n";
  connect();
  start_job(0);
  ASSERT_TRUE(
      cs.wait_for_record([&](const std::vector<Json>&) { return received_statuses().size() == 2; },
                         std::chrono::seconds(60)));
  wait_for_job_end();
  EXPECT_EQ(read_text(served.path() / "diagnostics/diagnostics_kastel_20240305T140709Z.log"),
            day + "1,000 [24][INFO][OCPP_Core]: year [2024], slot [7] kept\n" + day +
                "2,000 [24][ERROR][Net]: failed\n" + day +
                "3,000 [24][INFO][Wifi]: connect password=*** ok\n" + day +
                "4,000 [24][INFO][Ftp]: to ftp://station:***@host/x\n" +
                "\nLINE OMITTED FOR DATA PROTECTION\n");
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(DiagnosticsThroughTheChargePoint, WithTheLinkDownTheStatusesAreLoggedAndLost) {
  start_job(0);
  wait_for_job_end();
  const auto lost = [&] {
    std::size_t found = 0;
    for (const std::string& line : cap.messages()) {
      found += line.starts_with("_send_status| exception: ") ? 1 : 0;
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lost() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lost(), 2);
  EXPECT_TRUE(fs::exists(served.path() / "diagnostics/diagnostics_kastel_20240305T140709Z.log"));
  // A later job replaces it in the profile's slot.
  const DiagnosticsUploader* first = cp->firmware_mgmt->diagnostics_uploader();
  start_job(0);
  EXPECT_NE(cp->firmware_mgmt->diagnostics_uploader(), first);
  wait_for_job_end();
  EXPECT_TRUE(received_statuses().empty());
}

}  // namespace
}  // namespace dcf::ocpp16::testing
