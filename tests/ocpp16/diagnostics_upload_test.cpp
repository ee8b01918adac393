// The upload of a diagnostics job to an FTP server: folders made, ports, log-ins, tries and the
// final status, against a real FTP server on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics_fixture.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/process_stop.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::PeerProcess;

const std::string PASSWORD = "pa@ss:wd";
const std::string PASSWORD_IN_URL = "pa%40ss%3Awd";

class DiagnosticsUpload : public DiagnosticsJobTest {
 protected:
  void SetUp() override {
    DiagnosticsJobTest::SetUp();
    std::ofstream(live) << log_line("13:00:00,000", "first") << "  trace\n"
                        << log_line("13:00:01,000", "second");
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(ftp.port()); }

  std::size_t tries() const {
    return lines_starting(log::INFO, "_upload_diagnostics_to_ftp| hostname: ");
  }

  dcf::testing::TempDir served{"dcf-ftp-root"};
  PeerProcess ftp{dcf::testing::ftp_peer(served.path().string(), {.reader_user = "reader",
                                                                  .reader_password = "read-pw",
                                                                  .writer_user = "station",
                                                                  .writer_password = PASSWORD,
                                                                  .anonymous = true})};
};

TEST_F(DiagnosticsUpload, UploadTable) {
  const std::string writer = "ftp://station:" + PASSWORD_IN_URL + "@";
  struct Case {
    std::string location;
    std::int64_t retries;
    std::string status;
    std::size_t tries;
    std::string stored;  // the path of the stored file below the root, or none
  };
  const std::vector<Case> cases = {
      {writer + server() + "/diag/station_1", 2, "Uploaded", 1, "diag/station_1/one.log"},
      // The folder exists now.
      {writer + server() + "/diag/station_1/", 2, "Uploaded", 1, "diag/station_1/one.log"},
      {writer + server(), 2, "Uploaded", 1, "one.log"},
      {writer + server() + "//double", 2, "Uploaded", 1, "double/one.log"},
      {"FTP://" + server() + "/anonymous", 2, "Uploaded", 1, "anonymous/one.log"},
      {"ftp://station:wrong@" + server() + "/x", 2, "UploadFailed", 3, ""},
      {"ftp://station:wrong@" + server() + "/x", 0, "UploadFailed", 1, ""},
      {"ftp://station:wrong@" + server() + "/x", -1, "UploadFailed", 0, ""},
      // Logged in, but the server refuses the folder and the file: no further try.
      {"ftp://reader:read-pw@" + server() + "/ro", 2, "UploadFailed", 1, ""},
      {"ftp://reader:read-pw@" + server(), 2, "UploadFailed", 1, ""},
      {"sftp://station:" + PASSWORD_IN_URL + "@" + server() + "/x", 2, "UploadFailed", 0, ""},
      {"ftp://station:pw@127.0.0.1:99999/x", 2, "UploadFailed", 0, ""},
      {"ftp://station:pw@127.0.0.1:1/x", 1, "UploadFailed", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    cap.clear();
    std::filesystem::remove_all(served.path() / "diag/station_1/one.log");
    run(make_job({.location = c.location, .retries = c.retries, .retry_interval = 0}, "one.log"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", c.status}));
    EXPECT_EQ(tries(), c.tries);
    if (!c.stored.empty()) {
      EXPECT_EQ(read_text(served.path() / c.stored), read_text(work));
      EXPECT_EQ(read_text(work), read_text(live));
    }
    if (c.status == "UploadFailed" && c.tries > 0 && c.location.starts_with("ftp://reader")) {
      EXPECT_EQ(lines_starting(log::ERROR, "_upload_diagnostics_to_ftp| error_perm: 550"), 1);
    }
    for (const std::string& line : cap.messages()) {
      EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
      EXPECT_EQ(line.find(PASSWORD_IN_URL), std::string::npos) << line;
    }
  }
}

TEST_F(DiagnosticsUpload, TheLogShowsHostUserAndFolderAndTheTriesArePaused) {
  run(make_job({.location = "ftp://station:wrong@" + server() + "/a//b",
                .retries = 1,
                .retry_interval = 1}));
  EXPECT_TRUE(cap.contains(log::INFO,
                           "_upload_diagnostics_to_ftp| hostname: 127.0.0.1, "
                           "username: station, folder: /a/b/"));
  EXPECT_EQ(lines_starting(log::ERROR, "_upload_diagnostics| FTPError: "), 2);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", "UploadFailed"}));
}

TEST_F(DiagnosticsUpload, AServerThatStopsMidTransferFailsTheTryAndTheJobEnds) {
  // A working file far larger than the socket buffers.
  {
    std::ofstream out(live);
    const std::string line = log_line("13:00:00,000", std::string(200, 'x'));
    for (int i = 0; i < 150000; ++i) {
      out << line;
    }
  }
  DiagnosticsSettings tuned = settings();
  tuned.stall_timeout = std::chrono::seconds(1);
  DiagnosticsUploader& job =
      make_job({.location = "ftp://station:" + PASSWORD_IN_URL + "@" + server() + "/big",
                .retries = 1,
                .retry_interval = 0},
               "big.log", tuned);
  job.start();
  // Frozen once it has begun to store the file; gone after the first try failed.
  const auto stored = served.path() / "big/big.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code error;
  while (
      (!std::filesystem::exists(stored, error) || std::filesystem::file_size(stored, error) == 0) &&
      std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(dcf::testing::stop_process(ftp.pid()));
  const auto failed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines_starting(log::ERROR, "_upload_diagnostics| FTPError: ") == 0 &&
         std::chrono::steady_clock::now() < failed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ftp.stop();
  wait_for_end(job, std::chrono::seconds(60));
  EXPECT_EQ(lines_starting(log::ERROR, "_upload_diagnostics| FTPError: "), 2);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", "UploadFailed"}));
}

TEST_F(DiagnosticsUpload, ACancelledJobEndsInItsPauseWithoutAFurtherStatus) {
  DiagnosticsUploader& job = make_job(
      {.location = "ftp://station:wrong@" + server() + "/x", .retries = 5, .retry_interval = 3600});
  job.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines_starting(log::ERROR, "_upload_diagnostics| FTPError: ") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  job.cancel();
  wait_for_end(job, std::chrono::seconds(10));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading"}));
  EXPECT_TRUE(cap.contains(log::INFO, "run| cancelled"));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
