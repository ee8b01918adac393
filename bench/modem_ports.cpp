// Listing the serial ports of a tty tree of 50 entries, against a bare walk of the same tree
// that resolves each entry's device as the listing does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/floor.hpp"
#include "platform/serial/port_list.hpp"
#include "sim/modem/usb_tty_tree.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each benchmark builds its own tree before its timed loop, so creating the 50 entries is not
// measured.
struct Tree {
  Tree() {
    for (int i = 0; i < 50; ++i) {
      const std::string name = "ttyUSB" + std::to_string(i);
      dcf::sim::modem::add_usb_serial_port(
          dir.path() / "sys", {name, "LTE Module", "Interface " + std::to_string(i), i});
      fs::create_directories(dir.path() / "dev");
      // The temporary stream closes at the end of this statement, leaving a regular one-byte file
      // where a device node would be: i = 7 gives dev/ttyUSB7.
      std::ofstream(dir.path() / "dev" / name).put('\0');
    }
  }
  dcf::testing::TempDir dir{"dcf-bench-ports"};
};

void BM_ListPorts(benchmark::State& state) {
  Tree tree;
  // Both roots lie in the temporary tree, so the machine's own ports do not enter the count.
  const dcf::platform::SerialRoots roots{(tree.dir.path() / "sys").string(),
                                         (tree.dir.path() / "dev").string()};
  for (auto _ : state) {
    auto ports = dcf::platform::list_serial_ports(roots);
    benchmark::DoNotOptimize(ports);
  }
}
BENCHMARK(BM_ListPorts)->Unit(benchmark::kMicrosecond);

void BM_BareWalk(benchmark::State& state) {
  Tree tree;
  const fs::path classes = tree.dir.path() / "sys" / "class" / "tty";
  for (auto _ : state) {
    std::size_t found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(classes)) {
      std::error_code ec;
      // With an error code, canonical returns an empty path instead of throwing, so an entry whose
      // device link does not resolve adds 0 and the walk goes on.
      found += fs::canonical(entry.path() / "device", ec).empty() ? 0 : 1;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_ListPorts, BM_BareWalk);

}  // namespace
