// The data-usage monitor: its history over five rotated logs of 5 MB each against one bare zlib
// pass over the same files, and one report cycle (nothing due) against reading its six counter
// files bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/floor.hpp"
#include "log/log_handler.hpp"
#include "network/networkmonitor.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Five archives of 5 MB of log lines, a monitor report every 200 lines.
struct Logs {
  Logs() : dir("dcf-bench-logs") {
    // One time is taken for all five files, so that their ages differ by exact minutes.
    const auto now = fs::file_time_type::clock::now();
    for (int file = 0; file < 5; ++file) {
      std::string text;
      // The size is checked before each append, so a text ends slightly above 5 MB, never below
      // it.
      for (int i = 0; text.size() < 5u * 1024 * 1024; ++i) {
        text += "2024-05-0" + std::to_string(file + 1) +
                " 10:00:00,123 [INFO][Charger]: A line of the charging process number " +
                std::to_string(i) + "\n";
        if (i % 200 == 0) {
          text += "2024-05-01 10:00:00,123 [INFO][NetworkMonitor]: Interface eth0 TX (upload): " +
                  std::to_string(i) + ".25 Mb\n";
        }
      }
      const fs::path path = dir / ("DC_Faxon.log.2024-05-0" + std::to_string(file + 1) + ".gz");
      dcf::testing::write_gzip(path, text);
      // Set after the write, which would itself renew the time. File 0 becomes 10 minutes old and
      // file 4 becomes 6, so the order by time matches the order by name.
      fs::last_write_time(path, now - std::chrono::minutes(10 - file));
    }
    dcf::log::LogHandler::instance().get_logger("NetworkMonitor").set_level(dcf::log::WARNING);
  }
  dcf::testing::TempDir dir;
};

void BM_HistoryOfFiveArchives(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the archives are compressed once, outside the timed loop.
  static Logs logs;
  dcf::network::NetworkMonitor monitor(logs.dir.path().string(), {"eth0", "wlan0", "4g"});
  for (auto _ : state) {
    auto record = monitor.get_consumed_data();
    if (record.size() != 6) {
      state.SkipWithError("five history entries expected");
    }
  }
}
BENCHMARK(BM_HistoryOfFiveArchives)->Unit(benchmark::kMillisecond);

void BM_BareZlibPassOverFiveArchives(benchmark::State& state) {
  static Logs logs;
  // Static storage keeps the 128 KB off the stack.
  static char buffer[128 * 1024];
  for (auto _ : state) {
    for (const auto& entry : fs::directory_iterator(logs.dir.path())) {
      gzFile file = ::gzopen(entry.path().c_str(), "rb");
      ::gzbuffer(file, sizeof buffer);
      // gzread returns 0 at the end of the data and -1 on an error, and either ends the loop. The
      // decompressed bytes are dropped, so decompression and file access are all that is timed.
      while (::gzread(file, buffer, sizeof buffer) > 0) {
      }
      ::gzclose(file);
    }
  }
}
BENCHMARK(BM_BareZlibPassOverFiveArchives)->Unit(benchmark::kMillisecond);

// A /sys with the three interfaces' counters.
struct Sys {
  // Writes three interfaces times two directions, six files, and keeps their full paths so that
  // the bare reader builds no strings in its loop.
  Sys() : root("dcf-bench-sys") {
    for (const char* iface : {"eth0", "wlan0", "4g"}) {
      for (const char* kind : {"tx", "rx"}) {
        const std::string name =
            std::string("sys/class/net/") + iface + "/statistics/" + kind + "_bytes";
        root.write(name, "123456789\n");
        files.push_back((root / name).string());
      }
    }
    // The root is set through a free function, not on a monitor, so it outlasts this constructor;
    // the benchmark creates its monitor only afterwards.
    dcf::network::set_fs_root(root.path());
  }
  dcf::testing::TempDir root;
  std::vector<std::string> files;
};

void BM_ReportCycleNothingDue(benchmark::State& state) {
  static Sys sys;
  // One monitor serves all iterations, so whatever it keeps between cycles carries over and its
  // construction is not timed.
  dcf::network::NetworkMonitor monitor(sys.root.path().string(), {"eth0", "wlan0", "4g"});
  for (auto _ : state) {
    monitor.handle_network_monitoring();
  }
}
BENCHMARK(BM_ReportCycleNothingDue);

void BM_ReadSixCounterFilesBare(benchmark::State& state) {
  static Sys sys;
  // A counter file holds 10 bytes, nine digits and a newline, so a single read takes it whole.
  char buffer[64];
  for (auto _ : state) {
    for (const std::string& file : sys.files) {
      // Opened anew in each pass, so the floor includes the cost of open and close as well as the
      // read.
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
    }
  }
}
BENCHMARK(BM_ReadSixCounterFilesBare);

DCF_BENCH_FLOOR(BM_HistoryOfFiveArchives, BM_BareZlibPassOverFiveArchives);
DCF_BENCH_FLOOR(BM_ReportCycleNothingDue, BM_ReadSixCounterFilesBare);

}  // namespace
