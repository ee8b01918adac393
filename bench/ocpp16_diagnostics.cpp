// The diagnostics job: its extraction of archived log lines against a bare zlib read of the same
// archives, its peak resident memory against the log's size, and its upload against the curl
// command line sending the same file to the same FTP server.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "ocpp16/adapters/charger_adapter.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dcf::ocpp16;

constexpr std::size_t ARCHIVES = 10;
constexpr std::size_t ARCHIVE_BYTES = 5 * 1024 * 1024;  // uncompressed
constexpr std::size_t LIVE_BYTES = 20 * 1024 * 1024;

// Only the two log paths are asked of the adapter.
class LogPathsAdapter : public ChargerAdapter {
 public:
  LogPathsAdapter(std::string file, std::string folder)
      : _file(std::move(file)), _folder(std::move(folder)) {}
  void set_rfid_read_cb(RfidReadCallback) override {}
  std::int64_t get_num_connectors() override { return 1; }
  ConnectorState get_connector_status(std::int64_t) override { return ConnectorState::available; }
  ConnectorFault get_connector_fault(std::int64_t) override {
    return {dcf::ocpp::v16::ChargePointErrorCode::no_error, ""};
  }
  bool can_start_charge(std::int64_t) override { return false; }
  bool car_waiting(std::int64_t) override { return false; }
  bool start_transaction(std::int64_t, const std::string&) override { return false; }
  bool stop_transaction(std::int64_t, const std::string&) override { return false; }
  bool withdraw_start(std::int64_t, const std::string&) override { return true; }
  dcf::ocpp::v16::AvailabilityStatus change_availability(
      std::int64_t, dcf::ocpp::v16::AvailabilityType) override {
    return dcf::ocpp::v16::AvailabilityStatus::rejected;
  }
  bool unlock_connector(std::int64_t) override { return false; }
  std::string get_log_filename() override { return _file; }
  std::string get_logs_directory() override { return _folder; }
  void set_time(const dcf::toolbox::DateTime&) override {}
  void show_invalid_card() override {}

 private:
  std::string _file;
  std::string _folder;
};

// Log text as the station writes it: mostly one-line records, some with colour codes, now and
// then a traceback and a scrubbed word.
std::string log_text(std::size_t bytes, int hour) {
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-03-05 %02d:%02zu:%02zu,%03zu ", hour, (i / 600) % 60,
                  (i / 10) % 60, (i * 7) % 1000);
    text += stamp;
    switch (i % 20) {
      case 0:
        text +=
            "[ERROR][OCPP_Core]: \x1b[1;31mfailed\x1b[0m\nTraceback (most recent call last):\n"
            "  File \"core.py\", line 12, in stop\nValueError: bad\n";
        break;
      case 1:
        text += "[DEBUG][CloudIoT]: HostName=x;SharedAccessKey=abc\n";
        break;
      default:
        text +=
            "[INFO][OCPP_ChargePoint]: send [2,\"0f6c-4e1c\",\"MeterValues\",{\"connectorId\":"
            "1,\"meterValue\":[{\"timestamp\":\"2024-03-05T10:00:00Z\"}]}]\n";
    }
  }
  return text;
}

struct World {
  dcf::testing::TempDir dir{"dcf-bench-diagnostics"};
  fs::path logs = dir / "logs";
  fs::path live = dir / "DC_Faxon.log";
  fs::path big_live = dir / "big.log";
  fs::path work = dir / "diagnostics";
  LogPathsAdapter archive_adapter{live.string(), logs.string()};
  LogPathsAdapter live_adapter{big_live.string(), logs.string()};
  dcf::testing::TempDir served{"dcf-bench-ftp"};
  std::unique_ptr<dcf::testing::PeerProcess> ftp;
  dcf::testing::LoopThread loop_thread;
  std::shared_ptr<OcppLoop> loop = std::make_shared<OcppLoop>(loop_thread.io());
  dcf::ocpp::v16::ChargePoint endpoint{loop_thread.io().get_executor(), "CP_1", nullptr};

  World() {
    DiagnosticsUploader::initialize();
    fs::create_directories(logs);
    for (std::size_t i = 0; i < ARCHIVES; ++i) {
      const std::string text = log_text(ARCHIVE_BYTES, static_cast<int>(i));
      const fs::path path = logs / ("DC_Faxon.log.2024-03-05_" + std::to_string(10 + i) + ".gz");
      gzFile file = ::gzopen(path.c_str(), "wb6");
      ::gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
      ::gzclose(file);
    }
    std::ofstream(live) << log_text(1, 23);
    std::ofstream(big_live) << log_text(LIVE_BYTES, 12);
    ftp = std::make_unique<dcf::testing::PeerProcess>(dcf::testing::ftp_peer(
        served.path().string(), {.writer_user = "station", .writer_password = "pw"}));
  }
  ~World() { loop->close(); }

  std::string ftp_url() const {
    return "ftp://station:pw@127.0.0.1:" + std::to_string(ftp->port());
  }

  void run_job(ChargerAdapter& adapter, std::optional<std::string> location,
               std::optional<std::string> start) {
    DiagnosticsUploader job(
        std::move(location), 0, 0, std::move(start), std::nullopt, "bench.log", loop,
        dcf::log::get_logger("OCPP_BenchDiagnostics"), endpoint, adapter,
        {.diagnostics_file = work.string(), .first_pause = std::chrono::milliseconds(0)});
    job.start();
    job.join();
  }
};

World& world() {
  static World instance;
  return instance;
}

long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::stol(line.substr(std::string(field).size()));
    }
  }
  return 0;
}

void BM_ExtractArchivedLines(benchmark::State& state) {
  World& w = world();
  long growth_kib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = resident_kib("VmRSS:");
    w.run_job(w.archive_adapter, std::nullopt, "2024-03-05T00:00:00Z");
    growth_kib = std::max(growth_kib, resident_kib("VmHWM:") - before);
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth_kib);
  state.counters["peak_rss_over_log"] =
      static_cast<double>(growth_kib) * 1024.0 / (ARCHIVES * ARCHIVE_BYTES);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ARCHIVES * ARCHIVE_BYTES));
}
BENCHMARK(BM_ExtractArchivedLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareZlibReadOfTheArchives(benchmark::State& state) {
  World& w = world();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    for (const fs::directory_entry& entry : fs::directory_iterator(w.logs)) {
      gzFile file = ::gzopen(entry.path().c_str(), "rb");
      ::gzbuffer(file, 128 * 1024);
      while (::gzread(file, buffer.data(), static_cast<unsigned>(buffer.size())) > 0) {
      }
      ::gzclose(file);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ARCHIVES * ARCHIVE_BYTES));
}
BENCHMARK(BM_BareZlibReadOfTheArchives)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The job on a 20 MB live log without upload, and with it: the difference is the upload.
void BM_JobWithoutUpload(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.run_job(w.live_adapter, std::nullopt, std::nullopt);
  }
}
BENCHMARK(BM_JobWithoutUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_JobWithUpload(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.run_job(w.live_adapter, w.ftp_url() + "/job", std::nullopt);
  }
  if (!fs::exists(w.served.path() / "job/bench.log")) {
    state.SkipWithError("nothing stored");
  }
}
BENCHMARK(BM_JobWithUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlCommandLineUpload(benchmark::State& state) {
  World& w = world();
  w.run_job(w.live_adapter, std::nullopt, std::nullopt);  // the same working file
  const std::string work = w.work.string();
  const std::string url = w.ftp_url() + "/cli/bench.log";
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-S", "--ftp-create-dirs", "-T", work.c_str(),
              url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
    }
  }
}
BENCHMARK(BM_CurlCommandLineUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

DCF_BENCH_FLOOR(BM_ExtractArchivedLines, BM_BareZlibReadOfTheArchives);
DCF_BENCH_FLOOR(BM_JobWithUpload, BM_CurlCommandLineUpload);

}  // namespace
