// Cost of a logging call (filtered out; the put on the shared log queue alone; a written call with
// the queue and the "logs" channel, to be read as a ratio to the queue alone), the rate at which
// the log writer process takes lines from the queue into the log file without losing any, and the
// time of one rotation of a full 10 MiB log file.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/floor.hpp"
#include "log/handlers.hpp"
#include "log/live/channel_publisher.hpp"
#include "log/live/redis_publisher_handler.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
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

// Takes every line from the queue on a thread of its own and counts them.
class Drain {
 public:
  explicit Drain(LogQueue& queue) : _queue(queue), _thread([this] { run(); }) {}
  ~Drain() {
    _stop = true;
    _thread.join();
  }
  // Waits until `n` lines in all have been taken.
  void wait_for(std::uint64_t n) const {
    while (_taken.load() < n) {
      std::this_thread::yield();
    }
  }
  std::uint64_t taken() const { return _taken.load(); }

 private:
  void run() {
    std::vector<std::string> lines;
    while (!_stop) {
      lines.clear();
      _taken += _queue.get_all(lines, std::chrono::milliseconds(50));
    }
  }
  LogQueue& _queue;
  std::atomic<bool> _stop{false};
  std::atomic<std::uint64_t> _taken{0};
  std::thread _thread;
};

// Calls come in bursts below the queue's capacity, and the clock stops while the queue (and the
// channel's publisher) catch up: no line is dropped, so every call measured is a written one.
constexpr int kBurst = 500;
constexpr std::size_t kQueueCapacity = 1000;

// The put of a finished line on the shared queue alone: the floor of a written call.
void BM_QueueAlone(benchmark::State& state) {
  LogQueue queue(kQueueCapacity);
  Drain drain(queue);
  const std::string line =
      "2024-05-01 13:45:10,042 [INFO][bench.written]: Meter values: 230.1 V, 16.0 A";
  std::uint64_t refused = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      refused += queue.put_nowait(line) ? 0 : 1;
    }
    sent += kBurst;
    state.PauseTiming();
    drain.wait_for(sent - refused);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["dropped"] = static_cast<double>(refused);
}
BENCHMARK(BM_QueueAlone);

// A written call as the station makes it: the production template, the shared queue and the
// "logs" channel of a real volatile server (the channel's publisher thread does the sending).
void BM_WrittenCall(benchmark::State& state) {
  const std::string& socket = dcf::testing::RedisPair::get().volatile_socket();
  LogQueue queue(kQueueCapacity);
  Drain drain(queue);
  Logger logger("bench.written", INFO);
  auto to_queue = std::make_shared<QueueHandler>(queue);
  to_queue->set_formatter(std::make_unique<CustomFormatter>(kProductionFormat));
  auto to_channel = std::make_shared<RedisPublisherHandler>(socket);
  to_channel->set_formatter(std::make_unique<CustomFormatter>(kProductionFormat));
  logger.add_handler(to_queue);
  logger.add_handler(to_channel);
  ChannelPublisher& publisher = ChannelPublisher::of(socket);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      logger.info("Meter values: 230.1 V, 16.0 A");
    }
    sent += kBurst;
    state.PauseTiming();
    drain.wait_for(sent);
    publisher.wait_idle(std::chrono::seconds(60));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["dropped"] = static_cast<double>(sent - drain.taken());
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
  dcf::testing::signal_process(writer.pid(), SIGUSR1);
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

DCF_BENCH_FLOOR(BM_WrittenCall, BM_QueueAlone);

}  // namespace
