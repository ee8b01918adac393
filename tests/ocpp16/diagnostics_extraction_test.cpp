// Which log lines a diagnostics job copies into its working file: the rotated archives in name
// order, then the live log, the window's bounds exclusive, the write decision carried across
// lines and archives. The jobs here have no location, so each ends "UploadFailed" after its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics_fixture.hpp"
#include "tests/fixtures/scoped_tz.hpp"

namespace dcf::ocpp16::testing {
namespace {

const std::string ARCHIVE_A = "DC_Faxon.log.2024-03-05_11:00:00.gz";
const std::string ARCHIVE_B = "DC_Faxon.log.2024-03-05_12:00:00.gz";
const std::string ARCHIVE_C = "DC_Faxon.log.2024-03-05_13:00:00.gz";
// Sorts between B and C.
const std::string DAMAGED = "DC_Faxon.log.2024-03-05_12:00:01.gz";
const std::string LIVE_1 = "2024-03-05 13:00:00,000 [INFO][OCPP_Test]: live1";

class DiagnosticsExtraction : public DiagnosticsJobTest {
 protected:
  void SetUp() override {
    DiagnosticsJobTest::SetUp();
    write_gzip(logs / ARCHIVE_A,
               log_line("10:00:00,000", "a1") + log_line("10:59:59,000", "a2") + "  trace a2\n");
    write_gzip(logs / ARCHIVE_B,
               "  continued from A\n" + log_line("11:00:00,000", "b1") +
                   log_line("11:30:00,000", "b at start") + "  trace at start\n" +
                   log_line("11:30:00,001", "b inside") + "Traceback (most recent call last):\n" +
                   "  File \"x\", line 1\n" + log_line("11:40:00,000", "SharedAccessKey=zz") +
                   "  after the omitted line\n" + log_line("11:45:00,000", "b at stop") +
                   "  trace at stop\n" + log_line("11:50:00,000", "b after"));
    write_gzip(logs / ARCHIVE_C,
               log_line("12:00:00,000", "c1") + log_line("12:59:00,000", "c2") + "  trace c2\n");
    // The log writer's archive in the making, a folder and a damaged archive inside the window.
    std::ofstream(logs / (ARCHIVE_B + ".tmp")) << "not yet compressed";
    fs::create_directories(logs / "DC_Faxon.log.2024-03-05_12:30:00.gz");
    std::string many;
    for (int i = 0; i < 4000; ++i) {
      many += log_line("11:41:00,000", "damaged " + std::to_string(i * 7919));
    }
    write_gzip(logs / DAMAGED, many);
    fs::resize_file(logs / DAMAGED, fs::file_size(logs / DAMAGED) / 2);
    std::ofstream(live, std::ios::binary)
        << LIVE_1 << "\r\n  live trace\r" << log_line("13:30:00,000", "live2");
  }

  std::string extract(const DiagnosticsRequest& request) {
    run(make_job(request));
    return read_text(work);
  }

  const std::string live_text = LIVE_1 + "\n  live trace\n" + log_line("13:30:00,000", "live2");
};

TEST_F(DiagnosticsExtraction, WindowTable) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> stop;
    std::string extract;
  };
  const std::string omitted = "\nLINE OMITTED FOR DATA PROTECTION\n";
  const std::vector<Case> cases = {
      // B alone: the stamps on the bounds are out, the traceback and the omitted record follow
      // the record inside; A ends before, C begins after the window.
      {"2024-03-05T11:30:00Z", "2024-03-05T11:45:00Z",
       log_line("11:30:00,001", "b inside") + "Traceback (most recent call last):\n" +
           "  File \"x\", line 1\n" + omitted + "  after the omitted line\n"},
      // The decision of A's last record carries over to the head of B.
      {"2024-03-05T10:30:00Z", "2024-03-05T11:10:00Z",
       log_line("10:59:59,000", "a2") + "  trace a2\n  continued from A\n" +
           log_line("11:00:00,000", "b1")},
      // Before everything: the pass ends at A, the live log lies after the window.
      {"2024-03-05T08:00:00Z", "2024-03-05T09:00:00Z", ""},
      // After everything: every archive and the live log skipped.
      {"2024-03-05T14:00:00Z", "2024-03-05T15:00:00Z", ""},
      // No window: the live log alone, its line ends given as line feeds.
      {std::nullopt, std::nullopt, live_text},
      // Only a start: the archives from it on and the whole live log.
      {"2024-03-05T12:30:00Z", std::nullopt,
       log_line("12:59:00,000", "c2") + "  trace c2\n" + live_text},
      // Offsets are applied: 13:15+02:00 is 11:15 UTC.
      {"2024-03-05T13:29:00+02:00", "2024-03-05T11:30:00.000Z", ""},
      {"2024-03-05T13:15:00+02:00", "2024-03-05T11:30:00.0005Z",
       log_line("11:30:00,000", "b at start") + "  trace at start\n"},
  };
  const dcf::testing::ScopedTz utc("UTC");
  for (const Case& c : cases) {
    EXPECT_EQ(extract({.start_time = c.start, .stop_time = c.stop}), c.extract)
        << c.start.value_or("None") << " - " << c.stop.value_or("None");
  }
  // The other entries were skipped with one line each by the jobs that reached them.
  const auto lines = cap.messages();
  const auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_EQ(count("_write_past_logs| skipped " + (logs / ARCHIVE_B).string() + ".tmp"), 6);
  EXPECT_EQ(count("_write_past_logs| skipped an unreadable archive: " + (logs / DAMAGED).string()),
            3);
  EXPECT_EQ(count("_write_past_logs| skipped " +
                  (logs / "DC_Faxon.log.2024-03-05_12:30:00.gz").string() + ": not a log archive"),
            3);
}

TEST_F(DiagnosticsExtraction, AUtcWindowSelectsTheLocalHourOfTheLog) {
  // One hour east of UTC: the log's 11:30 is 10:30 UTC.
  const dcf::testing::ScopedTz east("XXX-1");
  EXPECT_EQ(extract({.start_time = "2024-03-05T10:30:00Z", .stop_time = "2024-03-05T10:45:00Z"}),
            log_line("11:30:00,001", "b inside") + "Traceback (most recent call last):\n" +
                "  File \"x\", line 1\n\nLINE OMITTED FOR DATA PROTECTION\n" +
                "  after the omitted line\n");
  EXPECT_TRUE(cap.contains(log::INFO,
                           "_generate_diagnostics_file| start: 2024-03-05 11:30:00, end: "
                           "2024-03-05 11:45:00"));
}

TEST_F(DiagnosticsExtraction, NoWindowShowsTheWidestBoundsAndReadsNoArchive) {
  fs::remove_all(logs);  // an archive read would now fail the job
  EXPECT_EQ(extract({}), live_text);
  EXPECT_TRUE(cap.contains(log::INFO,
                           "_generate_diagnostics_file| start: 0001-01-01 00:00:00, end: "
                           "9999-12-31 23:59:59.999999"));
  EXPECT_TRUE(cap.contains(log::INFO, "_write_current_log| done"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", "UploadFailed"}));
}

TEST_F(DiagnosticsExtraction, ALiveLogWithoutStampsOrOutsideTheWindowIsSkippedSilently) {
  const dcf::testing::ScopedTz utc("UTC");
  fs::remove_all(logs);
  fs::create_directories(logs);
  std::ofstream(live, std::ios::binary) << "  only a continuation\n\n";
  EXPECT_EQ(extract({}), "");
  EXPECT_FALSE(cap.contains(log::INFO, "_write_current_log| done"));
  // Its first stamp on the stop exactly: read on, but nothing is inside.
  std::ofstream(live, std::ios::binary)
      << log_line("13:00:00,000", "x") << log_line("13:05:00,000", "y");
  EXPECT_EQ(extract({.start_time = "2024-03-05T12:00:00Z", .stop_time = "2024-03-05T13:00:00Z"}),
            "");
  EXPECT_TRUE(cap.contains(log::INFO, "_write_current_log| done"));
  // The bounds come from the lines as read: a blacklisted first record still counts.
  std::ofstream(live, std::ios::binary) << log_line("13:00:00,000", "sastoken=1") << "  t\n"
                                        << log_line("13:30:00,000", "y");
  EXPECT_EQ(extract({.start_time = "2024-03-05T12:00:00Z", .stop_time = "2024-03-05T14:00:00Z"}),
            log_line("13:30:00,000", "y"));
}

TEST_F(DiagnosticsExtraction, AFailedGenerationEndsWithUploadFailedAndLeavesTheFileAlone) {
  fs::create_directories(work.parent_path());
  std::ofstream(work) << "earlier extract";
  for (const std::optional<std::string>& start :
       std::vector<std::optional<std::string>>{"", "yesterday"}) {
    cap.clear();
    run(make_job({.location = "ftp://127.0.0.1:1/x", .start_time = start}));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", "UploadFailed"}));
    EXPECT_EQ(read_text(work), "earlier extract");
    EXPECT_EQ(lines_starting(log::ERROR, "_generate_diagnostics_file| failed"), 1);
  }
  // A missing live log fails as well.
  fs::remove(live);
  cap.clear();
  run(make_job({}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Uploading", "UploadFailed"}));
}

TEST_F(DiagnosticsExtraction, TheWorkingFilesFolderIsMadeAndTheDefaultPathIsTheStations) {
  EXPECT_EQ(DiagnosticsUploader::DIAGNOSTICS_FILE(), "/home/pi/config/ocpp/diagnostics");
  ASSERT_FALSE(fs::exists(work.parent_path()));
  EXPECT_EQ(extract({}), live_text);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
