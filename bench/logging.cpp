// Cost of a logging call (filtered out, and written to the shared log queue), the rate at which
// the log writer process takes lines from the queue into the log file without losing any, and the
// time of one rotation of a full 10 MiB log file.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/handlers.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace dcf::log;
namespace fs = std::filesystem;

void BM_FilteredOutCall(benchmark::State& state) {
  Logger& logger = get_logger("bench.filtered");
  logger.set_level(WARNING);
  for (auto _ : state) {
    logger.debug("Meter values: 230.1 V, 16.0 A");
  }
}
BENCHMARK(BM_FilteredOutCall);

// Formatting with the production template and a put on the shared queue, which a thread drains.
void BM_WrittenCall(benchmark::State& state) {
  LogQueue queue(1000);
  Logger logger("bench.written", INFO);
  auto handler = std::make_shared<QueueHandler>(queue);
  handler->set_formatter(std::make_unique<CustomFormatter>(kProductionFormat));
  logger.add_handler(handler);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<std::string> lines;
    while (!stop) {
      lines.clear();
      queue.get_all(lines, std::chrono::milliseconds(50));
    }
  });
  for (auto _ : state) {
    logger.info("Meter values: 230.1 V, 16.0 A");
  }
  stop = true;
  drain.join();
}
BENCHMARK(BM_WrittenCall);

// Lines through the queue into the file by the writer process; the producer waits for room
// instead of dropping, so every line is counted in the file (rotation is kept out here).
void BM_WriterThroughput(benchmark::State& state) {
  dcf::testing::TempDir dir("bench-writer");
  LogQueue queue(1000);
  LogWriter writer(queue, {(dir / "DC_Faxon.log").string(), (dir / "logs").string(),
                           std::uint64_t(1) << 40, std::uint64_t(1) << 40, std::nullopt, nullptr});
  writer.start();
  const std::string line =
      "2024-05-01 13:45:10,042 [INFO][Charger]: Meter values: 230.1 V, 16.0 A, 3.7 kW";
  const std::size_t batch = 10000;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      while (!queue.put_nowait(line)) {
        std::this_thread::yield();
      }
    }
    expected += batch * (line.size() + 1);
    struct stat st {};
    while (::stat((dir / "DC_Faxon.log").c_str(), &st) != 0 ||
           static_cast<std::uint64_t>(st.st_size) < expected) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  ::kill(writer.pid(), SIGUSR1);
  writer.join();
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rotate10MiB(benchmark::State& state) {
  dcf::testing::TempDir dir("bench-rotate");
  LogQueue queue(10);
  LogWriter writer(queue, {(dir / "DC_Faxon.log").string(), (dir / "logs").string(),
                           std::uint64_t(1) << 40, std::uint64_t(1) << 40, std::nullopt, nullptr});
  std::vector<std::string> lines;
  for (int i = 0; lines.size() * 80 < 10485760; ++i) {
    lines.push_back("2024-05-01 13:45:10,042 [INFO][Charger]: Meter values: 230.1 V, 16.0 A #" +
                    std::to_string(i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    writer.write_messages(lines);
    state.ResumeTiming();
    writer.save_logs();
  }
}
BENCHMARK(BM_Rotate10MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
