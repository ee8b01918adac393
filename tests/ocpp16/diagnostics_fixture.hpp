#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ocpp/v16/charge_point.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "ocpp16/ocpp16_profiles/firmware_management.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::ocpp16::testing {

namespace fs = std::filesystem;

inline const char* const JOB_LOGGER = "OCPP_DiagnosticsJobTest";
inline const std::string STATUS_LINE = "_send_status| sending status: ";

// A log record's first line of 5 March 2024 at hh:mm:ss,mmm, as the log writer writes it.
inline std::string log_line(const std::string& time, const std::string& text) {
  return "2024-03-05 " + time + " [INFO][OCPP_Test]: " + text + "\n";
}

inline void write_gzip(const fs::path& path, const std::string& text) {
  gzFile file = ::gzopen(path.c_str(), "wb");
  if (file == nullptr || ::gzwrite(file, text.data(), static_cast<unsigned>(text.size())) !=
                             static_cast<int>(text.size())) {
    throw std::runtime_error("cannot write " + path.string());
  }
  ::gzclose(file);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A diagnostics job in a temporary station: the live log, the archive folder and the working
// file in a temporary folder, the statuses sent by a 1.6 endpoint on a loop of its own (no
// connection unless a test gives one) and logged on JOB_LOGGER.
class DiagnosticsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs);
    ca.set_log_paths(live.string(), logs.string());
    DiagnosticsUploader::initialize();
  }

  void TearDown() override {
    jobs.clear();
    settle_loop();
    loop->close();
  }

  DiagnosticsSettings settings() const {
    return {.diagnostics_file = work.string(), .first_pause = std::chrono::milliseconds(0)};
  }

  DiagnosticsUploader& make_job(const DiagnosticsRequest& request,
                                const std::string& file_name = "diagnostics_test.log",
                                std::optional<DiagnosticsSettings> tuned = std::nullopt) {
    jobs.push_back(std::make_unique<DiagnosticsUploader>(
        request.location, request.retries, request.retry_interval, request.start_time,
        request.stop_time, file_name, loop, log::get_logger(JOB_LOGGER), endpoint, ca,
        tuned.value_or(settings())));
    return *jobs.back();
  }

  // Runs the job to its end.
  void run(DiagnosticsUploader& job,
           std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    job.start();
    wait_for_end(job, patience);
  }

  static void wait_for_end(DiagnosticsUploader& job, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (job.is_alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(job.is_alive()) << "the job did not end";
    job.join();
  }

  // Waits until the loop has handled what was handed to it so far.
  void settle_loop() {
    for (int i = 0; i < 3; ++i) {
      loop_thread.run([]() -> boost::asio::awaitable<void> { co_return; }());
    }
  }

  // The statuses handed to the loop, in the order the loop took them.
  std::vector<std::string> statuses() {
    settle_loop();
    std::vector<std::string> found;
    for (const std::string& line : cap.messages()) {
      if (line.starts_with(STATUS_LINE)) {
        found.push_back(line.substr(STATUS_LINE.size()));
      }
    }
    return found;
  }

  // How many lines at `level` begin with `start`.
  std::size_t lines_starting(int level, const std::string& start) const {
    std::size_t found = 0;
    for (const auto& line : cap.lines()) {
      found += line.level == level && line.message.starts_with(start) ? 1 : 0;
    }
    return found;
  }

  dcf::testing::TempDir dir{"dcf-diagnostics"};
  fs::path logs = dir / "logs";
  fs::path live = dir / "DC_Faxon.log";
  fs::path work = dir / "config/ocpp/diagnostics";
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::LogCapture cap{JOB_LOGGER};
  dcf::testing::LoopThread loop_thread;
  std::shared_ptr<OcppLoop> loop = std::make_shared<OcppLoop>(loop_thread.io());
  ocpp::v16::ChargePoint endpoint{loop_thread.io().get_executor(), "CP_1", nullptr};
  std::vector<std::unique_ptr<DiagnosticsUploader>> jobs;
};

}  // namespace dcf::ocpp16::testing
