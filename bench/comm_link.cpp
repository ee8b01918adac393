// The communication module's link against the module model of the device simulator (running in
// this process): a request's way from the queue to its answer filed in the backlog, against the
// four bare transfers that carry it; the CPU an idle link costs; a driver exchange against the four
// bare transfers of its frame and answer (and, as a comparison and not a floor, alternated with
// the framing link's own send and receive of the same frame: the counter driver_over_framing); a
// session-flag write against the bytes of the same publish written on a socket of its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "bench/module_link_seams.hpp"
#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "sim/comm_module/car_notifications.hpp"
#include "sim/comm_module/station_services.hpp"
#include "sim/devices/simulator.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "src/evse/framing/spiadapter.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/event.hpp"

namespace {

// Allocations of the whole process (the link's threads and the module model's included) and of
// the calling thread alone.
std::atomic<long> g_allocations{0};
thread_local long t_allocations = 0;

}  // namespace

// The counting replacement of the global allocation functions: malloc and free underneath.
// GCC takes the free of a pointer that operator new returned for a mismatch; it is not one here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace dcf::evse;
using dcf::evse::framing::Bytes;

// Counts the allocations of the loop that runs between start() and the counters' report.
struct AllocationCount {
  void start() {
    process = g_allocations.load();
    caller = t_allocations;
  }
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_caller"] = static_cast<double>(t_allocations - caller) / n;
    state.counters["allocs_process"] = static_cast<double>(g_allocations.load() - process) / n;
  }
  long process = 0;
  long caller = 0;
};

// The simulator with the station's module model, and the program's seams pointed at it. The
// module answers a DC update at once: what is measured is the station's side of the exchange.
struct Module {
  Module() {
    std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
    models.push_back(std::make_unique<dcf::sim::StationModuleModel>(
        dcf::sim::ModelOptions{{"dc_update_ms", "0"}}));
    simulator = std::make_unique<dcf::sim::DeviceSimulator>(dir.path().string(), std::move(models));
    simulator->start();
    sim_dir = std::make_unique<dcf::testing::ScopedSimDir>(dir.path().string());
  }
  ~Module() {
    sim_dir.reset();
    simulator->stop();
  }
  dcf::testing::TempDir dir;
  std::unique_ptr<dcf::sim::DeviceSimulator> simulator;
  std::unique_ptr<dcf::testing::ScopedSimDir> sim_dir;
};

framing::FramingInterface::Seams seams() {
  return dcf::bench::module_link_seams();
}

// From queuing the version request to its answer filed in the backlog.
void BM_RequestToAnswerFiled(benchmark::State& state) {
  Module module;
  framing::FramingInterface framing(seams());
  framing.initialize_framing();
  framing::FrameBacklog& backlog = framing.frame_backlog();
  for (auto _ : state) {
    const std::uint64_t seen = backlog.arrivals();
    const auto start = std::chrono::steady_clock::now();
    framing.build_and_send_frame(0x10, 0x41);
    while (!backlog.wait_for_arrival(seen, std::chrono::seconds(5))) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    backlog.reset();
  }
  framing.shut_down_interface();
}
BENCHMARK(BM_RequestToAnswerFiled)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The four transfers of one request on a bare device handle: its size and data transfer, then
// the answer's, as long as the module announces.
class BareTransfers {
 public:
  BareTransfers(std::uint8_t mod_id, std::uint8_t sub_id)
      : _spi(dcf::platform::open_spi_device(1, 0)) {
    const Bytes request = dcf::sim::module_frame(mod_id, sub_id, 1, {});
    _size_out = {0xAA, 0xAA, 0x00, static_cast<std::uint8_t>(request.size())};
    _data_out = {0x55, 0x55, 0x00, 0x00};
    _data_out.insert(_data_out.end(), request.begin(), request.end());
    _data_in.resize(_data_out.size());
  }
  // The answer's length that the module announced.
  std::size_t exchange() {
    _spi->transfer(_size_out, _size_in);
    _spi->transfer(_data_out, _data_in);
    _spi->transfer(SIZE_IDLE, _size_in);
    const std::size_t answer = static_cast<std::size_t>(_size_in[2] << 8 | _size_in[3]);
    _answer_out.resize(4 + answer, 0x00);
    _answer_out[0] = _answer_out[1] = 0x55;
    _answer_in.resize(_answer_out.size());
    _spi->transfer(_answer_out, _answer_in);
    benchmark::DoNotOptimize(_answer_in.data());
    return answer;
  }

 private:
  static constexpr std::array<std::uint8_t, 4> SIZE_IDLE{0xAA, 0xAA, 0x00, 0x00};
  std::unique_ptr<dcf::platform::SpiDevice> _spi;
  Bytes _size_out;
  Bytes _data_out;
  Bytes _data_in;
  Bytes _answer_out;
  Bytes _answer_in;
  std::array<std::uint8_t, 4> _size_in{};
};

void BM_FourSimulatedTransfers(benchmark::State& state) {
  Module module;
  BareTransfers transfers(0x10, 0x41);
  for (auto _ : state) {
    if (transfers.exchange() == 0) {
      state.SkipWithError("the module announced no answer");
      break;
    }
  }
}
BENCHMARK(BM_FourSimulatedTransfers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// CPU seconds per second of the idle link (the simulator that serves its line reads included),
// against the same second without a link.
void BM_IdleLinkCpuShare(benchmark::State& state) {
  Module module;
  std::unique_ptr<framing::FramingInterface> framing;
  if (state.range(0) == 1) {
    framing = std::make_unique<framing::FramingInterface>(seams());
    framing->initialize_framing();
  }
  double share = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    share = process_cpu_seconds() - before;
  }
  state.counters["cpu_s_per_s"] = share;
  if (framing) {
    framing->shut_down_interface();
  }
}
BENCHMARK(BM_IdleLinkCpuShare)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// One idle connector's module link and the simulator program that serves its module, each in a
// process of its own: the CPU share of each over two seconds of idling. Arg 0: no link (the
// floor); 1: the link; 2: the link's former idle loop, reading rx_ready and tx_pending every
// millisecond, for the figure before the link slept on the lines' edges.
void BM_IdleConnectorCpuShare(benchmark::State& state) {
  dcf::testing::DeviceSimulator simulator({"comm_module"});
  dcf::testing::ScopedSimDir sim_dir(simulator.dir());
  std::unique_ptr<framing::FramingInterface> framing;
  dcf::toolbox::Event stop;
  std::thread poll;
  if (state.range(0) == 1) {
    framing = std::make_unique<framing::FramingInterface>(seams());
    framing->initialize_framing();
  } else if (state.range(0) == 2) {
    poll = std::thread([&stop] {
      auto rx_ready = dcf::platform::request_input(17, dcf::platform::GpioPull::none);
      auto tx_pending = dcf::platform::request_input(23, dcf::platform::GpioPull::none);
      while (!stop.wait(std::chrono::milliseconds(1))) {
        if (rx_ready->read()) {
          benchmark::DoNotOptimize(tx_pending->read());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the link's start
  double link = 0;
  double sim = 0;
  for (auto _ : state) {
    const double link_before = process_cpu_seconds();
    const double sim_before = process_cpu_seconds(simulator.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    link = (process_cpu_seconds() - link_before) / wall;
    sim = (process_cpu_seconds(simulator.pid()) - sim_before) / wall;
  }
  state.counters["link_core_percent"] = 100 * link;
  state.counters["sim_core_percent"] = 100 * sim;
  stop.set();
  if (poll.joinable()) {
    poll.join();
  }
  if (framing) {
    framing->shut_down_interface();
  }
}
BENCHMARK(BM_IdleConnectorCpuShare)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// One acknowledged exchange through the driver; process CPU.
// The driver on the module model, its link started.
struct DriverOnModule {
  DriverOnModule() { driver.framing.initialize_framing(); }
  ~DriverOnModule() { driver.stop(); }
  Module module;
  whitebeet::WhitebeetFlags flags{dcf::testing::RedisPair::get().volatile_socket()};
  whitebeet::Whitebeet driver{flags, dcf::bench::driver_seams()};
};

void BM_DriverExchange(benchmark::State& state) {
  DriverOnModule on_module;
  for (auto _ : state) {
    benchmark::DoNotOptimize(on_module.driver._sendReceiveAck(0x29, 0x41, std::nullopt));
  }
}
BENCHMARK(BM_DriverExchange)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the four transfers of the same frame and its answer on a bare device handle.
void BM_FourTransfersOfTheDriverExchange(benchmark::State& state) {
  Module module;
  BareTransfers transfers(0x29, 0x41);
  for (auto _ : state) {
    if (transfers.exchange() == 0) {
      state.SkipWithError("the module announced no answer");
      break;
    }
  }
}
BENCHMARK(BM_FourTransfersOfTheDriverExchange)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The framing link's bare send and receive of the same frame, and the driver's exchange on that
// link, alternately: what the driver adds to the link.
void BM_DriverComparedWithFraming(benchmark::State& state) {
  DriverOnModule on_module;
  whitebeet::Whitebeet& driver = on_module.driver;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        const int req_id = driver.framing.build_and_send_frame(0x29, 0x41);
        benchmark::DoNotOptimize(driver.framing.receive_next_frame(
            {.filter_mod = {0x29, 0xFF}, .filter_sub = {0x41}, .filter_req_id = {req_id}}));
      },
      [&] { benchmark::DoNotOptimize(driver._sendReceiveAck(0x29, 0x41, std::nullopt)); });
  state.counters["driver_over_framing"] = times.ratio();
  state.counters["framing_us"] = times.bare_ns_per(state.iterations()) / 1000;
}
BENCHMARK(BM_DriverComparedWithFraming)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the module model queuing the car's DC charge parameters (0x85) to the parsed record in the
// V2G message thread's wait.
void BM_NotificationToRecord(benchmark::State& state) {
  Module module;
  auto* model = dynamic_cast<dcf::sim::StationModuleModel*>(module.simulator->model("comm_module"));
  whitebeet::WhitebeetFlags flags(dcf::testing::RedisPair::get().volatile_socket());
  whitebeet::Whitebeet driver(
      flags, {.framing = seams(), .read_static_config = seams().read_static_config});
  driver.framing.initialize_framing();
  const std::vector<int> listen = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                   0x89, 0x8A, 0x8B, 0x8C, 0x8E, 0x8F, 0x90, 0x91};
  using dcf::sim::PhysicalValue;
  const Bytes payload = dcf::sim::car::encode(dcf::sim::car::DcChargeParameters{
      PhysicalValue::whole(450), PhysicalValue::whole(300), std::nullopt, true, 0, 42,
      PhysicalValue::real(400.5), PhysicalValue::whole(120)});
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    dcf::sim::car::send(*model, 0x85, payload);
    const auto got =
        driver.v2gEvseReceiveRequestSilent(0x27, listen, {.timeout = 5, .noisy_timeout = false});
    benchmark::DoNotOptimize(driver.v2gEvseParseDCChargeParametersChanged(got->payload));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  driver.stop();
}
BENCHMARK(BM_NotificationToRecord)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One DC update through the driver (debug off, then on) against a bare acknowledged exchange of a
// 20-byte payload; process CPU, and the allocations per update of the calling thread and of the
// whole process (link threads and module model included).
void BM_DcUpdate(benchmark::State& state) {
  Module module;
  whitebeet::WhitebeetFlags flags(dcf::testing::RedisPair::get().volatile_socket());
  whitebeet::Whitebeet driver(
      flags, {.framing = seams(), .read_static_config = seams().read_static_config});
  driver.framing.initialize_framing();
  dcf::log::Logger& logger = dcf::log::LogHandler::instance().get_logger("Whitebeet");
  const int level = logger.level();
  logger.set_level(state.range(0) == 1 ? dcf::log::DEBUG : dcf::log::INFO);
  const whitebeet::DcUpdate update{
      1, 400.5, 10.2, std::int64_t{1000}, std::int64_t{133}, std::int64_t{22000}, 0};
  AllocationCount allocations;
  allocations.start();
  for (auto _ : state) {
    driver.v2gEvseUpdateDcChargingParameters(update);
  }
  allocations.report(state);
  logger.set_level(level);
  driver.stop();
}
BENCHMARK(BM_DcUpdate)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareAckExchange20(benchmark::State& state) {
  Module module;
  whitebeet::WhitebeetFlags flags(dcf::testing::RedisPair::get().volatile_socket());
  whitebeet::Whitebeet driver(
      flags, {.framing = seams(), .read_static_config = seams().read_static_config});
  driver.framing.initialize_framing();
  const Bytes payload{0x01, 0x00, 0x04, 0x02, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01,
                      0x03, 0x01, 0x00, 0x85, 0x00, 0x01, 0x00, 0x16, 0x03, 0x00};
  AllocationCount allocations;
  allocations.start();
  for (auto _ : state) {
    driver._sendReceiveAck(0x27, 0x63, payload);
  }
  allocations.report(state);
  driver.stop();
}
BENCHMARK(BM_BareAckExchange20)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The flag message of each write (cp_started true, then false) and the bytes of its publish on a
// socket of its own, alternately.
void BM_Paired_FlagWrite(benchmark::State& state) {
  const std::string& socket = dcf::testing::RedisPair::get().volatile_socket();
  whitebeet::WhitebeetFlags flags(socket);
  dcf::bench::RawRedis bare(socket);
  std::vector<dcf::bench::RawRedis::Command> publishes;
  for (const bool value : {true, false}) {
    flags.cp_started(value);
    publishes.push_back(bare.command({"PUBLISH", whitebeet::WhitebeetFlags::_flag_change_channel,
                                      dcf::toolbox::convert_type_to_str(flags._get_all_flags())}));
  }
  std::size_t n = 0;
  bool value = false;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { bare.exchange(publishes[n++ % 2]); }, [&] { flags.cp_started(value = !value); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_FlagWrite)->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_RequestToAnswerFiled, BM_FourSimulatedTransfers);
DCF_BENCH_FLOOR(BM_DriverExchange, BM_FourTransfersOfTheDriverExchange);

}  // namespace
