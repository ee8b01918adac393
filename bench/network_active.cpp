// The network manager's refresh of the active interface (resolve the hub, read the system's
// socket tables, list the interface addresses) against one bare read of /proc/net/tcp, with a hub
// address that no socket is connected to (the worst case: both TCP tables read whole); and the
// parsing of a 40-line Wi-Fi scan table against a plain split of it into lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "network/network.hpp"
#include "network/wifi_scan.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"

namespace {

dcf::network::Network& manager() {
  // The modem driver that the manager builds requests its power lines: a device simulator of the
  // benchmark's own serves them, as in the manager's tests.
  static dcf::testing::DeviceSimulator devices{{}};
  static dcf::testing::ScopedSimDir devices_dir{devices.dir()};
  static dcf::network::Network* network = [] {
    auto& store = dcf::morlan::config::testing::station_store();
    dcf::testing::RedisPair::get().flush_all();
    store.initialize();
    store.get_config_wrapper(dcf::config::PtyType::STATIC)
        .set_config("IOT", "iothub", "192.0.2.123");
    dcf::log::LogHandler::instance().get_logger("Network").set_level(dcf::log::WARNING);
    return &dcf::network::Network::instance();
  }();
  return *network;
}

void BM_ActiveInterfaceRefresh(benchmark::State& state) {
  dcf::network::Network& network = manager();
  for (auto _ : state) {
    network.update_active_interface();
  }
}
BENCHMARK(BM_ActiveInterfaceRefresh);

void BM_BareReadOfProcNetTcp(benchmark::State& state) {
  char buffer[65536];
  for (auto _ : state) {
    const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
}
BENCHMARK(BM_BareReadOfProcNetTcp);

std::string scan_table(int rows) {
  std::string text =
      "IN-USE  BSSID              SSID                 MODE   CHAN  RATE        SIGNAL  BARS  "
      "SECURITY";
  for (int i = 0; i < rows; ++i) {
    std::string ssid = "Network " + std::to_string(i);
    ssid.resize(21, ' ');
    text += "\n        AA:BB:CC:DD:EE:" + std::to_string(10 + i) + "  " + ssid +
            "Infra  6     54 Mbit/s   " + std::to_string(20 + i) + "      \u2582\u2584__  WPA2";
  }
  return text;
}

void BM_ParseScanTable40(benchmark::State& state) {
  const std::string table = scan_table(40);
  dcf::log::Logger& log = dcf::log::get_logger("bench");
  for (auto _ : state) {
    auto result = dcf::network::parse_wifi_scan(table, log);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ParseScanTable40);

void BM_SplitScanTable40(benchmark::State& state) {
  const std::string table = scan_table(40);
  for (auto _ : state) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.emplace_back(table, start, end - start);
    }
    lines.emplace_back(table, start);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_SplitScanTable40);

DCF_BENCH_FLOOR(BM_ActiveInterfaceRefresh, BM_BareReadOfProcNetTcp);
DCF_BENCH_FLOOR(BM_ParseScanTable40, BM_SplitScanTable40);

}  // namespace
