// One AT exchange through the command layer against the simulated modem answering at once,
// against the bare open, write, read and close of the same bytes on the same pseudo-terminal;
// the parse of a 16-context AT+CGDCONT? answer, against that exchange; and the CPU share of one
// core of a thread that waits out a 9 s answer time-out.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/paired_medians.hpp"
#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "platform/serial/serial_port.hpp"
#include "sim/modem/at_modem.hpp"

namespace {

using dcf::network::mobile::ATBaseCommand;
using dcf::network::mobile::ATCommandException;
using dcf::network::mobile::a7672e::ATCommand;

void BM_ExchangeThroughTheLayer(benchmark::State& state) {
  dcf::sim::modem::AtModem modem;
  ATBaseCommand::set_device(modem.port());
  for (auto _ : state) {
    ATCommand().execute({.timeout = 5, .skip_dev_init_check = true});
  }
}
BENCHMARK(BM_ExchangeThroughTheLayer)->Unit(benchmark::kMicrosecond);

// The least an exchange needs: the port opened, its input discarded, the line written, the answer
// read until its "OK".
void bare_exchange(const std::string& path) {
  dcf::platform::SerialPort port(path);
  port.discard_input();
  port.write_all("AT\r");
  std::string answer;
  while (answer.find("OK\r\n") == std::string::npos) {
    pollfd fd{port.fd(), POLLIN, 0};
    ::poll(&fd, 1, 5000);
    port.read_waiting(answer);
  }
  benchmark::DoNotOptimize(answer);
}

void BM_BareExchange(benchmark::State& state) {
  dcf::sim::modem::AtModem modem;
  for (auto _ : state) {
    bare_exchange(modem.port());
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond);

// The layer's exchange over the bare one on the same modem, alternated in one loop and compared by
// their medians: each is a round trip to the modem's thread, whose wake-ups on a busy machine vary
// more than what the layer adds (its lock, its log lines, the answer's lines).
void BM_ExchangeOverBare(benchmark::State& state) {
  dcf::sim::modem::AtModem modem;
  ATBaseCommand::set_device(modem.port());
  const dcf::bench::PairedMedians times = dcf::bench::paired_medians(
      state, [&] { bare_exchange(modem.port()); },
      [] { ATCommand().execute({.timeout = 5, .skip_dev_init_check = true}); });
  state.counters["floor_us"] = times.bare_ns / 1000.0;
  state.counters["median_us"] = times.ours_ns / 1000.0;
  state.counters["floor_ratio"] = times.ratio();
}
BENCHMARK(BM_ExchangeOverBare)->Unit(benchmark::kMicrosecond);

void BM_ParseSixteenContexts(benchmark::State& state) {
  std::string answer = "AT+CGDCONT?\r";
  for (int cid = 1; cid <= 16; ++cid) {
    answer +=
        "\r\n+CGDCONT: " + std::to_string(cid) +
        ",\"IPV4V6\",\"internet.operator.example\",\"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0\",0,0,0,0\r\n";
  }
  answer += "\r\nOK\r\n";
  dcf::network::mobile::a7672e::CGDCONTReadCommand command;
  for (auto _ : state) {
    const auto lines = ATBaseCommand::_preprocess_at_output(answer);
    command._validate(lines);
    auto contexts = command._process(lines);
    benchmark::DoNotOptimize(contexts);
  }
}
BENCHMARK(BM_ParseSixteenContexts)->Unit(benchmark::kMicrosecond);

void BM_WaitOutANineSecondTimeOut(benchmark::State& state) {
  dcf::sim::modem::AtModem modem;
  modem.with_state([](auto& s) { s.set_answers("AT", {{"silent", true}}); });
  ATBaseCommand::set_device(modem.port());
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    try {
      ATCommand().execute({.timeout = 9, .skip_dev_init_check = true});
    } catch (const ATCommandException&) {
    }
    cpu += clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  }
  state.counters["cpu_share_percent"] =
      100.0 * cpu / (9.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WaitOutANineSecondTimeOut)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
